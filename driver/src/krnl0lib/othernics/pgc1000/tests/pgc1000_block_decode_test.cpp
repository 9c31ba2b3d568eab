// The decode of a block the PGC1000 card completed: the stored first and
// last packets with the byte counts the card gave.
#include "krnl0lib/camera/gevplc2pgc1000packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// GVSP headers: status, block id (16), format, packet id (24); or with the
// extended-id flag: flags, format | 0x80, reserved, block id (64), packet id (32).
Bytes standard(uint16_t status, uint16_t block, uint8_t format, size_t payload) {
  // The status and block id go in high byte first, and the packet id stays 0.
  Bytes b = {uint8_t(status >> 8), uint8_t(status), uint8_t(block >> 8), uint8_t(block), format, 0, 0, 0};
  // Growing the vector keeps the 8 header bytes and fills just the payload.
  b.resize(8 + payload, 0xA5);
  return b;
}
Bytes extended(uint64_t block, uint8_t format, size_t payload) {
  Bytes b(20, 0);
  b[4] = uint8_t(0x80 | format);
  // Big-endian, from byte 8 on: block 0x100000002 puts 1 in b[11] and 2 in b[15].
  for (int i = 0; i < 8; ++i) b[size_t(8 + i)] = uint8_t(block >> (56 - 8 * i));
  b.resize(20 + payload, 0x5A);
  return b;
}

// Most rows start from a good leader and trailer pair and spoil one thing, so a failure points at
// a single check. The decode must refuse such a block without reading beyond what the lengths
// allow.
TEST(Pgc1000BlockDecode, LeaderAndTrailerAreCheckedBeforeTheyAreRead) {
  struct Case {
    const char* what;
    Bytes first, last;
    uint32_t firstLength, lastLength;  // 0: the packet's own
    bool probing;
    bool valid, test;
    // This and the two byte counts are compared just for rows that expect a valid block.
    uint64_t blockId;
    uint32_t leaderBytes, trailerBytes;
  } cases[] = {
      {"a whole block", standard(0, 7, 1, 36), standard(0, 7, 2, 8), 0, 0, false, true, false, 7, 36, 8},
      {"extended ids", extended(0x100000002ull, 1, 36), extended(0x100000002ull, 2, 8), 0, 0, false, true, false,
       0x100000002ull, 36, 8},
      {"first packet a payload packet", standard(0, 9, 3, 100), standard(0, 9, 2, 8), 0, 0, false, false, false, 9, 0,
       0},
      {"last packet not a trailer", standard(0, 9, 1, 36), standard(0, 9, 3, 100), 0, 0, false, false, false, 9, 0, 0},
      {"no trailer stored", standard(0, 9, 1, 36), Bytes(8, 0), 0, 1, false, false, false, 9, 0, 0},
      {"a status", standard(0x8001, 9, 1, 36), standard(0, 9, 2, 8), 0, 0, false, false, false, 0, 0, 0},
      {"a test packet while probing", standard(0, 0, 0, 100), Bytes(8, 0), 0, 0, true, false, true, 0, 0, 0},
      {"block id 0 outside probing", standard(0, 0, 1, 36), standard(0, 0, 2, 8), 0, 0, false, true, false, 0, 36, 8},
      {"a length past the buffer", standard(0, 7, 1, 36), standard(0, 7, 2, 8), 5000, 0, false, false, false, 0, 0, 0},
      {"an extended header cut short", extended(3, 1, 0), standard(0, 3, 2, 8), 12, 0, false, false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Full-size buffers, zero behind the packet. The decode keeps pointers into them, so they have
    // to outlive it.
    Bytes first(4096, 0), last(4096, 0);
    std::copy(c.first.begin(), c.first.end(), first.begin());
    std::copy(c.last.begin(), c.last.end(), last.begin());
    // A row's own length overrides the packet's size, as with 5000, which exceeds the 4096-byte
    // capacity.
    const uint32_t fl = c.firstLength != 0 ? c.firstLength : uint32_t(c.first.size());
    const uint32_t ll = c.lastLength != 0 ? c.lastLength : uint32_t(c.last.size());
    const GevPlc2Pgc1000Packet d(first.data(), fl, last.data(), ll, 4096, c.probing);
    EXPECT_EQ(d.valid, c.valid);
    EXPECT_EQ(d.testPacket, c.test);
    if (c.valid) {
      EXPECT_EQ(d.blockId, c.blockId);
      EXPECT_EQ(d.leaderPayloadLength, c.leaderBytes);
      EXPECT_EQ(d.trailerPayloadLength, c.trailerBytes);
      // The payload must start right behind the header: 44 - 36 = byte 8 for a standard packet, 56
      // - 36 = byte 20 for an extended one.
      EXPECT_EQ(d.leaderPayload[0], c.first[c.first.size() - c.leaderBytes]);
    }
  }
}

}  // namespace
}  // namespace QXC
