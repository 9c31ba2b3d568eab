// The driver's exception classes and the two raise helpers.
//
// No exception object ever reaches a handler. A raise site builds the object on
// its own stack with a SourcePosition and calls a raise helper, which logs it,
// gives its message buffer back, ends the current real-time task if there is one,
// and leaves through a structured exception whose status is the result code (or
// stops the system when the processor's interrupt priority forbids that). Only the
// code travels; the message is already in the log.
//
//   SourcePosition pos("kksyslib\\sysreg", __LINE__);
//   XRegistry error(code, "cannot create registry key");
//   _throwError(pos, error);
#pragma once

#include "qxerror.h"

#include <cstdint>

namespace QXC {

// A message of an exception: 1024 characters, always zero-terminated.
struct MsgBuffer {
  char text[1024];
};
static_assert(sizeof(MsgBuffer) == 1024);

struct SourcePosition {
  const char* file;  // constant text naming the source file of the raise site
  int32_t line;

  SourcePosition(const char* file, int32_t line) : file(file), line(line) {}
};

class XResult {
 public:
  virtual ~XResult() = default;
  virtual bool isError() const = 0;

 protected:
  XResult() = default;
  XResult(const XResult&) = delete;
  XResult& operator=(const XResult&) = delete;
};

class XException : public XResult {
 public:
  explicit XException(const char* message);
  ~XException() override;

  bool isError() const override { return true; }
  // The class code that _throwException raises.
  virtual int32_t errorCode() const { return QXERROR_INVALID_ADDRESS; }

  // The message, or null when the pool had no buffer.
  const char* messageText() const { return message ? message->text : nullptr; }

  // Gives the message buffer back to the pool. The raise helpers do this before
  // they leave, since the structured exception unwinds past the raise site's
  // frame; the destructor then has nothing left to free.
  void _releaseMessage();

  MsgBuffer* message;
};

class XRunTimeError : public XException {
 public:
  explicit XRunTimeError(const char* message) : XException(message) {}
};

class XMemoryError : public XRunTimeError {
 public:
  explicit XMemoryError(const char* message) : XRunTimeError(message) {}
  int32_t errorCode() const override { return QXERROR_BUFFER_FULL; }
};

class XNotSupported : public XRunTimeError {
 public:
  explicit XNotSupported(const char* message) : XRunTimeError(message) {}
  int32_t errorCode() const override { return QXERROR_NOT_SUPPORTED; }
};

// A failed Windows call: the message is "<text> = 0x<status>".
class XNtError : public XRunTimeError {
 public:
  XNtError(const char* text, int32_t status);

  int32_t status;
};

class XLogicError : public XException {
 protected:
  explicit XLogicError(const char* message) : XException(message) {}
};

class XInvalidArgument : public XLogicError {
 public:
  XInvalidArgument() : XLogicError("Illegal instruction") {}
};

// An error whose result code the thrower chooses.
class XError : public XException {
 public:
  XError(int32_t code, const char* message) : XException(message), code(code) {}
  bool isError() const override { return code != 0; }
  int32_t errorCode() const override { return QXERROR_INTERNAL; }

  int32_t code;
};

class XRegistry : public XError {
 public:
  XRegistry(int32_t code, const char* message) : XError(code, message) {}
};

// Raise the exception's class code. Never return.
[[noreturn]] void _throwException(const SourcePosition& position, XException& exception);
// Raise the code the error carries. Never return.
[[noreturn]] void _throwError(const SourcePosition& position, XError& error);

}  // namespace QXC
