/*
 * Reads and writes single pixels of a bitmap in the DIB formats and converts between the stored
 * value and a COLORREF. A write through set goes from contains to valueOf to setRaw; a read goes
 * from raw to colourOf. describe has to come first, because the stride, masks and colour table it
 * sets steer the other methods, and bits must be set separately before a pixel is touched. Indexed
 * depths go through the colour table and nearestIndex, deeper ones through the channel masks.
 */
#include "win32/gdi_surface.h"

#include <cstring>

namespace win32::gdi {

namespace {

// A channel of value under mask, scaled to 8 bits, and back.
uint32_t _channel(uint32_t value, uint32_t mask) {
  // A zero mask has no lowest set bit to count and would make top a zero divisor.
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t top = mask >> shift;
  return ((value & mask) >> shift) * 255 / top;
}
uint32_t _toChannel(uint32_t eight, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctz(mask);
  const uint32_t top = mask >> shift;
  // Adding 127 rounds to nearest, so a 5-bit 16, read as 131, goes back to 16: (131 * 31 + 127) /
  // 255. Truncating would give 15.
  return (eight * top + 127) / 255 << shift;
}

}  // namespace

std::vector<Colour> defaultColours(int32_t bitCount) {
  switch (bitCount) {
    case 1:
      return {rgb(0, 0, 0), rgb(255, 255, 255)};
    case 4:
      // The 16 colours of the VGA palette.
      return {rgb(0, 0, 0),       rgb(128, 0, 0),   rgb(0, 128, 0),   rgb(128, 128, 0),
              rgb(0, 0, 128),     rgb(128, 0, 128), rgb(0, 128, 128), rgb(192, 192, 192),
              rgb(128, 128, 128), rgb(255, 0, 0),   rgb(0, 255, 0),   rgb(255, 255, 0),
              rgb(0, 0, 255),     rgb(255, 0, 255), rgb(0, 255, 255), rgb(255, 255, 255)};
    case 8: {
      // The VGA colours, then a 6x6x6 cube and grey steps.
      std::vector<Colour> table = defaultColours(4);
      // Colour (r, g, b) of the cube lands at index 16 + 36r + 6g + b.
      for (uint32_t r = 0; r < 6; ++r)
        for (uint32_t g = 0; g < 6; ++g)
          for (uint32_t b = 0; b < 6; ++b) table.push_back(rgb(r * 51, g * 51, b * 51));
      // 16 + 216 = 232 entries stand here, so the last 24 run from step 0 at index 232 to 255 at
      // index 255.
      while (table.size() < 256) {
        const uint32_t step = uint32_t(table.size() - 232) * 255 / 23;
        table.push_back(rgb(step, step, step));
      }
      return table;
    }
    default:
      return {};
  }
}

// Squared distance over the three channels. On a tie the lower index wins, and an empty table
// gives 0.
uint32_t nearestIndex(const std::vector<Colour>& table, Colour colour) {
  uint32_t best = 0;
  uint64_t bestDistance = UINT64_MAX;
  for (uint32_t i = 0; i < table.size(); ++i) {
    const int64_t dr = int64_t(redOf(table[i])) - redOf(colour);
    const int64_t dg = int64_t(greenOf(table[i])) - greenOf(colour);
    const int64_t db = int64_t(blueOf(table[i])) - blueOf(colour);
    const uint64_t distance = uint64_t(dr * dr + dg * dg + db * db);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

void Surface::describe(int32_t w, int32_t h, int32_t bpp, bool fromTop) {
  width = w;
  height = h;
  bitCount = bpp;
  topDown = fromTop;
  stride = strideOf(w, bpp);
  // Masks other than these must be assigned after describe, which overwrites them at 16, 24 and 32
  // bits.
  if (bpp == 16) {
    redMask = 0x7C00, greenMask = 0x03E0, blueMask = 0x001F;
  } else if (bpp == 24 || bpp == 32) {
    redMask = 0xFF0000, greenMask = 0x00FF00, blueMask = 0x0000FF;
  }
  if (bpp <= 8 && colours.empty()) colours = defaultColours(bpp);
}

uint32_t Surface::raw(int32_t x, int32_t y) const {
  const uint8_t* r = row(y);
  switch (bitCount) {
    case 1:
      // The leftmost pixel is the top bit: x = 10 reads byte 1, shifted right by 5.
      return r[x >> 3] >> (7 - (x & 7)) & 1;
    case 4:
      return (x & 1) != 0 ? r[x >> 1] & 0xF : r[x >> 1] >> 4;
    case 8:
      return r[x];
    case 16: {
      uint16_t v;
      std::memcpy(&v, r + 2 * x, 2);
      return v;
    }
    case 24:
      return uint32_t(r[3 * x]) | uint32_t(r[3 * x + 1]) << 8 | uint32_t(r[3 * x + 2]) << 16;
    case 32: {
      uint32_t v;
      std::memcpy(&v, r + 4 * x, 4);
      return v;
    }
    default:
      return 0;
  }
}

void Surface::setRaw(int32_t x, int32_t y, uint32_t value) {
  uint8_t* r = row(y);
  switch (bitCount) {
    case 1: {
      const uint8_t bit = uint8_t(0x80 >> (x & 7));
      // Clears and sets one bit only, so the seven neighbours in the byte survive.
      r[x >> 3] = uint8_t((r[x >> 3] & ~bit) | ((value & 1) != 0 ? bit : 0));
      return;
    }
    case 4:
      if ((x & 1) != 0) {
        r[x >> 1] = uint8_t((r[x >> 1] & 0xF0) | (value & 0xF));
      } else {
        r[x >> 1] = uint8_t((r[x >> 1] & 0x0F) | (value & 0xF) << 4);
      }
      return;
    case 8:
      r[x] = uint8_t(value);
      return;
    case 16: {
      const auto v = uint16_t(value);
      std::memcpy(r + 2 * x, &v, 2);
      return;
    }
    case 24:
      r[3 * x] = uint8_t(value), r[3 * x + 1] = uint8_t(value >> 8), r[3 * x + 2] = uint8_t(value >> 16);
      return;
    case 32:
      std::memcpy(r + 4 * x, &value, 4);
      return;
    default:
      return;
  }
}

void Surface::set(int32_t x, int32_t y, Colour colour) {
  if (contains(x, y)) setRaw(x, y, valueOf(colour));
}

Colour Surface::colourOf(uint32_t value) const {
  // An index past a short table reads as black.
  if (bitCount <= 8) return value < colours.size() ? colours[value] : 0;
  return rgb(_channel(value, redMask), _channel(value, greenMask), _channel(value, blueMask));
}

uint32_t Surface::valueOf(Colour colour) const {
  if (bitCount <= 8) return nearestIndex(colours, colour);
  return _toChannel(redOf(colour), redMask) | _toChannel(greenOf(colour), greenMask) |
         _toChannel(blueOf(colour), blueMask);
}

}  // namespace win32::gdi
