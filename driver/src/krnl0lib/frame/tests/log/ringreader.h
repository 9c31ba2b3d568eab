// A reader of the message ring written from its published layout alone: a
// 20-byte header {used, read offset, write offset, capacity, reserved} and
// u32-length-framed entries, a length of 0 sending the reader to offset 0.
// It shares no code with the writers and changes nothing in the ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace ringreader {

inline int32_t word(const uint8_t* at) {
  int32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

struct Ring {
  int32_t used, read, write, capacity;
  std::vector<std::vector<uint8_t>> entries;  // oldest first
  bool wellFormed = true;
};

inline Ring read(const void* block) {
  const auto* b = static_cast<const uint8_t*>(block);
  Ring ring{word(b), word(b + 4), word(b + 8), word(b + 12), {}, true};
  const uint8_t* data = b + 20;
  int32_t at = ring.read;
  int32_t left = ring.used;
  while (left > 0) {
    if (at < 0 || at + 4 > ring.capacity) {
      ring.wellFormed = false;
      break;
    }
    int32_t n = word(data + at);
    if (n == 0) {
      at = 0;
      n = word(data);
    }
    if (n <= 0 || at + 4 + n > ring.capacity || n + 4 > left) {
      ring.wellFormed = false;
      break;
    }
    ring.entries.emplace_back(data + at + 4, data + at + 4 + n);
    at += 4 + n;
    left -= 4 + n;
  }
  return ring;
}

// Little-endian building of expected bytes.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(uint16_t x) { return u8(uint8_t(x)).u8(uint8_t(x >> 8)); }
  Bytes& u32(uint32_t x) { return u16(uint16_t(x)).u16(uint16_t(x >> 16)); }
  Bytes& u64(uint64_t x) { return u32(uint32_t(x)).u32(uint32_t(x >> 32)); }
  Bytes& text(const char* s) {
    while (*s) u8(uint8_t(*s++));
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    v.insert(v.end(), c, c + n);
    return *this;
  }
};

}  // namespace ringreader
