// The application's gdi32: the one font it has, a fixed 8 x 16 raster font
// named "Fixedsys", as a font enumeration reports it.
#include "win32/device_io.h"
#include "win32/gdi32_functions.h"

#include <cstring>

namespace win32::gdi32 {

using namespace gdi;

namespace {

constexpr char kFaceName[] = "Fixedsys";
constexpr uint8_t kDefaultCharset = 1, kAnsiCharset = 0;
constexpr uint32_t kRasterFontType = 1;
constexpr int32_t kCellWidth = 8, kCellHeight = 16;

// ENUMLOGFONTEXDV and ENUMTEXTMETRIC of either width: the face name at 28,
// the full name after the LOGFONT, no design axes; the metrics' heights
// and widths first.
struct FontLayout {
  size_t logfont, record, metrics, unit;
};
constexpr FontLayout kNarrow{60, 260, 104, 1};
constexpr FontLayout kWide{92, 420, 112, 2};

void _putName(uint8_t* at, const char* name, size_t unit) {
  for (size_t i = 0; name[i] != 0; ++i) at[i * unit] = uint8_t(name[i]);
}

using Callback = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

int32_t _enumerate(Handle hdc, const void* logfont, const void* callback, int64_t lParam, const FontLayout& layout) {
  std::lock_guard guard(lock());
  if (dcOf(hdc) == nullptr) return 0;
  if (logfont == nullptr || callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* asked = static_cast<const uint8_t*>(logfont);
  const uint8_t charset = asked[23];
  // An empty face name or ours, in the default or the ANSI character set.
  bool named = asked[28] == 0;
  if (!named) {
    named = true;
    for (size_t i = 0; i <= sizeof kFaceName - 1 && named; ++i) {
      const uint8_t c = asked[28 + i * layout.unit];
      named = (i == sizeof kFaceName - 1 ? c == 0 : (c | 0x20) == (uint8_t(kFaceName[i]) | 0x20)) &&
              (layout.unit == 1 || asked[28 + i * layout.unit + 1] == 0);
    }
  }
  if (!named || (charset != kDefaultCharset && charset != kAnsiCharset)) return 1;
  uint8_t record[420] = {}, metrics[112] = {};
  const int32_t height = kCellHeight, width = kCellWidth;
  std::memcpy(record, &height, 4);
  std::memcpy(record + 4, &width, 4);
  record[23] = kAnsiCharset;
  _putName(record + 28, kFaceName, layout.unit);
  _putName(record + layout.logfont, kFaceName, layout.unit);
  std::memcpy(metrics, &height, 4);
  std::memcpy(metrics + 20, &width, 4);
  std::memcpy(metrics + 24, &width, 4);
  // The callback may call back into this gdi32: the lock is not held then.
  lock().unlock();
  const uint64_t result = reinterpret_cast<Callback>(const_cast<void*>(callback))(
      uint64_t(uintptr_t(record)), uint64_t(uintptr_t(metrics)), kRasterFontType, uint64_t(lParam), 0, 0);
  lock().lock();
  static_assert(sizeof record >= kWide.record && sizeof metrics >= kWide.metrics);
  return int32_t(result);
}

}  // namespace

int32_t EnumFontFamiliesExA(Handle hdc, const void* logfont, const void* callback, int64_t lParam, uint32_t flags) {
  logCall("EnumFontFamiliesExA", {hdc, uint64_t(uintptr_t(logfont)), uint64_t(uintptr_t(callback)),
                                  uint64_t(lParam), flags});
  return _enumerate(hdc, logfont, callback, lParam, kNarrow);
}

int32_t EnumFontFamiliesExW(Handle hdc, const void* logfont, const void* callback, int64_t lParam, uint32_t flags) {
  logCall("EnumFontFamiliesExW", {hdc, uint64_t(uintptr_t(logfont)), uint64_t(uintptr_t(callback)),
                                  uint64_t(lParam), flags});
  return _enumerate(hdc, logfont, callback, lParam, kWide);
}

}  // namespace win32::gdi32
