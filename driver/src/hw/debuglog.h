// The system log: binary log records appended to the current message sink,
// the log mask that filters them, and the writers every other part calls.
//
// There is no text log inside the driver. A record is a 28-byte header and the
// fields of its kind, little-endian and packed; a user-mode tracer or a
// crash-dump reader turns records into lines. The error report itself
// (_reportError, _logErrorRecord) is the support library's (cpl/errorreport.h);
// its records reach the log through _writeErrorRecord once that is installed.
#pragma once

#include "klock.h"
#include "hw/logsink.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// --- record format ---------------------------------------------------------------

enum : uint32_t {
  kRecordApi = 3,       // API call trace
  kRecordTagged = 5,    // tagged text of a kernel DLL
  kRecordValue = 6,     // text with a value
  kRecordError = 7,     // error report
  kRecordRequest = 8,   // I/O request trace
  kRecordUsb = 9,       // USB request trace
  kRecordText = 10,     // trace and warning text
  kRecordUser = 11,     // user message
  kRecordData = 12,     // data dump
};

constexpr uint32_t kRecordTypeBase = 0xC300;  // + kind in the type word's low half
constexpr int32_t kRecordTextField = 256;     // texts are cut at 255 bytes

// Message ids with a fixed meaning.
enum : uint32_t {
  kMsgIdGeneral = 0,
  kMsgIdBugCheck = 1,
  kMsgIdTraceChannel = 0x0D00,
  kMsgIdApi = 0xFF00,
};

#pragma pack(push, 1)
struct LogRecordHeader {
  uint32_t type;       // bits 16-31 message id, bits 0-15 0xC300 + kind
  uint32_t sequence;
  uint64_t timeStamp;  // time-stamp counter when the entry was reserved
  uint32_t processId;
  uint32_t threadId;
  uint32_t context;    // processor, interrupts-off bit, level, priority
};
#pragma pack(pop)
static_assert(sizeof(LogRecordHeader) == 28);
static_assert(offsetof(LogRecordHeader, sequence) == 4);
static_assert(offsetof(LogRecordHeader, timeStamp) == 8);
static_assert(offsetof(LogRecordHeader, processId) == 16);
static_assert(offsetof(LogRecordHeader, threadId) == 20);
static_assert(offsetof(LogRecordHeader, context) == 24);

// Context word fields.
constexpr uint32_t kContextProcessorShift = 24;
constexpr uint32_t kContextInterruptsOff = 0x00800000;
constexpr uint32_t kContextLevelShift = 16;

// --- filter and counters -----------------------------------------------------------

constexpr int32_t kLogMaskBytes = 8192;  // one bit per message id

struct LogCounters {
  volatile uint32_t sequence;
  volatile uint32_t lost;
};
static_assert(sizeof(LogCounters) == 8);

// What the writers read and the debug service changes: the current mask, the
// counters, the current sink, and the ring lock that guards sink and counters.
struct LogState {
  const uint8_t* volatile currentMask;
  LogCounters* volatile counters;
  LogCounters ownCounters;
  MsgSink* volatile sink;
  SpinLock ringLock;
};

extern LogState _logState;
// The built-in mask: all zero; selecting it switches every filtered kind off.
extern const uint8_t _builtinLogMask[kLogMaskBytes];
// Tested by every API function before it writes its call trace.
extern volatile uint8_t _tracingOn;

// Puts the log back as it is at load: built-in mask, own counters at zero, no
// sink, tracing off.
void _resetLog();

// True when id passes the current mask.
bool _logMaskAllows(uint32_t id);

// --- writers -------------------------------------------------------------------------
// None fails visibly; a record the sink refuses is counted as lost.

void _log(const char* format, ...);
void _logWarning(const char* format, ...);
void _logId(int id, const char* format, ...);
void _logApi(int id, const char* format, ...);
void _logTagged(int id, const char* format, ...);
void _logValue(int id, uint32_t value, const char* format, ...);
void _logRequest(int id, uint32_t value, const void* data, int length, const char* format, ...);
void _logUsbRequest(int id, uint32_t value, const void* data, int length, const void* urb,
                    const char* format, ...);
// As _logRequest and _logUsbRequest, but not filtered.
void _logIrp(int id, uint32_t value, const void* data, int length, const char* format, ...);
void _logIrpData(int id, uint32_t value, const void* data, int length, const void* urb,
                 const char* format, ...);
// The text is logged as it stands.
void _logUser(int id, const char* text);
void _logData(int id, const void* data, int length, const char* text);
// The error report's writer (cpl/errorreport.h, _installErrorLog): the record
// of an error that the report has formatted.
void _writeErrorRecord(int code, const char* text);

// The one writer kernel DLLs receive: dispatches on kind; the text is never
// used as a format.
__attribute__((ms_abi)) void _logMessageOfType(uint32_t kind, uint32_t id, const char* text,
                                               uint32_t value, const void* dataOrFile,
                                               int lengthOrLine, const void* urb);

}  // namespace QXC
