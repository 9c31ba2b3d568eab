// The 64-bit multicast hash of the Realtek controllers: bit (CRC-32 >> 26) of
// the filter for each address, the CRC taken over the address bytes least
// significant bit first, with no final inversion.
#pragma once

#include <cstdint>

namespace QXC {

// The most the controllers' drivers accept in one list.
constexpr int kRealtekMulticastLimit = 32;

uint32_t _realtekAddressCrc(const uint8_t* address);
// False when addresses is null or count is outside 0..32; words[0] goes to
// the filter's low register, words[1] to its high one.
bool _realtekMulticastHash(const uint8_t (*addresses)[6], int count, uint32_t words[2]);

}  // namespace QXC
