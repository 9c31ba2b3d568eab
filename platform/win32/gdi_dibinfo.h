// A BITMAPINFO as the application's gdi32 reads it: the header, the colour
// masks and the colour table, checked against the formats this gdi32 draws
// (uncompressed 1, 4, 8, 16, 24 and 32 bits, bit fields for 16 and 32) and
// against the bytes that hold it.
#pragma once

#include "win32/gdi_surface.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32::gdi {

constexpr uint32_t kDibRgbColors = 0, kDibPalColors = 1;
constexpr uint32_t kBiRgb = 0, kBiBitfields = 3;
constexpr int32_t kLargestSide = 0x8000;

struct DibInfo {
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;  // rows, positive
  bool topDown = false;
  int32_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t coloursUsed = 0;   // entries of the table in the info
  size_t tableOffset = 0;     // where the table starts
  Surface format;             // width, height, format, masks and colours; no bits
};

// The info in the first size bytes at info. Colour-table entries are
// colours (usage DIB_RGB_COLORS) or 16-bit indices into palette
// (DIB_PAL_COLORS; PALETTEENTRY values as read from memory). False when
// the info is not one of the formats above or does not fit the bytes.
bool parseDibInfo(const uint8_t* info, size_t size, uint32_t usage, const std::vector<uint32_t>& palette,
                  DibInfo* out);

// The colour of a PALETTEENTRY as read from memory (red, green, blue, flags).
inline Colour fromPaletteEntry(uint32_t entry) { return entry & 0xFFFFFF; }

}  // namespace win32::gdi
