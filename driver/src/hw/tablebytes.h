// Little-endian fields of firmware tables, read at any alignment.
#pragma once

#include <cstdint>
#include <cstring>

namespace QXC {

inline uint16_t u16At(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

inline uint32_t u32At(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline uint64_t u64At(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace QXC
