// System information as the real-time kernel sees it: only the processors
// that real-time tasks may use, time and tick count from the driver's own
// clocks; the directories and the extended version query come from the
// application.
#include "cpl/exception.h"
#include "cpl/winversion.h"
#include "hw/clocks.h"
#include "hw/cpus.h"
#include "hw/debuglog.h"
#include "krnl0lib/realtime/clocksvc.h"
#include "w32/core/coreexports.h"
#include "w32/core/coresets.h"
#include "w32/core/libraryloader.h"
#include "w32/core/w32forward.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "core_sysinfo";
constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kMinimumApplicationAddress = 0x10000;
constexpr uint64_t kMaximumApplicationAddress = 0x7FFFFFFFFFF;
constexpr uint32_t kRelationAll = 0xFFFF;
constexpr uint32_t kRelationProcessorCore = 0;
constexpr uint32_t kRelationNumaNode = 1;
constexpr uint32_t kRelationProcessorPackage = 3;
// Size of each processor record: an 8-byte header (relation and size) and 40 bytes of data, with
// the group count at offset 30 and the mask at 32.
constexpr uint32_t kProcessorRecordSize = 48;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr int32_t kUtcClock = 12;
constexpr int32_t kIntervalCounterClock = 6;  // hardware clock 5
// Sizes of the basic and the extended version structure. The wide forms are 128 bytes larger
// because their 128-character service-pack text takes two bytes per character.
constexpr uint32_t kVersionInfoA = 148, kVersionInfoExA = 156;
constexpr uint32_t kVersionInfoW = 276, kVersionInfoExW = 284;
constexpr int64_t kTicksPerMillisecond = 10000;
// 86400 seconds of 10000000 ticks (100 ns) each.
constexpr int64_t kTicksPerDay = 864000000000;

// SYSTEM_INFO, 64-bit layout.
struct SystemInfo {
  uint16_t wProcessorArchitecture, wReserved;
  uint32_t dwPageSize;
  uint64_t lpMinimumApplicationAddress, lpMaximumApplicationAddress, dwActiveProcessorMask;
  uint32_t dwNumberOfProcessors, dwProcessorType, dwAllocationGranularity;
  uint16_t wProcessorLevel, wProcessorRevision;
};
// GetSystemInfo copies the structure out as raw bytes, so its layout has to match exactly: 8 bytes
// of small fields and two 8-byte addresses put the mask at 24, and the processor count follows at
// 32.
static_assert(sizeof(SystemInfo) == 48 && offsetof(SystemInfo, dwActiveProcessorMask) == 24 &&
              offsetof(SystemInfo, dwNumberOfProcessors) == 32);

// A half-open range: first is included, end is not. With first 6 and end 8 the mask is 0xC0, for
// processors 6 and 7.
struct RealTimeProcessors {
  int32_t first = 0;  // W
  int32_t end = 0;    // P
  uint64_t mask = 0;
};

// The real-time processors follow the Windows ones, so the range starts at windowsCount. Without a
// Cpus object the result is an empty range with mask 0.
RealTimeProcessors _realTimeProcessors() {
  RealTimeProcessors result;
  Cpus* cpus = Cpus::_current;
  if (cpus == nullptr) return result;
  result.first = cpus->windowsCount;
  // The mask has 64 bits, and shifting by 64 or more would be undefined, so processors from 64 on
  // are left out.
  result.end = cpus->cpuCount() < 64 ? cpus->cpuCount() : 64;
  for (int32_t i = result.first; i < result.end; ++i) result.mask |= 1ull << i;
  return result;
}

// UTC in 100-ns ticks since 1601. When the clock is missing the result is 0, which callers turn
// into 1601-01-01.
int64_t _utcNow() {
  ClockSvc* clocks = ClockSvc::instance();
  ClockSource* clock = clocks != nullptr ? clocks->getClock(kUtcClock, false) : nullptr;
  return clock != nullptr ? clock->read() : 0;
}

// Days since 1601-01-01 of a proleptic Gregorian date (month 1..12).
int64_t _daysFrom1601(int64_t year, int64_t month, int64_t day) {
  // Counted from 0000-03-01 so that the leap day ends the year.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too, so that yearOfEra stays within 0 to 399.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  // Months count from March, and (153 * m + 2) / 5 gives the days before month m. January is m =
  // 10: 1532 / 5 = 306.
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // A 400-year era has 146097 days. For 1601-01-01 the year becomes 1600, so era 4 gives 584388,
  // and with day 306 the sum is 584694: exactly k1601, which makes the result 0.
  const int64_t daysFrom0000 = era * 146097 + dayOfEra;
  constexpr int64_t k1601 = 584694;  // 1601-01-01 counted the same way
  return daysFrom0000 - k1601;
}

// The reverse of _daysFrom1601, writing the eight 16-bit fields of SYSTEMTIME. fileTime must not
// be negative, because / and % round toward zero. For 0 the steps give era 4, dayOfEra 306,
// yearOfEra 0 and mp 10, hence 1601-01-01.
void _toSystemTime(int64_t fileTime, uint16_t* st) {
  int64_t days = fileTime / kTicksPerDay;
  const int64_t rest = fileTime % kTicksPerDay;
  const int64_t dayOfWeek = (days + 1) % 7;  // 1601-01-01 was a Monday
  int64_t z = days + 584694;
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 gives 145999 / 365 = 399, where without it the year would be 400.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so one year is added back for
  // them.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  st[0] = uint16_t(year);
  st[1] = uint16_t(month);
  // The weekday comes before the day of the month in SYSTEMTIME, so the day is st[3], not st[2].
  st[2] = uint16_t(dayOfWeek);
  st[3] = uint16_t(day);
  st[4] = uint16_t(rest / 36000000000);
  st[5] = uint16_t(rest / 600000000 % 60);
  st[6] = uint16_t(rest / 10000000 % 60);
  st[7] = uint16_t(rest / 10000 % 1000);
}

// FILETIME is two 32-bit halves, the low one first, and is only 4-byte aligned; the value is
// therefore not stored as one 64-bit word.
void _storeFileTime(int64_t value, uint32_t* fileTime) {
  fileTime[0] = uint32_t(uint64_t(value));
  fileTime[1] = uint32_t(uint64_t(value) >> 32);
}

}  // namespace

// The mask keeps the real processor numbers, so its lowest bit need not be bit 0: for processors 6
// and 7 it is 0xC0 with a count of 2.
void ApiCoreSysinfoV110::GetSystemInfo(uint8_t* out) {
  const RealTimeProcessors processors = _realTimeProcessors();
  SystemInfo info{};
  info.dwPageSize = kPageSize;
  info.lpMinimumApplicationAddress = kMinimumApplicationAddress;
  info.lpMaximumApplicationAddress = kMaximumApplicationAddress;
  info.dwActiveProcessorMask = processors.mask;
  info.dwNumberOfProcessors = uint32_t(processors.end - processors.first);
  std::memcpy(out, &info, sizeof info);
}

int32_t ApiCoreSysinfoV110::GetLogicalProcessorInformationEx(uint32_t relationship, uint8_t* buffer,
                                                             uint32_t* length) {
  if (relationship != kRelationAll) {
    _logWarning("W32::ApiCoreSysinfo::GetLogicalProcessorInformationEx; unsupported relation, returning FALSE");
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  const RealTimeProcessors processors = _realTimeProcessors();
  // One record for the package, one for the NUMA node and one per processor: two processors need 4
  // * 48 = 192 bytes.
  const uint32_t needed = uint32_t(processors.end - processors.first + 2) * kProcessorRecordSize;
  // This also serves the usual size query: a call with a missing or short buffer stores the needed
  // size and fails with error 122, and the caller repeats it with enough room.
  if (length == nullptr || *length < needed || buffer == nullptr) {
    if (length != nullptr) *length = needed;
    _setLastError(kErrorInsufficientBuffer);
    return 0;
  }
  // The record helper writes only a few fields; all others, such as the node number, rely on being
  // zero.
  std::memset(buffer, 0, needed);
  auto record = [&](uint32_t index, uint32_t relation, uint64_t mask, bool groupCount) {
    uint8_t* r = buffer + index * kProcessorRecordSize;
    std::memcpy(r, &relation, 4);
    std::memcpy(r + 4, &kProcessorRecordSize, 4);
    if (groupCount) {
      const uint16_t one = 1;
      std::memcpy(r + 30, &one, 2);
    }
    std::memcpy(r + 32, &mask, 8);
  };
  record(0, kRelationProcessorPackage, processors.mask, true);
  record(1, kRelationNumaNode, processors.mask, false);
  for (int32_t i = processors.first; i < processors.end; ++i) {
    record(uint32_t(i - processors.first + 2), kRelationProcessorCore, 1ull << i, true);
  }
  *length = needed;
  _setLastError(0);
  return 1;
}

void ApiCoreSysinfoV110::GetSystemTime(uint16_t* systemTime) { _toSystemTime(_utcNow(), systemTime); }

// Local time is UTC here.
void ApiCoreSysinfoV110::GetLocalTime(uint16_t* systemTime) { GetSystemTime(systemTime); }

void ApiCoreSysinfoV110::GetSystemTimeAsFileTime(uint32_t* fileTime) { _storeFileTime(_utcNow(), fileTime); }

void ApiCoreSysinfoV120::GetSystemTimePreciseAsFileTime(uint32_t* fileTime) { GetSystemTimeAsFileTime(fileTime); }

// The weekday in st[2] is not read. 1970-01-01 00:00 is 134774 days after 1601-01-01, which gives
// 116444736000000000.
int32_t ApiCoreSysinfoV110::SystemTimeToFileTime(const uint16_t* st, uint32_t* fileTime) {
  const int64_t days = _daysFrom1601(st[0], st[1], st[3]);
  const int64_t value = days * kTicksPerDay + int64_t(st[4]) * 36000000000 + int64_t(st[5]) * 600000000 +
                        int64_t(st[6]) * 10000000 + int64_t(st[7]) * kTicksPerMillisecond;
  _storeFileTime(value, fileTime);
  return 1;
}

// Local time equals UTC here, so the 16 bytes are copied and the time zone is ignored. memmove
// allows in and out to be the same structure.
int32_t ApiCoreSysinfoV110::SystemTimeToTzSpecificLocalTime(const void*, const uint16_t* in, uint16_t* out) {
  std::memmove(out, in, 16);
  return 1;
}

// Reads the interval counter's hardware clock directly and scales it to milliseconds. A missing
// clock throws instead of returning a count.
uint64_t ApiCoreSysinfoV110::GetTickCount64() {
  ClockSvc* clocks = ClockSvc::instance();
  auto* entry = clocks != nullptr ? static_cast<ClockHardwareEntry*>(clocks->getClock(kIntervalCounterClock, false))
                                  : nullptr;
  if (entry == nullptr || entry->clock == nullptr) {
    SourcePosition position(kSource, 233);
    XException error("Internal counter clock unavailable");
    _throwException(position, error);
  }
  HardwareClock* clock = entry->clock;
  return uint64_t(clock->ticksToUnits(clock->readExtended(), 1000));
}

// Keeps the low 32 bits, so the count starts again at 0 after about 49.7 days.
uint32_t ApiCoreSysinfoV110::GetTickCount() { return uint32_t(GetTickCount64()); }

// Packs the major version into the low byte, the minor into the next and the build into the upper
// half: 10.0 build 19045 gives 0x4A65000A.
uint32_t ApiCoreSysinfoV110::GetVersion() {
  const WindowsVersion& version = _getWindowsVersion();
  return (version.major & 0xFF) | (version.minor & 0xFF) << 8 | (version.build & 0xFFFF) << 16;
}

// The structure's first field is its size, as set by the caller. Only the exact extended size is
// forwarded as such; every other value counts as the basic 148 bytes.
int32_t ApiCoreSysinfoV110::GetVersionExA(uint8_t* info) {
  uint32_t size = 0;
  std::memcpy(&size, info, 4);
  return int32_t(_RpcForward<VersionInfo>::call("kernel32.dll", "GetVersionExA", info,
                                                int32_t(size == kVersionInfoExA ? kVersionInfoExA : kVersionInfoA)));
}

int32_t ApiCoreSysinfoV110::GetVersionExW(uint8_t* info) {
  uint32_t size = 0;
  std::memcpy(&size, info, 4);
  return int32_t(_RpcForward<VersionInfo>::call("kernel32.dll", "GetVersionExW", info,
                                                int32_t(size == kVersionInfoExW ? kVersionInfoExW : kVersionInfoW)));
}

uint32_t ApiCoreSysinfoV110::GetSystemDirectoryA(char* buffer, uint32_t size) {
  return uint32_t(_RpcForward<Ptr_U32>::call("kernel32.dll", "GetSystemDirectoryA", buffer, int32_t(size), size));
}
// The buffer length is given in bytes but the API's own argument in characters: for size 260 these
// are 520 and 260. In the A form both are the same number.
uint32_t ApiCoreSysinfoV110::GetSystemDirectoryW(char16_t* buffer, uint32_t size) {
  return uint32_t(
      _RpcForward<Ptr_U32>::call("kernel32.dll", "GetSystemDirectoryW", buffer, int32_t(size * 2), size));
}
uint32_t ApiCoreSysinfoV110::GetWindowsDirectoryA(char* buffer, uint32_t size) {
  return uint32_t(_RpcForward<Ptr_U32>::call("kernel32.dll", "GetWindowsDirectoryA", buffer, int32_t(size), size));
}
uint32_t ApiCoreSysinfoV110::GetWindowsDirectoryW(char16_t* buffer, uint32_t size) {
  return uint32_t(
      _RpcForward<Ptr_U32>::call("kernel32.dll", "GetWindowsDirectoryW", buffer, int32_t(size * 2), size));
}

QXC_W32_REGISTER(ApiCoreSysinfoV110, QXC_W32_API_CORE_SYSINFO_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreSysinfoV120, ApiCoreSysinfoV110, QXC_W32_API_CORE_SYSINFO_V120)
QXC_W32_REGISTER_DERIVED(ApiCoreSysinfoV121, ApiCoreSysinfoV120, QXC_W32_API_CORE_SYSINFO_V121)

}  // namespace QXC::W32
