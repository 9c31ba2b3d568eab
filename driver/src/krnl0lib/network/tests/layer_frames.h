// Frames of the layers' wire formats built byte by byte for the tests, apart
// from the stack's own builders, and a stack on the test adapter: a MAC
// consumer with its IPv4 layer.
#pragma once

#include "krnl0lib/network/arp.h"
#include "krnl0lib/network/icmp.h"
#include "krnl0lib/network/ipv4.h"
#include "test_adapter.h"

#include <cstring>
#include <vector>

namespace QXC {
namespace frames {

using Bytes = std::vector<uint8_t>;

inline uint16_t checksum(const uint8_t* data, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  if (n & 1) sum += uint32_t(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// Ethernet header: destination, source, then each tag (TPID, TCI) and the EtherType.
struct Tag {
  uint16_t tpid;
  uint16_t tci;
};
inline Bytes ethernet(const uint8_t* dst, const uint8_t* src, uint16_t etherType, const std::vector<Tag>& tags = {}) {
  Bytes f(12, 0);
  std::memcpy(&f[0], dst, 6);
  std::memcpy(&f[6], src, 6);
  for (const Tag& t : tags) {
    f.push_back(uint8_t(t.tpid >> 8)), f.push_back(uint8_t(t.tpid));
    f.push_back(uint8_t(t.tci >> 8)), f.push_back(uint8_t(t.tci));
  }
  f.push_back(uint8_t(etherType >> 8)), f.push_back(uint8_t(etherType));
  return f;
}

inline Bytes arp(const uint8_t* dst, uint16_t op, const uint8_t* senderMac, const uint8_t* senderIp,
                 const uint8_t* targetMac, const uint8_t* targetIp) {
  Bytes f = ethernet(dst, senderMac, 0x0806);
  const uint8_t fixed[8] = {0, 1, 0x08, 0, 6, 4, uint8_t(op >> 8), uint8_t(op)};  // Ethernet, IPv4, sizes, opcode
  f.insert(f.end(), fixed, fixed + 8);
  f.insert(f.end(), senderMac, senderMac + 6);
  f.insert(f.end(), senderIp, senderIp + 4);
  f.insert(f.end(), targetMac, targetMac + 6);
  f.insert(f.end(), targetIp, targetIp + 4);
  return f;
}

// An IPv4 datagram (or fragment) with a valid header checksum behind eth.
inline Bytes ipv4(Bytes eth, const uint8_t* src, const uint8_t* dst, uint8_t protocol, const Bytes& payload,
                  uint16_t id = 0x1234, uint16_t fragment = 0) {
  uint8_t h[20] = {0x45, 0};
  put16(h + 2, uint16_t(20 + payload.size()));
  put16(h + 4, id);
  put16(h + 6, fragment);
  h[8] = 64, h[9] = protocol;
  std::memcpy(h + 12, src, 4);
  std::memcpy(h + 16, dst, 4);
  put16(h + 10, checksum(h, 20));
  eth.insert(eth.end(), h, h + 20);
  eth.insert(eth.end(), payload.begin(), payload.end());
  return eth;
}

inline Bytes icmpEcho(uint8_t type, uint16_t identifier, uint16_t sequence, size_t dataBytes) {
  Bytes m(8 + dataBytes, 0);
  m[0] = type;
  put16(&m[4], identifier);
  put16(&m[6], sequence);
  for (size_t i = 0; i < dataBytes; ++i) m[8 + i] = uint8_t(i * 7 + 1);
  put16(&m[2], checksum(m.data(), m.size()));
  return m;
}

}  // namespace frames

// Records the datagrams that reach it (payload gathered over the chain).
class RecordingProtocol : public ProtocolConsumer {
 public:
  void dispatch(IpPacket* view) override {
    std::vector<uint8_t> payload;
    int views = 0;
    for (IpPacket* v = view; v != nullptr; v = v->nextView, ++views) {
      payload.insert(payload.end(), v->payload(), v->payload() + v->getPayloadLength());
    }
    datagrams.push_back(payload);
    viewCounts.push_back(views);
  }
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<int> viewCounts;
};

}  // namespace QXC
