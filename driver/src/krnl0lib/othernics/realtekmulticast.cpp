/*
 * Folds a list of multicast addresses into a two-word filter, running a bitwise CRC over each
 * address and letting its top six bits choose the filter bit.
 */
#include "krnl0lib/othernics/realtekmulticast.h"

namespace QXC {

namespace {
constexpr uint32_t kPolynomial = 0x04C11DB7;
constexpr uint32_t kInitial = 0xFFFFFFFF;
constexpr int kIndexShift = 26;
}  // namespace

uint32_t _realtekAddressCrc(const uint8_t* address) {
  uint32_t crc = kInitial;
  for (int i = 0; i < 6; ++i) {
    uint8_t byte = address[i];
    for (int bit = 0; bit < 8; ++bit, byte >>= 1) {
      const bool feedback = ((crc >> 31) ^ (byte & 1)) != 0;
      crc <<= 1;
      if (feedback) crc ^= kPolynomial;
    }
  }
  return crc;
}

bool _realtekMulticastHash(const uint8_t (*addresses)[6], int count, uint32_t words[2]) {
  // A refused list leaves words untouched; an empty one clears both.
  if (addresses == nullptr || count < 0 || count > kRealtekMulticastLimit) return false;
  words[0] = words[1] = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t index = _realtekAddressCrc(addresses[i]) >> kIndexShift;
    // Index 37, for example, sets bit 5 of words[1]. Addresses with equal indexes share a bit.
    words[index >> 5] |= 1u << (index & 31);
  }
  return true;
}

}  // namespace QXC
