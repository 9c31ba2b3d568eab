// Raster operations as truth tables: a ROP2 code less one holds the result
// bit for each (pen, destination) pair, a ROP3 code's index byte the result
// for each (pattern, source, destination) triple.
#include "win32/gdi32.h"

namespace win32::gdi32 {

namespace {
constexpr uint32_t kColourBits = 0xFFFFFF;
}  // namespace

uint32_t applyRop2(int32_t rop2, uint32_t pen, uint32_t destination) {
  const uint32_t table = uint32_t(rop2 - 1) & 0xF;
  uint32_t result = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if ((table >> i & 1) == 0) continue;
    result |= ((i & 2) != 0 ? pen : ~pen) & ((i & 1) != 0 ? destination : ~destination);
  }
  return result & kColourBits;
}

uint32_t applyRop3(uint32_t rop, uint32_t pattern, uint32_t source, uint32_t destination) {
  const uint32_t table = rop >> 16 & 0xFF;
  uint32_t result = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    if ((table >> i & 1) == 0) continue;
    result |= ((i & 4) != 0 ? pattern : ~pattern) & ((i & 2) != 0 ? source : ~source) &
              ((i & 1) != 0 ? destination : ~destination);
  }
  return result & kColourBits;
}

}  // namespace win32::gdi32
