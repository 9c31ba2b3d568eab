// The file-time conversions, native: the real-time kernel keeps local time
// equal to UTC.
#include "cpl/vsnprinter.h"
#include "w32/system/fileexports.h"

namespace QXC::W32 {

namespace {
constexpr uint64_t kTicksPerDay = 864000000000ull;
uint64_t _ticks(const FileTime& time) { return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime; }
}  // namespace

int32_t ApiCoreFile::CompareFileTime(const FileTime* first, const FileTime* second) {
  const uint64_t a = _ticks(*first);
  const uint64_t b = _ticks(*second);
  return a < b ? -1 : a > b ? 1 : 0;
}

int32_t ApiCoreFile::FileTimeToLocalFileTime(const FileTime* time, FileTime* local) {
  *local = *time;
  return 1;
}

int32_t ApiCoreFile::FileTimeToSystemTime(const FileTime* time, SystemTime* fields) {
  // Times from 0x8000000000000000 on are no file times.
  if (time->dwHighDateTime >= 0x80000000u) return 0;
  const uint64_t ticks = _ticks(*time);
  const _TimeFields parts = _timeToFields(int64_t(ticks));
  fields->wYear = uint16_t(parts.year);
  fields->wMonth = uint16_t(parts.month);
  fields->wDay = uint16_t(parts.day);
  fields->wHour = uint16_t(parts.hour);
  fields->wMinute = uint16_t(parts.minute);
  fields->wSecond = uint16_t(parts.second);
  fields->wMilliseconds = uint16_t(parts.millisecond);
  // Day 0, 1601-01-01, was a Monday.
  fields->wDayOfWeek = uint16_t((ticks / kTicksPerDay % 7 + 1) % 7);
  return 1;
}

}  // namespace QXC::W32
