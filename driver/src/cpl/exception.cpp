/*
 * Builds exception messages in pooled buffers and turns an exception object into an exit that does
 * not return. A constructor fills a buffer only if the pool gave one. Both raise helpers read the
 * codes and text, report them, release the buffer and then pass plain integers to leave, which no
 * longer needs the object.
 */
#include "cpl/exception.h"

#include "cpl/errorreport.h"
#include "cpl/msgbufferpool.h"
#include "cpl/raisecontext.h"
#include "cpl/vsnprinter.h"
#include "nt/seh.h"

#include <cstdarg>

namespace QXC {

namespace {

// Copies at most 1023 characters and zero-fills the rest, so the buffer always
// ends with a zero; a null message leaves it all zero.
void fillMessage(MsgBuffer* buffer, const char* message) {
  size_t i = 0;
  if (message != nullptr) {
    for (; i < sizeof(buffer->text) - 1 && message[i] != 0; ++i) {
      buffer->text[i] = message[i];
    }
  }
  for (; i < sizeof(buffer->text); ++i) {
    buffer->text[i] = 0;
  }
}

void formatMessage(MsgBuffer* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  _vsnprintf(buffer->text, sizeof(buffer->text), format, args);
  va_end(args);
}

}  // namespace

XException::XException(const char* text) : message(MsgBufferPool::instance().take()) {
  if (message != nullptr) {
    fillMessage(message, text);
  }
}

XException::~XException() { _releaseMessage(); }

// Clearing the pointer makes a second call harmless: the raise helper releases first, and a
// destructor that still runs gives nothing back twice.
void XException::_releaseMessage() {
  if (message != nullptr) {
    MsgBufferPool::instance().give(message);
    message = nullptr;
  }
}

// The base class gets a null text and zero-fills the buffer; the real message is formatted over
// it, for example "ZwOpenKey = 0xc0000034".
XNtError::XNtError(const char* text, int32_t status) : XRunTimeError(nullptr), status(status) {
  if (message != nullptr) {
    formatMessage(message, "%s = 0x%08x", text, status);
  }
}

namespace {

// The order matters: a real-time task is ended before the priority is looked at, and only a caller
// at priority 0 reaches the structured exception. The stop parameter is widened through uint32_t,
// so -1 becomes 0xFFFFFFFF without sign extension.
[[noreturn]] void leave(int32_t raised, uint32_t stopCode, int32_t stopParameter) {
  if (Task* task = _currentRealTimeTask()) {
    _killRealTimeTask(task, raised);
  }
  if (_readInterruptPriority() != 0) {
    // A structured exception cannot be raised at raised interrupt priority.
    _bugCheck(stopCode, static_cast<ULONG_PTR>(static_cast<uint32_t>(stopParameter)), 0, 0, 0);
  }
  ExRaiseStatus(raised);
}

}  // namespace

void _throwException(const SourcePosition& position, XException& exception) {
  const int32_t code = exception.errorCode();
  _reportError(code, "Exception occurred: %s", position.file, position.line, exception.messageText());
  exception._releaseMessage();
  leave(code, static_cast<uint32_t>(code), 0);
}

void _throwError(const SourcePosition& position, XError& error) {
  // The carried code is what gets reported and raised; the class code serves only as the bug-check
  // code, with the carried one as its first parameter.
  const int32_t carried = error.code;
  const int32_t classCode = error.errorCode();
  _reportError(carried, "Exception occurred: %s", position.file, position.line, error.messageText());
  error._releaseMessage();
  leave(carried, static_cast<uint32_t>(classCode), carried);
}

}  // namespace QXC
