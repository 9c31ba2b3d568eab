/*
 * Turns the raw bytes of a BITMAPINFO into a checked DibInfo. The header fields are read and
 * range-checked first, then come the bit-field masks and the colour table, with a running offset
 * compared with size before either is read. The result is built in a local and copied out at the
 * end, so a failed parse leaves the caller's structure untouched.
 */
#include "win32/gdi_dibinfo.h"

#include <cstring>

namespace win32::gdi {

namespace {

constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kLargestHeader = 124;

template <typename T>
T _at(const uint8_t* p, size_t offset) {
  // Copying bytes allows fields at unaligned addresses.
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

bool parseDibInfo(const uint8_t* info, size_t size, uint32_t usage, const std::vector<uint32_t>& palette,
                  DibInfo* out) {
  if (info == nullptr || size < kInfoHeaderSize) return false;
  DibInfo d;
  d.headerSize = _at<uint32_t>(info, 0);
  const int32_t width = _at<int32_t>(info, 4);
  const int32_t height = _at<int32_t>(info, 8);
  d.bitCount = _at<uint16_t>(info, 14);
  d.compression = _at<uint32_t>(info, 16);
  d.coloursUsed = _at<uint32_t>(info, 32);
  if (d.headerSize < kInfoHeaderSize || d.headerSize > kLargestHeader || d.headerSize > size) return false;
  // Both signs are bounded here, so negating a top-down height below cannot overflow.
  if (width <= 0 || width > kLargestSide || height == 0 || height < -kLargestSide || height > kLargestSide) return false;
  if (usage != kDibRgbColors && usage != kDibPalColors) return false;
  switch (d.bitCount) {
    case 1:
    case 4:
    case 8:
      if (d.compression != kBiRgb || d.coloursUsed > (1u << d.bitCount)) return false;
      if (d.bitCount == 1) d.coloursUsed = 2;  // as the size rule counts it
      // Zero stands for a full table: 16 entries at 4 bits, 256 at 8.
      if (d.coloursUsed == 0) d.coloursUsed = 1u << d.bitCount;
      break;
    case 16:
    case 32:
      if (d.compression != kBiRgb && d.compression != kBiBitfields) return false;
      if (d.coloursUsed > 256) return false;
      break;
    case 24:
      if (d.compression != kBiRgb || d.coloursUsed > 256) return false;
      break;
    default:
      return false;
  }
  d.width = width;
  d.height = height < 0 ? -height : height;
  d.topDown = height < 0;
  d.format.describe(d.width, d.height, d.bitCount, d.topDown);
  size_t at = d.headerSize;
  if (d.compression == kBiBitfields) {
    if (size < at + 12) return false;
    d.format.redMask = _at<uint32_t>(info, at);
    d.format.greenMask = _at<uint32_t>(info, at + 4);
    d.format.blueMask = _at<uint32_t>(info, at + 8);
    // After a 40-byte header the table then starts at 52.
    at += 12;
  }
  d.tableOffset = at;
  if (d.bitCount <= 8) {
    const size_t entry = usage == kDibPalColors ? 2 : 4;
    // Sixteen entries need 64 bytes as colours but 32 as palette indices.
    if (size < at + entry * d.coloursUsed) return false;
    d.format.colours.clear();
    for (uint32_t i = 0; i < d.coloursUsed; ++i) {
      if (usage == kDibPalColors) {
        const uint16_t index = _at<uint16_t>(info, at + 2 * i);
        // An index past the end of the palette becomes black instead of failing the parse.
        d.format.colours.push_back(index < palette.size() ? fromPaletteEntry(palette[index]) : 0);
      } else {
        d.format.colours.push_back(fromQuad(_at<uint32_t>(info, at + 4 * i)));
      }
    }
  }
  *out = d;
  return true;
}

}  // namespace win32::gdi
