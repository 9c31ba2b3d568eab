// The system log's writers, the error report's among them.
//
// Every writer follows the same order: mask test (filtered writers only), the
// quiet bit of the current context, formatting on the caller's stack, the
// identity of the caller, then under the ring lock: sequence number, reserve
// in the current sink, time stamp, fill in place, commit. A refused entry
// still uses up its sequence number, so a reader sees the gap.
#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/vsnprinter.h"
#include "hw/debuglog.h"
#include "hw/percpu.h"
#include "machine/instructions.h"
#include "nt/process.h"
#include "nt/sysinfo.h"

#include <cstdarg>
#include <cstring>

namespace QXC {

LogState _logState = {_builtinLogMask, &_logState.ownCounters, {0, 0}, nullptr, {}};
// All bits are clear, so while this mask is current every filtered writer returns before
// formatting.
const uint8_t _builtinLogMask[kLogMaskBytes] = {};
volatile uint8_t _tracingOn = 0;

void* MsgSink::operator new(size_t size) { return _allocBlock(size); }
void MsgSink::operator delete(void* sink) { _freeBlock(sink); }

// The sink is only forgotten, not deleted, so its owner must still hold a pointer to it.
void _resetLog() {
  _logState.currentMask = _builtinLogMask;
  _logState.ownCounters.sequence = 0;
  _logState.ownCounters.lost = 0;
  _logState.counters = &_logState.ownCounters;
  _logState.sink = nullptr;
  _tracingOn = 0;
}

// One bit per 16-bit id, lowest bit first: id 0x0123 (291) is bit 3 of byte 36. Cutting the id to
// 16 bits keeps the index at 8191 or below.
bool _logMaskAllows(uint32_t id) {
  id &= 0xFFFF;
  return (_logState.currentMask[id >> 3] & (1u << (id & 7))) != 0;
}

namespace {

constexpr char kWarningPrefix[] = "WARNING: ";
constexpr int32_t kWarningPrefixLength = sizeof(kWarningPrefix) - 1;

// The fields of one record besides header and text.
struct RecordShape {
  uint32_t kind;
  uint32_t typeId;       // the id carried in the type word
  bool hasValue;         // a u32 before the data or the text
  uint32_t value;
  bool hasData;          // u32 m and m bytes
  const void* data;
  int32_t dataLength;
  bool hasUrb;           // the USB request block or 2 bytes in its place
  const void* urb;
  int32_t trailing;      // bytes of the entry after the text
};

bool quiet() {
  ExecutionContext* context = _currentContext();
  return context != nullptr && (context->flags & kContextQuiet) != 0;
}

int32_t formatInto(char* field, int32_t size, const char* format, va_list args) {
  if (format == nullptr) {
    field[0] = 0;
    return 0;
  }
  _vsnprintf(field, size_t(size), format, args);
  // Measured from the stored text rather than taken from the formatter's result, so a text cut at
  // size is recorded with the length it really has in the field.
  return int32_t(std::strlen(field));
}

// A text logged as it stands, cut as the formatter would cut it.
int32_t copyText(char* field, const char* text) {
  int32_t n = 0;
  if (text != nullptr) {
    while (n < kRecordTextField - 1 && text[n] != 0) ++n;
    std::memcpy(field, text, size_t(n));
  }
  field[n] = 0;
  return n;
}

struct Caller {
  uint32_t processId = 0;
  uint32_t threadId = 0;
  uint32_t context = 0;
};

Caller identifyCaller() {
  Caller caller;
  ExecutionContext* descriptor = _currentContext();
  uint32_t level = descriptor != nullptr ? uint32_t(descriptor->level) : uint32_t(kLevelWindows);
  bool interruptsOn = _interruptsEnabled();
  uint32_t processor = descriptor != nullptr ? descriptor->processor : 0;
  // Windows is asked only up to this level. Above it the process and thread ids stay 0 and the
  // processor number comes from the context descriptor.
  if (level <= kLevelAboveDispatch) {
    processor = KeGetCurrentProcessorNumber();
    caller.processId = uint32_t(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()));
    caller.threadId = uint32_t(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()));
  }
  caller.context = (processor << kContextProcessorShift) | ((level & 0x7F) << kContextLevelShift);
  if (!interruptsOn) caller.context |= kContextInterruptsOff;
  return caller;
}

uint64_t timeStamp() { return machine::currentCpuIndex() >= 0 ? machine::rdtsc() : 0; }

void put32(uint8_t*& at, uint32_t value) {
  std::memcpy(at, &value, 4);
  at += 4;
}

void putBytes(uint8_t*& at, const void* bytes, int32_t n) {
  if (n > 0) std::memcpy(at, bytes, size_t(n));
  at += n;
}

// Adds up the record's size, reserves exactly that much and then fills it field by field in the
// same order. A field added to one side must be added to the other, or the entry is overrun or
// ends in unwritten bytes.
void writeRecord(const RecordShape& shape, const char* text, int32_t n) {
  // Without data there are no data bytes: a length that names none would
  // leave stale ring bytes inside the record.
  int32_t dataLength =
      (shape.hasData && shape.data != nullptr && shape.dataLength > 0) ? shape.dataLength : 0;
  // A USB request block starts with its own 16-bit length, which decides how much is copied. A
  // null block, or one whose length is 2 or less, is replaced by two zero bytes, so a reader
  // always finds a length there.
  int32_t urbLength = 0;
  if (shape.hasUrb) {
    urbLength = 2;
    if (shape.urb != nullptr) {
      uint16_t own;
      std::memcpy(&own, shape.urb, sizeof(own));
      if (own > 2) urbLength = own;
    }
  }
  // Summed in 64 bits so that a data length near the 32-bit limit cannot wrap. Example: a value,
  // 10 data bytes, no request block and a 5-character text take the header plus 4 + 14 + 0 + 4 + 5
  // = 27 bytes.
  int64_t size = int64_t(sizeof(LogRecordHeader)) + (shape.hasValue ? 4 : 0) +
                 (shape.hasData ? 4 + int64_t(dataLength) : 0) + urbLength + 4 + n + shape.trailing;

  Caller caller;
  if (_logState.sink != nullptr) caller = identifyCaller();

  bool held = _logState.ringLock.request();
  LogCounters* counters = _logState.counters;
  uint32_t sequence = __atomic_fetch_add(&counters->sequence, 1, __ATOMIC_ACQ_REL);
  MsgSink* sink = _logState.sink;
  uint8_t* entry = nullptr;
  // reserve takes a signed 32-bit size, so a larger record is not offered to the sink at all. It
  // counts as lost, as does one that finds no sink or that reserve turns down.
  if (sink != nullptr && size <= 0x7FFFFFFF) entry = sink->reserve(int32_t(size));
  if (entry == nullptr) {
    __atomic_fetch_add(&counters->lost, 1, __ATOMIC_ACQ_REL);
  } else {
    LogRecordHeader header;
    // The id fills the upper half of the type word; the kind, offset by kRecordTypeBase, goes
    // below it. The shape builders keep the id within 16 bits, so the shift loses nothing.
    header.type = (shape.typeId << 16) | (kRecordTypeBase + shape.kind);
    header.sequence = sequence;
    header.timeStamp = timeStamp();
    header.processId = caller.processId;
    header.threadId = caller.threadId;
    header.context = caller.context;
    // Whatever would log while the entry is half written (a send of the
    // socket sink) writes nothing.
    _ContextPush silence(_executionLevel(), kContextQuiet);
    uint8_t* at = entry;
    putBytes(at, &header, sizeof(header));
    if (shape.hasValue) put32(at, shape.value);
    if (shape.hasData) {
      put32(at, uint32_t(dataLength));
      putBytes(at, shape.data, dataLength);
    }
    if (shape.hasUrb) {
      if (shape.urb != nullptr && urbLength > 2) {
        putBytes(at, shape.urb, urbLength);
      } else {
        std::memset(at, 0, 2);
        at += 2;
      }
    }
    put32(at, uint32_t(n));
    putBytes(at, text, n);
    if (shape.trailing > 0) std::memset(at, 0, size_t(shape.trailing));
    // Still within the scope of silence and before the ring lock is released: a formatting or
    // plain writer called from commit sees the quiet bit and returns before it would ask for the
    // lock again.
    sink->commit();
  }
  if (held) _logState.ringLock.release();
}

RecordShape textShape(uint32_t kind, uint32_t id) {
  RecordShape shape{};
  shape.kind = kind;
  shape.typeId = id & 0xFFFF;
  return shape;
}

RecordShape valueShape(uint32_t kind, uint32_t id, uint32_t value) {
  RecordShape shape = textShape(kind, id);
  shape.hasValue = true;
  shape.value = value;
  return shape;
}

// The shape keeps pointers, not copies, so data and urb must stay readable until writeRecord
// returns.
RecordShape requestShape(uint32_t kind, uint32_t id, uint32_t value, const void* data, int length,
                         bool hasUrb, const void* urb) {
  RecordShape shape = valueShape(kind, id, value);
  shape.hasData = true;
  shape.data = data;
  shape.dataLength = length;
  shape.hasUrb = hasUrb;
  shape.urb = urb;
  return shape;
}

// The common path of the formatting writers.
void writeFormatted(bool filtered, const RecordShape& shape, const char* format, va_list args) {
  // Tested before formatting, so a masked message costs little and, unlike one the sink turns
  // down, takes no sequence number. With filtered false only the quiet bit can stop it here.
  if (filtered && !_logMaskAllows(shape.typeId)) return;
  if (quiet()) return;
  char text[kRecordTextField];
  int32_t n = formatInto(text, kRecordTextField, format, args);
  writeRecord(shape, text, n);
}

// The common path of the writers that take their text as it stands.
void writePlain(bool filtered, const RecordShape& shape, const char* plain) {
  if (filtered && !_logMaskAllows(shape.typeId)) return;
  if (quiet()) return;
  char text[kRecordTextField];
  int32_t n = copyText(text, plain);
  writeRecord(shape, text, n);
}

}  // namespace

// A macro because va_start has to stand in the variadic function itself and name its last fixed
// parameter, which is format in each user.
#define QXC_WRITE_FORMATTED(filtered, shape, format)    \
  do {                                                  \
    va_list args;                                       \
    va_start(args, format);                             \
    writeFormatted(filtered, shape, format, args);      \
    va_end(args);                                       \
  } while (0)

void _log(const char* format, ...) {
  QXC_WRITE_FORMATTED(true, textShape(kRecordText, kMsgIdGeneral), format);
}

void _logWarning(const char* format, ...) {
  // Both tests are made here since the text is composed in two parts and goes straight to
  // writeRecord, which makes neither.
  if (!_logMaskAllows(kMsgIdGeneral) || quiet()) return;
  char text[kRecordTextField];
  // Copied without its terminator: the message starts at index 9 and has 9 characters less room,
  // so prefix and message together still fit the field.
  std::memcpy(text, kWarningPrefix, kWarningPrefixLength);
  va_list args;
  va_start(args, format);
  int32_t n = kWarningPrefixLength +
              formatInto(text + kWarningPrefixLength, kRecordTextField - kWarningPrefixLength,
                         format, args);
  va_end(args);
  writeRecord(textShape(kRecordText, kMsgIdGeneral), text, n);
}

void _logId(int id, const char* format, ...) {
  QXC_WRITE_FORMATTED(true, textShape(kRecordText, uint32_t(id)), format);
}

void _logApi(int id, const char* format, ...) {
  QXC_WRITE_FORMATTED(true, textShape(kRecordApi, uint32_t(id)), format);
}

void _logTagged(int id, const char* format, ...) {
  QXC_WRITE_FORMATTED(true, textShape(kRecordTagged, uint32_t(id)), format);
}

void _logValue(int id, uint32_t value, const char* format, ...) {
  QXC_WRITE_FORMATTED(true, valueShape(kRecordValue, uint32_t(id), value), format);
}

void _logRequest(int id, uint32_t value, const void* data, int length, const char* format, ...) {
  QXC_WRITE_FORMATTED(true, requestShape(kRecordRequest, uint32_t(id), value, data, length, false, nullptr),
                      format);
}

void _logUsbRequest(int id, uint32_t value, const void* data, int length, const void* urb,
                    const char* format, ...) {
  QXC_WRITE_FORMATTED(true, requestShape(kRecordUsb, uint32_t(id), value, data, length, true, urb),
                      format);
}

void _logIrp(int id, uint32_t value, const void* data, int length, const char* format, ...) {
  // The mask is not consulted, though a quiet context still silences the message. The record has
  // the same kind as one from _logRequest.
  QXC_WRITE_FORMATTED(false, requestShape(kRecordRequest, uint32_t(id), value, data, length, false, nullptr),
                      format);
}

void _logIrpData(int id, uint32_t value, const void* data, int length, const void* urb,
                 const char* format, ...) {
  QXC_WRITE_FORMATTED(false, requestShape(kRecordUsb, uint32_t(id), value, data, length, true, urb),
                      format);
}

#undef QXC_WRITE_FORMATTED

void _logUser(int id, const char* text) { writePlain(true, textShape(kRecordUser, uint32_t(id)), text); }

void _logData(int id, const void* data, int length, const char* text) {
  // The value is the low 32 bits of the data's address: 0xFFFF800012345678 is recorded as
  // 0x12345678.
  RecordShape shape = requestShape(kRecordData, uint32_t(id),
                                   uint32_t(reinterpret_cast<uintptr_t>(data)), data, length,
                                   false, nullptr);
  writePlain(true, shape, text);
}

// Tests neither the mask nor the quiet bit. The text must not be null, because its length is taken
// directly, and it is not cut to kRecordTextField.
void _writeErrorRecord(int code, const char* text) {
  // The id is bits 16 to 29 of the code: 0x81230005 gives 0x0123. The whole code travels as the
  // value.
  RecordShape shape = valueShape(kRecordError, (uint32_t(code) >> 16) & 0x3FFF, uint32_t(code));
  shape.trailing = 4;
  writeRecord(shape, text, int32_t(std::strlen(text)));
}

// Picks the writer path from a numeric record kind, for callers using the Microsoft x64 calling
// convention. Apart from errors, which go to _logErrorRecord, the text is stored as it stands,
// percent signs included. dataOrFile and lengthOrLine depend on the kind: source file and line for
// kRecordError, data and its length for kRecordRequest and kRecordUsb, unused otherwise. Kind 0 is
// taken as text and kind 4 as tagged.
__attribute__((ms_abi)) void _logMessageOfType(uint32_t kind, uint32_t id, const char* text,
                                               uint32_t value, const void* dataOrFile,
                                               int lengthOrLine, const void* urb) {
  switch (kind) {
    case 0:
    case kRecordText:
      writePlain(true, textShape(kRecordText, id), text);
      break;
    case kRecordApi:
      writePlain(true, textShape(kRecordApi, id), text);
      break;
    case 4:
    case kRecordTagged:
      writePlain(true, textShape(kRecordTagged, id), text);
      break;
    case kRecordValue:
      writePlain(true, valueShape(kRecordValue, id, value), text);
      break;
    case kRecordError:
      _logErrorRecord(int(id), text, static_cast<const char*>(dataOrFile), lengthOrLine);
      break;
    case kRecordRequest:
      writePlain(true, requestShape(kRecordRequest, id, value, dataOrFile, lengthOrLine, false, nullptr),
                 text);
      break;
    case kRecordUsb:
      writePlain(true, requestShape(kRecordUsb, id, value, dataOrFile, lengthOrLine, true, urb), text);
      break;
    case kRecordUser:
      writePlain(true, textShape(kRecordUser, id), text);
      break;
    default:
      break;  // kinds 1, 2 and above 11 are not written
  }
}

}  // namespace QXC
