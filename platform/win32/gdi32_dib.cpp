// The application's gdi32: bitmaps, DIB sections and DIB transfer. Every
// size, stride and rectangle is checked against the bitmap before a pixel
// is touched.
#include "nt/mm.h"
#include "win32/device_io.h"
#include "win32/gdi32_functions.h"
#include "win32/gdi_dibinfo.h"

#include <cstring>
#include <limits>

namespace win32::gdi32 {

using namespace gdi;

namespace {

constexpr int32_t kBitmapSize = 32;      // BITMAP
constexpr int32_t kDibSectionSize = 104;  // DIBSECTION
constexpr int32_t kInfoHeaderSize = 40;
// Any info the driver's size rule lets through fits this many bytes.
constexpr size_t kLargestInfo = 124 + 12 + 4 * 256;

void _fail(DWORD error) { SetLastError(error); }

// The palette of the DC's selection, for DIB_PAL_COLORS tables.
std::vector<uint32_t> _paletteOf(Object* dc) {
  Object* palette = dc != nullptr ? find(dc->dc.palette, kObjPalette) : nullptr;
  return palette != nullptr ? palette->paletteEntries : std::vector<uint32_t>{};
}

// Bits on pages of their own, which the driver may share with the kernel
// without exposing anything else of the application.
uint8_t* _sectionPages(size_t bytes) {
  PVOID base = nullptr;
  SIZE_T size = bytes;
  if (ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != 0)
    return nullptr;
  return static_cast<uint8_t*>(base);
}

void _put32(uint8_t* p, size_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }

int32_t _getObject(Handle object, int32_t size, void* buffer, int32_t logfontSize) {
  std::lock_guard guard(lock());
  Object* o = find(object);
  if (o == nullptr) {
    _fail(ERROR_INVALID_HANDLE);
    return 0;
  }
  uint8_t record[kDibSectionSize] = {};
  int32_t length = 0;
  switch (o->type) {
    case kObjBitmap: {
      const Surface& s = o->surface;
      _put32(record, 4, uint32_t(s.width));
      _put32(record, 8, uint32_t(s.height));
      // A device bitmap's rows are padded to 16 bits, a DIB section's to 32.
      _put32(record, 12, o->dibSection ? uint32_t(s.stride) : uint32_t(((s.width * s.bitCount + 15) >> 4) << 1));
      const uint16_t planesAndBits[2] = {1, uint16_t(s.bitCount)};
      std::memcpy(record + 16, planesAndBits, 4);
      const uint64_t bits = o->dibSection ? uint64_t(uintptr_t(s.bits)) : 0;
      std::memcpy(record + 24, &bits, 8);
      length = kBitmapSize;
      if (o->dibSection && (buffer == nullptr || size >= kDibSectionSize)) {
        std::memcpy(record + kBitmapSize, o->dibHeader.data(), kInfoHeaderSize);
        _put32(record, 72, s.redMask), _put32(record, 76, s.greenMask), _put32(record, 80, s.blueMask);
        length = kDibSectionSize;
      }
      break;
    }
    case kObjPen:
      _put32(record, 0, o->penStyle), _put32(record, 4, uint32_t(o->penWidth)), _put32(record, 12, o->penColour);
      length = 16;
      break;
    case kObjBrush:
      _put32(record, 0, o->brushStyle), _put32(record, 4, o->brushColour);
      length = 16;
      break;
    case kObjPalette: {
      const auto count = uint16_t(o->paletteEntries.size());
      std::memcpy(record, &count, 2);
      length = 2;
      break;
    }
    case kObjFont:
      if (o->logfont.empty()) o->logfont.assign(size_t(logfontSize), 0);
      length = int32_t(o->logfont.size()) < logfontSize ? int32_t(o->logfont.size()) : logfontSize;
      if (buffer == nullptr) return logfontSize;
      if (size < length) length = size;
      std::memcpy(buffer, o->logfont.data(), size_t(length > 0 ? length : 0));
      return length;
    default:
      _fail(ERROR_INVALID_PARAMETER);
      return 0;
  }
  if (buffer == nullptr) return length;
  if (size < length) {
    if (o->type != kObjBitmap || size < kBitmapSize) {
      _fail(ERROR_INVALID_PARAMETER);
      return 0;
    }
    length = kBitmapSize;
  }
  std::memcpy(buffer, record, size_t(length));
  return length;
}

// The DIB's colours for a GetDIBits answer of bitCount bits: the bitmap's
// own table when it has one of that size, else the default one.
std::vector<Colour> _answerColours(const Surface& source, int32_t bitCount) {
  if (source.bitCount == bitCount && !source.colours.empty()) return source.colours;
  return defaultColours(bitCount);
}

}  // namespace

Handle CreateCompatibleBitmap(Handle hdc, int32_t width, int32_t height) {
  std::lock_guard guard(lock());
  logCall("CreateCompatibleBitmap", {hdc, uint64_t(width), uint64_t(height)});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) {
    _fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const Surface* selected = surfaceOf(dc);
  auto o = std::make_unique<Object>();
  o->type = kObjBitmap;
  // Of the format the DC draws in: a new memory DC's is monochrome.
  if (selected != nullptr && selected->bitCount <= 8) o->surface.colours = selected->colours;
  o->surface.describe(width, height, selected != nullptr ? selected->bitCount : 32, true);
  o->ownBits.assign(size_t(o->surface.stride) * size_t(height), 0);
  o->surface.bits = o->ownBits.data();
  return add(std::move(o));
}

Handle CreateDIBSection(Handle hdc, const void* info, uint32_t usage, void** bits, Handle section, uint32_t offset) {
  std::lock_guard guard(lock());
  logCall("CreateDIBSection", {hdc, uint64_t(uintptr_t(info)), usage, uint64_t(uintptr_t(bits)), section, offset});
  Object* dc = hdc != 0 ? dcOf(hdc) : nullptr;
  if (hdc != 0 && dc == nullptr) return 0;
  DibInfo d;
  if (section != 0 || !parseDibInfo(static_cast<const uint8_t*>(info), kLargestInfo, usage, _paletteOf(dc), &d)) {
    _fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto o = std::make_unique<Object>();
  o->type = kObjBitmap;
  o->dibSection = true;
  o->surface = d.format;
  const size_t bytes = size_t(o->surface.stride) * size_t(o->surface.height);
  o->surface.bits = _sectionPages(bytes);
  if (o->surface.bits == nullptr) {
    _fail(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::memset(o->surface.bits, 0, bytes);  // a new section is black
  o->dibHeader.assign(static_cast<const uint8_t*>(info), static_cast<const uint8_t*>(info) + kInfoHeaderSize);
  _put32(o->dibHeader.data(), 20, uint32_t(bytes));  // biSizeImage
  // Forwarded out-arguments may be aligned to 4 bytes only.
  if (bits != nullptr) std::memcpy(bits, &o->surface.bits, sizeof o->surface.bits);
  return add(std::move(o));
}

int32_t GetObjectA(Handle object, int32_t size, void* buffer) {
  logCall("GetObjectA", {object, uint64_t(size), uint64_t(uintptr_t(buffer))});
  return _getObject(object, size, buffer, 60);
}

int32_t GetObjectW(Handle object, int32_t size, void* buffer) {
  logCall("GetObjectW", {object, uint64_t(size), uint64_t(uintptr_t(buffer))});
  return _getObject(object, size, buffer, 92);
}

BOOL GetBitmapDimensionEx(Handle bitmap, void* size) {
  std::lock_guard guard(lock());
  logCall("GetBitmapDimensionEx", {bitmap, uint64_t(uintptr_t(size))});
  if (find(bitmap, kObjBitmap) == nullptr) {
    _fail(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // No dimension was ever set (SetBitmapDimensionEx is not here).
  if (size != nullptr) std::memset(size, 0, 8);
  return TRUE;
}

int32_t GetDIBits(Handle hdc, Handle bitmap, uint32_t start, uint32_t lines, void* bits, void* info,
                  uint32_t usage) {
  std::lock_guard guard(lock());
  logCall("GetDIBits", {hdc, bitmap, start, lines, uint64_t(uintptr_t(bits)), uint64_t(uintptr_t(info)), usage});
  Object* dc = dcOf(hdc);
  Object* o = find(bitmap, kObjBitmap);
  if (dc == nullptr || o == nullptr || info == nullptr) {
    _fail(o == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto* header = static_cast<uint8_t*>(info);
  const Surface& source = o->surface;
  uint16_t bitCount;
  std::memcpy(&bitCount, header + 14, 2);
  if (bits == nullptr && bitCount == 0) {
    // The query form: the bitmap's own format.
    uint32_t size;
    std::memcpy(&size, header, 4);
    if (size < uint32_t(kInfoHeaderSize)) {
      _fail(ERROR_INVALID_PARAMETER);
      return 0;
    }
    _put32(header, 4, uint32_t(source.width));
    _put32(header, 8, uint32_t(source.height));
    const uint16_t planesAndBits[2] = {1, uint16_t(source.bitCount)};
    std::memcpy(header + 12, planesAndBits, 4);
    _put32(header, 16, kBiRgb);
    _put32(header, 20, uint32_t(Surface::strideOf(source.width, source.bitCount) * source.height));
    _put32(header, 32, 0);
    _put32(header, 36, 0);
    return 1;
  }
  DibInfo d;
  if (!parseDibInfo(header, kLargestInfo, usage, _paletteOf(dc), &d)) {
    _fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (bits == nullptr) {
    _put32(header, 20, uint32_t(d.format.stride * d.height));
    return 1;
  }
  // The answer's format, with its colours written after the header.
  Surface target = d.format;
  if (d.bitCount <= 8) {
    target.colours = _answerColours(source, d.bitCount);
    target.colours.resize(d.coloursUsed);
    for (uint32_t i = 0; i < d.coloursUsed; ++i) {
      if (usage == kDibPalColors) {
        const auto index = uint16_t(i);
        std::memcpy(header + d.tableOffset + 2 * i, &index, 2);
      } else {
        _put32(header, d.tableOffset + 4 * i, toQuad(target.colours[i]));
      }
    }
  }
  // The scans of the call only: lines rows from start, in the DIB's order.
  if (start >= uint32_t(d.height)) return 0;
  const uint32_t count = lines < uint32_t(d.height) - start ? lines : uint32_t(d.height) - start;
  target.bits = static_cast<uint8_t*>(bits);
  int32_t copied = 0;
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t scan = start + n;
    const int32_t y = d.topDown ? int32_t(scan) : d.height - 1 - int32_t(scan);  // row from the top
    if (y >= source.height) continue;
    // The rows of the block hold only the call's scans, the first at its start.
    uint8_t* row = static_cast<uint8_t*>(bits) + size_t(n) * size_t(target.stride);
    Surface line = target;
    line.height = 1;
    line.topDown = true;
    line.bits = row;
    for (int32_t x = 0; x < target.width; ++x) {
      line.set(x, 0, x < source.width ? source.get(x, y) : 0);
    }
    ++copied;
  }
  return copied;
}

int32_t SetDIBitsToDevice(Handle hdc, int32_t xDest, int32_t yDest, uint32_t w, uint32_t h, int32_t xSrc,
                          int32_t ySrc, uint32_t startScan, uint32_t lines, const void* bits, const void* info,
                          uint32_t usage) {
  std::lock_guard guard(lock());
  logCall("SetDIBitsToDevice", {hdc, uint64_t(xDest), uint64_t(yDest), w, h, uint64_t(xSrc), uint64_t(ySrc), startScan,
                                lines, uint64_t(uintptr_t(bits)), uint64_t(uintptr_t(info)), usage});
  Object* dc = dcOf(hdc);
  if (dc == nullptr) return 0;
  DibInfo d;
  if (bits == nullptr || !parseDibInfo(static_cast<const uint8_t*>(info), kLargestInfo, usage, _paletteOf(dc), &d)) {
    _fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Surface* target = surfaceOf(dc);
  if (target == nullptr) return 0;
  // The block holds lines scans, the first being startScan; scans count
  // from the bottom of a bottom-up DIB, from the top of a top-down one.
  const int64_t available = lines < uint32_t(d.height) ? lines : uint32_t(d.height);
  Surface rows = d.format;
  rows.height = 1;
  rows.topDown = true;
  const int64_t width = w < uint32_t(kLargestSide) ? int64_t(w) : kLargestSide;
  const int64_t height = h < uint32_t(kLargestSide) ? int64_t(h) : kLargestSide;
  for (int64_t j = 0; j < height; ++j) {
    // (xSrc, ySrc) is the source's lower-left corner in a bottom-up DIB.
    const int64_t scan = d.topDown ? int64_t(ySrc) + j : int64_t(ySrc) + height - 1 - j;
    const int64_t index = scan - int64_t(startScan);
    if (index < 0 || index >= available) continue;
    rows.bits = const_cast<uint8_t*>(static_cast<const uint8_t*>(bits)) + size_t(index) * size_t(d.format.stride);
    for (int64_t i = 0; i < width; ++i) {
      const int64_t sx = int64_t(xSrc) + i;
      const int64_t dx = int64_t(xDest) + i, dy = int64_t(yDest) + j;
      if (sx < 0 || sx >= d.width || dx < 0 || dy < 0 || dx >= target->width || dy >= target->height) continue;
      target->set(int32_t(dx), int32_t(dy), rows.get(int32_t(sx), 0));
    }
  }
  return int32_t(available);
}

}  // namespace win32::gdi32
