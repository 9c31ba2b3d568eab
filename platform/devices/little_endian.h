// Little-endian fields of descriptors, commands and queue contexts in guest
// memory, as the controllers lay them out.
#pragma once

#include <cstdint>

namespace devices {

inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load32(const uint8_t* p) { return uint32_t(load16(p)) | uint32_t(load16(p + 2)) << 16; }
inline uint64_t load64(const uint8_t* p) { return uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32; }
inline void store16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void store32(uint8_t* p, uint32_t v) { store16(p, uint16_t(v)), store16(p + 2, uint16_t(v >> 16)); }
inline void store64(uint8_t* p, uint64_t v) { store32(p, uint32_t(v)), store32(p + 4, uint32_t(v >> 32)); }

// Bits low .. low + width - 1 of a little-endian bit string (width up to 64),
// as queue contexts pack their fields.
inline uint64_t bitField(const uint8_t* p, uint32_t low, uint32_t width) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < width; ++i) {
    const uint32_t b = low + i;
    v |= uint64_t((p[b / 8] >> (b % 8)) & 1) << i;
  }
  return v;
}

}  // namespace devices
