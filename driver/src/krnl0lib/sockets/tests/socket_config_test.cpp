// The socket configuration record: its local address stands at offset 19 as
// an address kind and 16 address bytes, whatever path filled it, and comes out
// whole after the record was copied to an odd address (as a socket keeps it).
#include "krnl0lib/sockets/krnlipsocket.h"
#include "krnl0lib/sockets/krnlsocket.h"
#include "qxsocket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

namespace QXC {
namespace {

constexpr size_t kLocalAddressOffset = 19;
constexpr size_t kLocalAddressBytes = 20;

#pragma pack(push, 1)
// One byte ahead of the record, so that its address field is not even
// 2-aligned however the holder lies.
struct OddHolder {
  uint8_t lead;
  SocketConfig config;
};
#pragma pack(pop)

// The other int32_t fields lie at odd offsets too: checks read them by value
// (a reference to one would be misaligned).
TEST(SocketConfigRecord, TheLocalAddressKeepsItsBytesAndNeighboursThroughCopiesAtOddAddresses) {
  static const uint8_t kV6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1B, 0x21, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E};
  struct Case {
    const char* what;
    std::function<SocketConfig()> make;
    std::array<uint8_t, kLocalAddressBytes> record;  // kind (32-bit, little-endian), then the address
    int32_t protocol, port;
  };
  const std::vector<Case> cases = {
      {"classic open of a UDP socket",
       [] { return KrnlSocket::_configFor(QXSocketAddr{4, 0x8813, 0x011EFEA9}, QX_PROTOCOL_UDP, 0); },
       {1, 0, 0, 0, 169, 254, 30, 1},
       kProtocolUdp, 5000},
      {"classic open of a TCP client",
       [] { return KrnlSocket::_configFor(QXSocketAddr{4, 0x5000, 0x0A0BFEA9}, QX_PROTOCOL_TCP, 0x20); },
       {1, 0, 0, 0, 169, 254, 11, 10},
       kProtocolTcp, 80},
      {"IPv6 address record",
       [] {
         SocketConfig c{};
         c._setLocalAddress(_recordAddress(6, kV6));
         c.protocol = kProtocolUdp;
         c.port = 319;
         return c;
       },
       {2, 0, 0, 0, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1B, 0x21, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E},
       kProtocolUdp, 319},
      {"no address (the layer's own kind is chosen later)",
       [] {
         SocketConfig c{};
         c.port = 7;
         return c;
       },
       {},
       0, 7},
  };
  for (const Case& k : cases) {
    const SocketConfig made = k.make();
    OddHolder holder{};
    holder.lead = 0xA5;
    holder.config = made;
    const SocketConfig copied = holder.config;

    uint8_t bytes[sizeof(SocketConfig)];
    std::memcpy(bytes, &holder.config, sizeof bytes);
    EXPECT_EQ(0, std::memcmp(bytes + kLocalAddressOffset, k.record.data(), kLocalAddressBytes)) << k.what;
    EXPECT_EQ(holder.lead, 0xA5) << k.what;
    EXPECT_EQ(int32_t{copied.protocol}, k.protocol) << k.what;
    EXPECT_EQ(int32_t{copied.port}, k.port) << k.what;

    const IpAddress fromHolder = holder.config._getLocalAddress();
    const IpAddress fromCopy = copied._getLocalAddress();
    const int32_t kind = k.record[0];
    EXPECT_EQ(fromHolder.kind, kind) << k.what;
    EXPECT_EQ(fromCopy.kind, kind) << k.what;
    if (kind == IpAddress::V4) {
      EXPECT_EQ(0, std::memcmp(fromHolder.ipv4(), &k.record[4], 4)) << k.what;
      EXPECT_EQ(0, std::memcmp(fromCopy.ipv4(), &k.record[4], 4)) << k.what;
    } else if (kind == IpAddress::V6) {
      EXPECT_EQ(0, std::memcmp(fromHolder.ipv6(), &k.record[4], 16)) << k.what;
      EXPECT_EQ(0, std::memcmp(fromCopy.ipv6(), &k.record[4], 16)) << k.what;
    }
  }
}

TEST(SocketConfigRecord, SettingTheLocalAddressInPlaceLeavesTheOtherFieldsAlone) {
  OddHolder holder{};
  SocketConfig& c = holder.config;
  c.tcpRole = 2;
  c.protocol = kProtocolTcp;
  c.port = 0xBEEF;
  const uint8_t v4[4] = {169, 254, 0, 9};
  c._setLocalAddress(IpAddress::fromV4(v4));
  // A later address of the other kind replaces the whole field.
  static const uint16_t v6[8] = {0x80FE, 0, 0, 0, 0, 0, 0, 0x0100};
  c._setLocalAddress(IpAddress::fromV6(v6));
  EXPECT_EQ(int32_t{c.tcpRole}, 2);
  EXPECT_EQ(int32_t{c.protocol}, kProtocolTcp);
  EXPECT_EQ(int32_t{c.port}, 0xBEEF);
  const IpAddress a = c._getLocalAddress();
  ASSERT_EQ(a.kind, IpAddress::V6);
  EXPECT_EQ(0, std::memcmp(a.ipv6(), v6, sizeof v6));
  // And back to IPv4: the bytes beyond the four of the address are cleared.
  c._setLocalAddress(IpAddress::fromV4(v4));
  uint8_t bytes[sizeof(SocketConfig)];
  std::memcpy(bytes, &c, sizeof bytes);
  const uint8_t expected[kLocalAddressBytes] = {1, 0, 0, 0, 169, 254, 0, 9};
  EXPECT_EQ(0, std::memcmp(bytes + kLocalAddressOffset, expected, sizeof expected));
}

}  // namespace
}  // namespace QXC
