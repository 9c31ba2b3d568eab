// The native string, sleep and performance-counter functions of the core
// sets, and the debug output that the application writes.
#include "krnl0lib/realtime/clocksvc.h"
#include "w32/core/coreexports.h"
#include "w32/core/coresets.h"
#include "w32/core/heapexports.h"
#include "w32/core/libraryloader.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32forward.h"

namespace QXC::W32 {

// The result is the difference of the first two units that differ, so callers may rely on its sign
// only. "ab" against "abc" ends as 0 - 99 = -99, because the terminator takes part in the
// comparison. Byte 0xE9 counts as -23 and sorts before 'a': -23 - 97 = -120.
int32_t ApiCoreMisc::lstrcmpA(const char* first, const char* second) {
  // A null pointer counts as the empty string; characters compare as signed bytes.
  const char* a = first != nullptr ? first : "";
  const char* b = second != nullptr ? second : "";
  for (;; ++a, ++b) {
    const int32_t ca = int8_t(*a);
    const int32_t cb = int8_t(*b);
    if (ca != cb) return ca - cb;
    // Reached only when both characters are equal, so a zero here means both strings end together.
    if (ca == 0) return 0;
  }
}

// Works like lstrcmpA, but the units compare unsigned: 0xE9 against 'a' gives 233 - 97 = 136 and
// sorts after it. The order is that of the plain 16-bit values, with no locale rules.
int32_t ApiCoreMisc::lstrcmpW(const char16_t* first, const char16_t* second) {
  static const char16_t kEmpty[1] = {0};
  const char16_t* a = first != nullptr ? first : kEmpty;
  const char16_t* b = second != nullptr ? second : kEmpty;
  for (;; ++a, ++b) {
    const int32_t ca = uint16_t(*a);
    const int32_t cb = uint16_t(*b);
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
  }
}

// Null gives 0, the same as an empty string; the terminator is not counted.
int32_t ApiCoreMisc::lstrlenA(const char* text) {
  if (text == nullptr) return 0;
  int32_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

// Counts 16-bit units, not characters: a surrogate pair adds 2.
int32_t ApiCoreMisc::lstrlenW(const char16_t* text) {
  if (text == nullptr) return 0;
  int32_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

namespace {

constexpr uint32_t kFormatAllocateBuffer = 0x100;
constexpr uint32_t kFormatIgnoreInserts = 0x200;
constexpr uint32_t kFormatFromString = 0x400;
constexpr uint32_t kErrorInvalidParameter = 87;

// Shared body of the A and W exports. Char sets both the type of a string source and the byte size
// of the output, while name selects the matching kernel32 function. A result of 0 means failure,
// as in Win32.
template <typename Char>
uint32_t _formatMessage(const char* name, uint32_t flags, const void* source, uint32_t id, uint32_t language,
                        Char* buffer, uint32_t size, void* arguments) {
  // An allocated buffer would come back as an application address, and
  // insert arguments point into kernel memory: neither can be carried.
  if ((flags & kFormatAllocateBuffer) != 0 || (arguments != nullptr && (flags & kFormatIgnoreInserts) == 0)) {
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  // A message given as a string travels as one.
  RpcBuffer text((flags & kFormatFromString) != 0 ? static_cast<const Char*>(source) : nullptr);
  // The buffer is measured in bytes but size counts characters: 256 wide characters make a
  // 512-byte buffer, while the call itself still passes 256.
  RpcBuffer out(buffer, int32_t(size * sizeof(Char)), RpcBuffer::kInOut);
  // After the check above, a non-null list gets here only with the ignore-inserts flag set, so its
  // entries are not needed for the result.
  RpcBuffer list(arguments, 8, RpcBuffer::kInOut);
  if (!text.valid() || !out.valid() || !list.valid()) return 0;
  // Without the from-string flag the source is not text to copy, so its bare pointer value is
  // passed on.
  const RpcArg sourceArgument =
      (flags & kFormatFromString) != 0 ? _rpcBuffer(text) : _rpcPointer(uint64_t(uintptr_t(source)));
  return uint32_t(_forward("kernel32.dll", name,
                           {_rpcValue4(flags), sourceArgument, _rpcValue4(id), _rpcValue4(language), _rpcBuffer(out),
                            _rpcValue4(size), _rpcBuffer(list)}));
}

}  // namespace

uint32_t ApiCoreMisc::FormatMessageA(uint32_t flags, const void* source, uint32_t id, uint32_t language, char* buffer,
                                     uint32_t size, void* arguments) {
  return _formatMessage("FormatMessageA", flags, source, id, language, buffer, size, arguments);
}

uint32_t ApiCoreMisc::FormatMessageW(uint32_t flags, const void* source, uint32_t id, uint32_t language,
                                     char16_t* buffer, uint32_t size, void* arguments) {
  return _formatMessage("FormatMessageW", flags, source, id, language, buffer, size, arguments);
}

int32_t ApiCoreMisc::LCMapStringA(uint32_t locale, uint32_t flags, const char* source, int32_t sourceLength,
                                  char* out, int32_t size) {
  // The source as its string with the terminator, or its given bytes.
  RpcBuffer text = sourceLength < 0 ? RpcBuffer(source)
                                    : RpcBuffer(const_cast<char*>(source), sourceLength, RpcBuffer::kIn);
  // With size 0 the call only asks for the needed length, so out is dropped even when the caller
  // passed a pointer.
  RpcBuffer mapped(size != 0 ? out : nullptr, size, RpcBuffer::kInOut);
  if (!text.valid() || !mapped.valid()) return 0;
  return int32_t(_forward("kernel32.dll", "LCMapStringA",
                          {_rpcValue4(locale), _rpcValue4(flags), _rpcBuffer(text),
                           _rpcValue4(uint32_t(sourceLength)), _rpcBuffer(mapped), _rpcValue4(uint32_t(size))}));
}

// Nothing is reserved; the requested count is echoed back as granted.
uint32_t ApiCoreMisc::SetHandleCount(uint32_t count) { return count; }

void ApiCoreMisc::Sleep(uint32_t milliseconds) { ApiCoreSynchV120::Sleep(milliseconds); }

// Local memory is the process heap's: a moveable block is handed out fixed,
// its address standing for its handle.
void* ApiCoreMisc::LocalAlloc(uint32_t flags, uint64_t bytes) {
  // The zero-init bit has another value in each API: 0x40 for local memory becomes 0x8 for the
  // heap. The other local flags are not passed on.
  constexpr uint32_t kZeroInit = 0x40;
  constexpr uint32_t kHeapZeroMemory = 0x8;
  return ApiCoreHeap::HeapAlloc(ApiCoreHeap::GetProcessHeap(), (flags & kZeroInit) != 0 ? kHeapZeroMemory : 0, bytes);
}

// Follows the Win32 convention: null means the block was freed, and the unchanged pointer means it
// was not. Null input counts as success without touching the heap.
void* ApiCoreMisc::LocalFree(void* memory) {
  if (memory == nullptr) return nullptr;
  return ApiCoreHeap::HeapFree(ApiCoreHeap::GetProcessHeap(), 0, memory) != 0 ? nullptr : memory;
}

void ApiCoreDebug::OutputDebugStringA(const char* text) {
  _RpcForward<String>::call("kernel32.dll", "OutputDebugStringA", text);
}

void ApiCoreDebug::OutputDebugStringW(const char16_t* text) {
  _RpcForward<WideString>::call("kernel32.dll", "OutputDebugStringW", text);
}

namespace {

// Clock 0, or the clock it stands for when it is a delegate.
ClockSource* _performanceClock() {
  ClockSvc* clocks = ClockSvc::instance();
  if (clocks == nullptr) return nullptr;
  // A delegate is followed one step only, to its base id. The result is null when there is no
  // clock service or either lookup finds nothing, so callers must check it.
  ClockSource* clock = clocks->getClock(0, false);
  if (clock != nullptr && (clock->flags & kClockDelegateFlag) != 0) {
    clock = clocks->getClock(clock->getBaseId(), false);
  }
  return clock;
}

}  // namespace

// Returns 0 only when there is no clock. A null count skips the write but still returns 1.
int32_t ApiCoreProfile::QueryPerformanceCounter(int64_t* count) {
  ClockSource* clock = _performanceClock();
  if (clock == nullptr) return 0;
  if (count != nullptr) *count = clock->read();
  return 1;
}

int32_t ApiCoreProfile::QueryPerformanceFrequency(int64_t* frequency) {
  // Picks its clock in the same way as QueryPerformanceCounter; ticks divided by this frequency
  // give seconds only if both come from the same clock.
  ClockSource* clock = _performanceClock();
  if (clock == nullptr) return 0;
  if (frequency != nullptr) *frequency = clock->getFrequency();
  return 1;
}

QXC_W32_REGISTER(ApiCoreDebug, QXC_W32_API_CORE_DEBUG)
QXC_W32_REGISTER(ApiCoreMisc, QXC_W32_API_CORE_MISC)
QXC_W32_REGISTER(ApiCoreProfile, QXC_W32_API_CORE_PROFILE)

}  // namespace QXC::W32
