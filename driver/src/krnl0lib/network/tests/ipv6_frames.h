// IPv6, fragment and ICMPv6 frames built byte by byte for the tests, apart
// from the stack's own builders.
#pragma once

#include "layer_frames.h"

namespace QXC {
namespace frames {

// fe80::26:1 and fe80::26:2: link-local, the IPv6 counterpart of 169.254/16.
inline const uint8_t kOurIp6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 1};
inline const uint8_t kPeerIp6[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x26, 0, 2};

inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The Internet checksum of an upper-layer message over the IPv6 pseudo-header.
inline uint16_t checksum6(const uint8_t* src, const uint8_t* dst, uint8_t nextHeader, const Bytes& message) {
  Bytes all(40, 0);
  std::memcpy(&all[0], src, 16);
  std::memcpy(&all[16], dst, 16);
  put32(&all[32], uint32_t(message.size()));
  all[39] = nextHeader;
  all.insert(all.end(), message.begin(), message.end());
  return checksum(all.data(), all.size());
}

// An IPv6 datagram behind eth.
inline Bytes ipv6(Bytes eth, const uint8_t* src, const uint8_t* dst, uint8_t nextHeader, const Bytes& payload,
                  uint8_t hopLimit = 255) {
  uint8_t h[40] = {0x60};
  put16(h + 4, uint16_t(payload.size()));
  h[6] = nextHeader, h[7] = hopLimit;
  std::memcpy(h + 8, src, 16);
  std::memcpy(h + 24, dst, 16);
  eth.insert(eth.end(), h, h + 40);
  eth.insert(eth.end(), payload.begin(), payload.end());
  return eth;
}

// One fragment of a datagram: a fragment header, then part (offset in bytes).
inline Bytes fragment6(Bytes eth, const uint8_t* src, const uint8_t* dst, uint8_t nextHeader, const Bytes& part,
                       uint32_t offset, bool more, uint32_t id) {
  Bytes body(8, 0);
  body[0] = nextHeader;
  put16(&body[2], uint16_t((offset & 0xFFF8) | (more ? 1 : 0)));
  put32(&body[4], id);
  body.insert(body.end(), part.begin(), part.end());
  return ipv6(std::move(eth), src, dst, 44, body);
}

// An ICMPv6 message with its checksum for src to dst.
inline Bytes icmpv6(uint8_t type, uint8_t code, const Bytes& body, const uint8_t* src, const uint8_t* dst) {
  Bytes m = {type, code, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  put16(&m[2], checksum6(src, dst, 58, m));
  return m;
}

inline Bytes echo6Body(uint16_t identifier, uint16_t sequence, size_t dataBytes) {
  Bytes b(4 + dataBytes, 0);
  put16(&b[0], identifier);
  put16(&b[2], sequence);
  for (size_t i = 0; i < dataBytes; ++i) b[4 + i] = uint8_t(i * 7 + 1);
  return b;
}

// Neighbour solicitation or advertisement body: flags, target, one address option.
inline Bytes ndpBody(uint8_t flags, const uint8_t* target, uint8_t option, const uint8_t* mac) {
  Bytes b(28, 0);
  b[0] = flags;
  std::memcpy(&b[4], target, 16);
  b[20] = option, b[21] = 1;
  std::memcpy(&b[22], mac, 6);
  return b;
}

inline void solicitedNode(const uint8_t* address, uint8_t* out) {
  const uint8_t prefix[13] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF};
  std::memcpy(out, prefix, 13);
  std::memcpy(out + 13, address + 13, 3);
}

}  // namespace frames
}  // namespace QXC
