// The pixels of an application bitmap: a block of rows in one of the DIB
// formats (1, 4, 8, 16, 24 or 32 bits per pixel, bottom-up or top-down),
// with its colour table for the indexed formats. Colours are COLORREFs
// (0x00BBGGRR) outside, whatever the format stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace win32::gdi {

using Colour = uint32_t;  // COLORREF

inline Colour rgb(uint32_t r, uint32_t g, uint32_t b) { return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16; }
inline uint32_t redOf(Colour c) { return c & 0xFF; }
inline uint32_t greenOf(Colour c) { return c >> 8 & 0xFF; }
inline uint32_t blueOf(Colour c) { return c >> 16 & 0xFF; }
// An RGBQUAD as read from memory (blue, green, red, reserved) and back.
inline Colour fromQuad(uint32_t quad) { return rgb(quad >> 16, quad >> 8, quad); }
inline uint32_t toQuad(Colour c) { return blueOf(c) | greenOf(c) << 8 | redOf(c) << 16; }

struct Surface {
  int32_t width = 0;
  int32_t height = 0;  // rows, always positive
  int32_t bitCount = 0;
  bool topDown = false;
  int32_t stride = 0;  // bytes per row, a multiple of 4
  uint8_t* bits = nullptr;
  std::vector<Colour> colours;  // the colour table of the indexed formats
  // 16 and 32 bits: the channel masks (5-5-5 and 8-8-8 unless given).
  uint32_t redMask = 0, greenMask = 0, blueMask = 0;

  static int32_t strideOf(int32_t width, int32_t bitCount) { return ((bitCount * width + 31) >> 3) & ~3; }
  // Sets stride, the default masks and, for the indexed formats without a
  // table, the default colours.
  void describe(int32_t w, int32_t h, int32_t bpp, bool fromTop);
  bool contains(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  uint8_t* row(int32_t y) const { return bits + size_t(topDown ? y : height - 1 - y) * size_t(stride); }

  // The stored value at (x, y) (an index for the indexed formats) and the
  // colour it stands for; the points must lie inside.
  uint32_t raw(int32_t x, int32_t y) const;
  void setRaw(int32_t x, int32_t y, uint32_t value);
  Colour get(int32_t x, int32_t y) const { return colourOf(raw(x, y)); }
  // Stores the nearest colour the format has; a point outside is ignored.
  void set(int32_t x, int32_t y, Colour colour);

  Colour colourOf(uint32_t value) const;
  uint32_t valueOf(Colour colour) const;
};

// The colour table a DIB of bitCount bits has when none is given.
std::vector<Colour> defaultColours(int32_t bitCount);
// The index of the nearest colour of table.
uint32_t nearestIndex(const std::vector<Colour>& table, Colour colour);

}  // namespace win32::gdi
