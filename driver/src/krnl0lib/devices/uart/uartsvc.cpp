// The QX_ serial functions: trace, parameter checks in the documented order,
// the handle lookup, then one call of the port object. Application memory is
// reached only through the copy helpers.
#include "krnl0lib/devices/uart/uartsvc.h"

#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/uart/krnluartport.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/exportregistry.h"
#include "nt/mm.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\uartsvc";
// Upper bound of one copy call. A block of 10000 bytes moves as 4096, 4096 and 1808 bytes.
constexpr size_t kCopyChunk = 4096;

// The text goes in as an argument of "%s" and never as the format itself, so a percent sign in a
// message stays plain text. Callers return the code that comes back as the result of the API
// function.
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }
// QX_FLAG_QUIET silences the trace line as well as the error reports, so the flags must be decoded
// before the first trace.
bool _tracing(bool quiet) { return _tracingOn != 0 && !quiet; }
bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }

// Last step of nearly every function here: success and quiet calls pass through untouched, any
// other code is reported under the function's name. The reported line is the same for all callers,
// so only the name tells the reports apart.
int32_t _result(const char* name, int32_t code, bool quiet) {
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kSource, __LINE__, name);
}

// Folds whatever status a failed copy gives into QXERROR_INVALID_ADDRESS, so callers need to test
// only for nonzero.
int32_t _writeWord(int32_t* user, int32_t value) {
  return nt::copyToUser(user, &value, sizeof value) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

// The port behind hUart, held for the caller so that a close meanwhile frees
// it only when the call has returned: handle 0 is a parameter fault
// (checked unless quiet), a lookup that finds no serial port is reported
// always.
_Held<KrnlUartPort> _portOf(int32_t hUart, bool quiet, int32_t* code) {
  // On this and the other failing path *code is set and the returned hold is empty. On success
  // *code is left alone, which is why callers start it at 0.
  if (hUart == QX_INVALID_HANDLE) {
    *code = quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                  : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                         "Bad value for 1st parameter 'hUart' (hUart == QX_INVALID_HANDLE)", __LINE__);
    return {};
  }
  // The hold is taken before the object is looked at, so the type test and the test of its inner
  // port cannot run on an object that is being freed.
  _HandleRef held = _referenceHandle(hUart);
  KrnlObject* object = held.get();
  // A handle can name any kind of kernel object, so the type tag has to match before the
  // static_cast. A port object without its inner port counts as an invalid handle too, which lets
  // callers use port->port without a test of their own.
  auto* port = object != nullptr && object->getType() == kTypeUartPort ? static_cast<KrnlUartPort*>(object) : nullptr;
  if (port == nullptr || !port->port) {
    *code = _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hUart'", __LINE__);
    return {};
  }
  // The cast to an rvalue hands the reference on to the result instead of letting it end with this
  // function.
  return _Held<KrnlUartPort>(static_cast<_HandleRef&&>(held), port);
}

// The order of the three tests matters: null first, then the copy, then the check on the kernel
// copy. The values checked are therefore the values used later, even if the application changes
// its structure meanwhile.
bool _readProperties(const QXUartProperties* user, QXUartProperties* out) {
  return user != nullptr && nt::copyFromUser(out, user, sizeof *out) == 0 && _checkUartProperties(*out);
}

// A signal object (callback, task or event), held for the caller.
_Held<KrnlObject> _signalOf(int32_t hSignal) {
  _HandleRef held = _referenceHandle(hSignal);
  KrnlObject* object = held.get();
  if (object == nullptr) return {};
  // Tasks pass by their type tag, everything else has to derive from KrnlSignal. For an object
  // that is neither, the result is empty and held lets go of it on return.
  if (object->getType() == kTypeTask || dynamic_cast<KrnlSignal*>(object) != nullptr)
    return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
  return {};
}

void _closePort(KrnlUartPort* port) {
  // Lookups on other threads read the mark as they take their hold.
  __atomic_store_n(&port->terminated, uint8_t(1), __ATOMIC_SEQ_CST);
  // A port that cannot be terminated on the spot goes to its owner's cleaner queue. QX_closeUart
  // and the failing path of QX_openUart both end here.
  if (!_terminateNow(port, false) && port->owner != nullptr) port->owner->queueForCleaner(port);
}

}  // namespace

// ---- open and close ------------------------------------------------------------------------------

int QX_openUart(int32_t* phUart, const char* name, int32_t port, const QXUartProperties* pProperties,
                int32_t recvBufferLength, int32_t xmitBufferLength, int32_t flags) {
  const bool quiet = _quiet(flags);
  _string<char> deviceName;
  // The name is copied before the trace because the trace prints it, and it prints the kernel
  // copy, not the application's pointer. A null or unreadable name only clears nameRead here, so
  // the call is still traced before it is refused.
  const bool nameRead = name != nullptr && _copyUserText(name, &deviceName);
  if (_tracing(quiet))
    _logApi(kMsgIdApi,
            "QX_openUart(phUart=%p, name=\"%s\", port=%d, pProperties=%p, recvBufferLength=%d, xmitBufferLength=%d, "
            "flags=%08X)",
            static_cast<void*>(phUart), deviceName.c_str(), port, static_cast<const void*>(pProperties),
            recvBufferLength, xmitBufferLength, unsigned(flags));
  QXUartProperties properties{};
  // Read once and remembered, because both lists of checks below need the answer and a fault in
  // parameter 1 or 2 has to be reported first.
  const bool propertiesGood = _readProperties(pProperties, &properties);
  // The first fault in parameter order wins: with a null name and recvBufferLength 0 the caller
  // gets the code for parameter 2, not 5. The port number, parameter 3, is not checked here but
  // goes to the port object as it is.
  if (!quiet) {
    if (phUart == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phUart' (phUart == null)",
                  __LINE__);
    if (!nameRead || deviceName.isEmpty())
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'name' (!name || !*name)",
                  __LINE__);
    if (!propertiesGood)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                  "Bad value for 4th parameter 'pProperties' (!pProperties || !checkUartProperties(*pProperties))",
                  __LINE__);
    if (recvBufferLength < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 5),
                  "Bad value for 5th parameter 'recvBufferLength' (recvBufferLength < 1)", __LINE__);
    if (xmitBufferLength < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 6),
                  "Bad value for 6th parameter 'xmitBufferLength' (xmitBufferLength < 1)", __LINE__);
  }
  // Quiet calls skip the reports, not the limits the port depends on.
  if (phUart == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (!nameRead || deviceName.isEmpty()) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  if (!propertiesGood) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  if (recvBufferLength < 1) return qxErrorCode(QXERROR_BAD_PARAMETER, 5);
  if (xmitBufferLength < 1) return qxErrorCode(QXERROR_BAD_PARAMETER, 6);
  // Writing 0 first proves the address before a port is built, and leaves the caller with an
  // invalid handle if anything later fails.
  if (_writeWord(phUart, 0) != 0) return QXERROR_INVALID_ADDRESS;
  // The quiet bit concerns the reporting of this call only, so it is taken out before the flags
  // reach the port object.
  const int32_t openFlags = flags & ~QX_FLAG_QUIET;
  KrnlUartPort* made = nullptr;
  auto body = [&]() -> int32_t {
    return _allocHandle(&made, _string<char>(), uint32_t(openFlags), deviceName.c_str(), port, properties,
                        recvBufferLength, xmitBufferLength);
  };
  // The body captures locals by reference and fills made, so it has to have run by the time
  // _runAtTaskLevel returns. Its result comes back as code.
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  const int32_t code = _runAtTaskLevel("QX_openUart", call);
  if (code != 0) return _result("QX_openUart", code, quiet);
  // This write can fail although the first one worked, since the application may unmap the page in
  // between. The caller would then never learn the handle, so the new port is closed again.
  if (_writeWord(phUart, made->handle) != 0) {
    _closePort(made);
    return QXERROR_INVALID_ADDRESS;
  }
  return 0;
}

// Runs the checks of its parameters and then answers QXERROR_NOT_SUPPORTED, so no port comes out
// of it. Quiet calls are checked for phUart alone before they get that answer.
int QX_openUartEx(int32_t* phUart, int32_t hConnection, int32_t port, const QXUartProperties* pProperties,
                  int32_t recvBufferLength, int32_t xmitBufferLength, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi,
            "QX_openUartEx(phUart=%p, hConnection=%04x, port=%d, pProperties=%p, recvBufferLength=%d, "
            "xmitBufferLength=%d, flags=%08X)",
            static_cast<void*>(phUart), unsigned(hConnection), port, static_cast<const void*>(pProperties),
            recvBufferLength, xmitBufferLength, unsigned(flags));
  QXUartProperties properties{};
  _HandleRef connection;
  if (!quiet) {
    if (phUart == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phUart' (phUart == null)",
                  __LINE__);
    if (hConnection == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'hConnection' (hConnection == QX_INVALID_HANDLE)", __LINE__);
    // Looked up between the checks of parameters 2 and 4, so a dead connection handle is reported
    // before bad properties are.
    connection = _referenceHandle(hConnection);
    if (connection.get() == nullptr)
      return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hConnection'", __LINE__);
    if (!_readProperties(pProperties, &properties))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                  "Bad value for 4th parameter 'pProperties' (!pProperties || !checkUartProperties(*pProperties))",
                  __LINE__);
    if (recvBufferLength < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 5),
                  "Bad value for 5th parameter 'recvBufferLength' (recvBufferLength < 1)", __LINE__);
    if (xmitBufferLength < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 6),
                  "Bad value for 6th parameter 'xmitBufferLength' (xmitBufferLength < 1)", __LINE__);
  }
  if (phUart == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // Since the body below makes no port, this 0 is also the final value of *phUart.
  if (_writeWord(phUart, 0) != 0) return QXERROR_INVALID_ADDRESS;
  auto body = []() -> int32_t { return QXERROR_NOT_SUPPORTED; };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  return _result("QX_openUartEx", _runAtTaskLevel("QX_openUartEx", call), quiet);
}

int QX_closeUart(int32_t hUart, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_closeUart(hUart=%04x, flags=%08X)", unsigned(hUart), unsigned(flags));
  int32_t code = 0;
  // The close's own hold defers the port's deletion to the end of the call,
  // after every other call that holds it.
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  auto body = [&]() -> int32_t {
    _closePort(port);
    return 0;
  };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  // The body returns 0 in every case, so a nonzero code here can come only from _runAtTaskLevel
  // itself.
  return _result("QX_closeUart", _runAtTaskLevel("QX_closeUart", call), quiet);
}

// ---- data ------------------------------------------------------------------------------------------

int QX_xmitUart(int32_t hUart, int32_t value, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_xmitUart(hUart=%04x, value=%d, flags=%08X)", unsigned(hUart), value, unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  // The value is not checked here: its range is left to the port object, which gets the flags
  // without the quiet bit.
  return _result("QX_xmitUart", port->port->xmit(value, flags & ~QX_FLAG_QUIET), quiet);
}

int QX_recvUart(int32_t hUart, int32_t* pValue, int32_t* pLineError, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_recvUart(hUart=%04x, pValue=%p, pLineError=%p, flags=%08X)", unsigned(hUart),
            static_cast<void*>(pValue), static_cast<void*>(pLineError), unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  // Only pValue is required. A null pLineError means that the caller does not want the line error,
  // and it is skipped in the probe and in the answer.
  if (pValue == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pValue' (pValue == null)",
                        __LINE__);
  // Both words must take their answer before a value leaves the ring.
  int32_t probe = 0;
  if (nt::copyToUser(pValue, &probe, sizeof probe) != 0 ||
      (pLineError != nullptr && nt::copyToUser(pLineError, &probe, sizeof probe) != 0))
    return QXERROR_INVALID_ADDRESS;
  int32_t value = 0, lineError = 0;
  code = port->port->recv(&value, &lineError);
  // If recv fails, both words keep the 0 the probe wrote, not their old contents. On success the
  // writes go unchecked, because the value has already left the ring.
  if (code == 0) {
    _writeWord(pValue, value);
    if (pLineError != nullptr) _writeWord(pLineError, lineError);
  }
  return _result("QX_recvUart", code, quiet);
}

int QX_xmitUartBlock(int32_t hUart, const void* pBytes, int32_t length, int32_t* pLength, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_xmitUartBlock(hUart=%04x, pBytes=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hUart),
            pBytes, length, static_cast<void*>(pLength), unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  // A null pBytes is allowed as long as pLength is there: the port is then called with no data and
  // only the counter, and length plays no part beyond its sign check.
  if (pBytes == nullptr && pLength == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'pBytes' ((!pBytes && !pLength) || (!pBytes && !length && !pLength))",
                        __LINE__);
  if (length < 0)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'length' (length < 0)",
                        __LINE__);
  // Done before any byte is sent, so a bad pLength cannot hide how much went out, and an early
  // failure leaves 0 there.
  if (pLength != nullptr && _writeWord(pLength, 0) != 0) return QXERROR_INVALID_ADDRESS;
  int32_t count = 0;
  // The port sees by a null counter that the caller cannot be told about a partial transfer.
  int32_t* countOut = pLength != nullptr ? &count : nullptr;
  if (pBytes == nullptr) {
    code = port->port->xmitBlock(nullptr, 0, countOut);
  } else {
    // The bytes come over into kernel memory first. The ring never takes
    // more than its capacity, so one byte more than that is enough for the
    // port to refuse a block that cannot fit.
    _string<char> text;
    const uint8_t* source = static_cast<const uint8_t*>(pBytes);
    // Length 0 with a pointer means text that ends in NUL; its length replaces the 0. An empty
    // string stays at 0 and ends as success below, without a call to the port.
    if (length == 0) {
      if (!_copyUserText(static_cast<const char*>(pBytes), &text)) return QXERROR_INVALID_ADDRESS;
      length = int32_t(text.length());
    }
    const int32_t capacity = port->xmitBufferLength;
    // With a capacity of 1024 and a length of 5000, a call without pLength passes 1025 bytes on,
    // which the port can refuse. With pLength it passes 1024, and the count tells how many were
    // taken. A single byte needs no such treatment, since the capacity is at least 1.
    const bool mustFit = pLength == nullptr && length > 1;
    const int32_t passed = mustFit && length > capacity ? capacity + 1 : std::min(length, capacity);
    // At least one byte is asked for, so empty text does not lead to an allocation of size 0.
    auto* buffer = static_cast<uint8_t*>(_allocBlock(size_t(std::max(passed, 1))));
    bool copied = true;
    // Text is taken from the kernel copy whose length was measured. Reading the application's
    // memory a second time could give bytes that no longer match that length.
    if (!text.isEmpty()) {
      std::memcpy(buffer, text.c_str(), size_t(passed));
    } else {
      // Stops at the first chunk that fails. Nothing has been handed to the port by then, so a bad
      // address in the middle of the block sends no part of it.
      for (int32_t at = 0; at < passed && copied; at += int32_t(kCopyChunk)) {
        const size_t n = std::min<size_t>(kCopyChunk, size_t(passed - at));
        copied = nt::copyFromUser(buffer + at, source + at, n) == 0;
      }
    }
    // Three outcomes: a failed copy gives QXERROR_INVALID_ADDRESS, an empty block succeeds without
    // the port, and anything else gets the port's answer. All three go on to free the buffer.
    code = copied ? (passed == 0 ? 0 : port->port->xmitBlock(buffer, passed, countOut)) : QXERROR_INVALID_ADDRESS;
    _freeBlock(buffer);
  }
  // Written whatever the code is, so a count the port set before it returned an error still
  // reaches the caller.
  if (pLength != nullptr) _writeWord(pLength, count);
  return _result("QX_xmitUartBlock", code, quiet);
}

int QX_recvUartBlock(int32_t hUart, void* pBytes, int32_t length, int32_t* pLength, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_recvUartBlock(hUart=%04x, pBytes=%p, length=%d, pLength=%p, flags=%08X)", unsigned(hUart),
            pBytes, length, static_cast<void*>(pLength), unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  if (pBytes == nullptr && pLength == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pBytes' (!pBytes && !pLength)",
                        __LINE__);
  // The length matters only with a destination. With pBytes null the call just fills the counter,
  // and any length is accepted.
  if (pBytes != nullptr && length <= 0)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 3)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                        "Bad value for 3rd parameter 'length' (pBytes && length <= 0)", __LINE__);
  // The counter's address is proved before bytes can leave the ring, where they could not be put
  // back.
  if (pLength != nullptr && _writeWord(pLength, 0) != 0) return QXERROR_INVALID_ADDRESS;
  int32_t count = 0;
  int32_t* countOut = pLength != nullptr ? &count : nullptr;
  if (pBytes == nullptr) {
    code = port->port->recvBlock(nullptr, 0, countOut);
  } else {
    // The ring never holds more than its capacity: one more asks for more
    // than can wait.
    const int32_t capacity = port->recvBufferLength;
    // With a capacity of 256, a request for 1000 bytes becomes 257 and one for 100 stays 100. The
    // buffer thus stays within the ring's size however large a length the application names.
    const int32_t passed = std::min(length, capacity + 1);
    // The destination must take the bytes before they leave the ring.
    auto* buffer = static_cast<uint8_t*>(_allocBlock(size_t(passed)));
    // The probe below copies this buffer out before the port has filled it, so it is zeroed to
    // keep old kernel memory from reaching the application.
    std::memset(buffer, 0, size_t(passed));
    // At most the capacity can arrive, so for 257 passed bytes only 256 are probed. The probe
    // overwrites that much of the application's buffer with zeros, even when fewer bytes or none
    // are received.
    const int32_t probe = std::min(passed, capacity);
    bool writable = true;
    for (int32_t at = 0; at < probe && writable; at += int32_t(kCopyChunk))
      writable = nt::copyToUser(static_cast<uint8_t*>(pBytes) + at, buffer + at,
                                std::min<size_t>(kCopyChunk, size_t(probe - at))) == 0;
    if (!writable) {
      code = QXERROR_INVALID_ADDRESS;
    } else {
      code = port->port->recvBlock(buffer, passed, countOut);
      // With a counter the port's count decides. Without one the transfer is all or nothing: every
      // passed byte on success or on QXERROR_LINE, none on any other code. Bytes that came with a
      // line error are therefore still delivered.
      const int32_t delivered = countOut != nullptr ? count : (code == 0 || code == QXERROR_LINE ? passed : 0);
      for (int32_t at = 0; at < delivered; at += int32_t(kCopyChunk))
        nt::copyToUser(static_cast<uint8_t*>(pBytes) + at, buffer + at,
                       std::min<size_t>(kCopyChunk, size_t(delivered - at)));
    }
    _freeBlock(buffer);
  }
  if (pLength != nullptr) _writeWord(pLength, count);
  // Nothing waiting is the poller's normal answer: no report.
  if (code == QXERROR_NO_DATA) return code;
  return _result("QX_recvUartBlock", code, quiet);
}

// ---- handlers, state and commands ----------------------------------------------------------------------

int QX_installUartHandler(int32_t hUart, int32_t eventCode, int32_t hSignal, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_installUartHandler(hUart=%04x, eventCode=%d, hSignal=%04x, flags=%08X)", unsigned(hUart),
            eventCode, unsigned(hSignal), unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  _Held<KrnlObject> signal;
  // Handle 0 is not an error here: it goes on to installHandler as an empty signal.
  if (hSignal != QX_INVALID_HANDLE) {
    signal = _signalOf(hSignal);
    // Reported even for a quiet call, like an invalid hUart in _portOf.
    if (signal == nullptr)
      return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 3), "Invalid handle for 3rd parameter 'hSignal'", __LINE__);
  }
  // The event code is not checked here. The hold on the signal taken in this function ends when it
  // returns.
  return _result("QX_installUartHandler", port->installHandler(eventCode, signal), quiet);
}

int QX_getUartState(int32_t hUart, QXUartState* pUartState, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_getUartState(hUart=%04x, pUartState=%p, flags=%08X)", unsigned(hUart),
            static_cast<void*>(pUartState), unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  if (pUartState == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'pUartState' (pUartState == null)", __LINE__);
  QXUartState state{};
  // Only the size is read at first, and from the address of the structure itself, so structSize
  // has to remain its first member.
  if (nt::copyFromUser(&state.structSize, pUartState, sizeof state.structSize) != 0) return QXERROR_INVALID_ADDRESS;
  // The size must match exactly. The answer below writes the whole of QXUartState, which would run
  // past the end of a smaller structure.
  if (state.structSize != int32_t(sizeof(QXUartState)))
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Member 'structSize' in QXUartState must be set correctly for 2nd parameter 'pUartState' or "
                        "kernel version too old",
                        __LINE__);
  // The complete structure goes back to the caller, structSize included, so getState works on the
  // copy that already carries the size.
  port->getState(&state);
  if (nt::copyToUser(pUartState, &state, sizeof state) != 0) return QXERROR_INVALID_ADDRESS;
  return 0;
}

int QX_execUartCommand(int32_t hUart, int32_t command, const void* pParam, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_execUartCommand(hUart=%04x, command=%d, pParam=%p, flags=%08X)", unsigned(hUart), command,
            pParam, unsigned(flags));
  int32_t code = 0;
  _Held<KrnlUartPort> port = _portOf(hUart, quiet, &code);
  if (port == nullptr) return code;
  // The commands with a parameter read it into kernel memory first.
  union {
    // One buffer serves both kinds of parameter, because a command takes at most one of them.
    int32_t word;
    QXUartProperties properties;
  } parameter{};
  const void* kernelParameter = nullptr;
  // Command 13 takes properties, 12 and 19 take one 32-bit word. For any other command the size is
  // 0, and pParam is ignored even when it is not null.
  const size_t size = command == 13 ? sizeof(QXUartProperties) : (command == 12 || command == 19) ? sizeof(int32_t) : 0;
  // A null pParam for a command that takes one is not refused here; the port receives null and
  // decides.
  if (size != 0 && pParam != nullptr) {
    if (nt::copyFromUser(&parameter, pParam, size) != 0) return QXERROR_INVALID_ADDRESS;
    kernelParameter = &parameter;
  }
  return _result("QX_execUartCommand", port->execCommand(command, kernelParameter), quiet);
}

// ---- registration ------------------------------------------------------------------------------------------

int32_t SerialModule::registerApi(bool enable) {
  // Disabling, and enabling a second time, go straight to the base class. Nothing here resets
  // registered, so the functions are entered just once.
  if (!enable || registered) return Module::registerApi(enable);
  // The first number is the dispatch code, the second the ordinal. The ordinals run from 550 to
  // 559 in order, the dispatch codes follow no order, and callers reach the functions through
  // these numbers.
  _registerApiFunction(522, 550, "QX_openUart", &QX_openUart);
  _registerApiFunction(420, 551, "QX_openUartEx", &QX_openUartEx);
  _registerApiFunction(94, 552, "QX_closeUart", &QX_closeUart);
  _registerApiFunction(457, 553, "QX_xmitUart", &QX_xmitUart);
  _registerApiFunction(683, 554, "QX_recvUart", &QX_recvUart);
  _registerApiFunction(436, 555, "QX_xmitUartBlock", &QX_xmitUartBlock);
  _registerApiFunction(399, 556, "QX_recvUartBlock", &QX_recvUartBlock);
  _registerApiFunction(46, 557, "QX_installUartHandler", &QX_installUartHandler);
  _registerApiFunction(368, 558, "QX_getUartState", &QX_getUartState);
  _registerApiFunction(226, 559, "QX_execUartCommand", &QX_execUartCommand);
  registered = true;
  return Module::registerApi(enable);
}

}  // namespace QXC
