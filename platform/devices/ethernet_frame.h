// What the Ethernet models look at in a frame: the kind of destination the
// statistics count, the station address as the receive-address registers
// hold it, and the IPv4 header checksum that offloads check and insert.
#pragma once

#include <cstdint>
#include <cstring>

namespace devices {

enum class Destination { kUnicast, kMulticast, kBroadcast };

// A frame too short for a whole address (length at least 1) is never broadcast.
inline Destination destinationOf(const uint8_t* frame, uint32_t length) {
  static constexpr uint8_t kBroadcastAddress[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (length >= 6 && std::memcmp(frame, kBroadcastAddress, 6) == 0) return Destination::kBroadcast;
  return (frame[0] & 1) != 0 ? Destination::kMulticast : Destination::kUnicast;
}

// Of a family's three packet counters, the one a frame counts in.
inline uint32_t packetCounter(Destination to, uint32_t unicast, uint32_t multicast, uint32_t broadcast) {
  return to == Destination::kBroadcast ? broadcast : to == Destination::kMulticast ? multicast : unicast;
}

// An address in a receive-address register pair: bytes 0-3 in the low
// register, bytes 4-5 in the low half of the high one.
inline uint32_t addressLow(const uint8_t* mac) {
  return uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
}
inline uint32_t addressHigh(const uint8_t* mac) { return uint32_t(mac[4]) | uint32_t(mac[5]) << 8; }
inline bool matchesAddress(const uint8_t* frame, uint32_t low, uint32_t high) {
  const uint8_t a[6] = {uint8_t(low), uint8_t(low >> 8), uint8_t(low >> 16), uint8_t(low >> 24), uint8_t(high),
                        uint8_t(high >> 8)};
  return std::memcmp(frame, a, 6) == 0;
}

// The one's-complement sum of the IP header, folded and inverted: 0 over a
// header whose checksum field is right.
inline uint16_t internetChecksum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (length & 1) sum += uint32_t(data[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Fills in the checksum of the IPv4 header at ip.
inline void insertIpv4Checksum(uint8_t* ip, uint32_t headerLength) {
  ip[10] = ip[11] = 0;
  const uint16_t sum = internetChecksum(ip, headerLength);
  ip[10] = uint8_t(sum >> 8), ip[11] = uint8_t(sum);
}

// An IPv4 frame (EtherType at etherTypeAt) whose header checksum is wrong;
// false for other frames and for headers that do not fit.
inline bool badIpv4Checksum(const uint8_t* frame, uint32_t length, uint32_t etherTypeAt) {
  const uint32_t ipAt = etherTypeAt + 2;
  if (ipAt + 20 > length || frame[etherTypeAt] != 0x08 || frame[etherTypeAt + 1] != 0x00) return false;
  const uint32_t headerLength = uint32_t(frame[ipAt] & 0xF) * 4;
  return headerLength >= 20 && ipAt + headerLength <= length && internetChecksum(frame + ipAt, headerLength) != 0;
}

}  // namespace devices
