// The decode of one block that the PGC1000 card completed: its first packet
// (leader) and last packet (trailer) as the card stored them, each starting
// with its GVSP header. Lengths come from the card and are checked against
// the packet buffers before anything is read.
#pragma once

#include <cstdint>

namespace QXC {

struct GevPlc2Pgc1000Packet {
  // first/last: the stored packets and the byte counts the card gave;
  // capacity: the size of each packet buffer.
  GevPlc2Pgc1000Packet(const uint8_t* first, uint32_t firstLength, const uint8_t* last, uint32_t lastLength,
                       uint32_t capacity, bool probing);

  bool testPacket = false;
  bool valid = false;
  uint64_t blockId = 0;
  // The leader's and trailer's payloads (after their GVSP headers).
  const uint8_t* leaderPayload = nullptr;
  uint32_t leaderPayloadLength = 0;
  const uint8_t* trailerPayload = nullptr;
  uint32_t trailerPayloadLength = 0;
};

}  // namespace QXC
