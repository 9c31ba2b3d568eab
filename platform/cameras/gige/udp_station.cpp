/*
 * Builds and parses Ethernet, ARP, IPv4 and UDP by hand, so that an object on a switch can
 * exchange datagrams like a host. The owner joins the wire through the station and passes the
 * frames it gets to receive(), which answers ARP requests or yields one UDP datagram. Both record
 * the sender's MAC in a neighbour table where send() looks up its destination. The station sends
 * no ARP requests, so a unicast peer or its gateway must first have been heard from or taught
 * through learn(). Unicast datagrams are accepted only once an address is set.
 */
#include "cameras/gige/udp_station.h"

#include <algorithm>
#include <cstring>

namespace cameras {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800, kEtherArp = 0x0806;
constexpr uint8_t kProtocolUdp = 17;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

}  // namespace

// The Internet's one's complement sum over big-endian 16-bit words. initial takes a sum already
// begun elsewhere, which is how send() includes the UDP pseudo header.
uint16_t internetChecksum(const uint8_t* data, size_t length, uint32_t initial) {
  uint32_t sum = initial;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i] << 8 | data[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (length & 1) sum += uint32_t(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

UdpStation::UdpStation(net::Switch& wire, const Mac& mac) : wire_(wire), mac_(mac) {}

UdpStation::~UdpStation() { leave(); }

void UdpStation::leave() {
  // The exchange makes a second call harmless: an owner may leave early, and the destructor then
  // finds -1 and does not detach again.
  const int port = port_.exchange(-1);
  if (port >= 0) wire_.detach(port);
}

void UdpStation::join(net::SwitchPort* owner) { port_ = wire_.attach(owner); }

void UdpStation::setAddress(uint32_t ip, uint32_t mask, uint32_t gateway) {
  std::lock_guard<std::mutex> hold(lock_);
  ip_ = ip, mask_ = mask, gateway_ = gateway;
}

void UdpStation::learn(uint32_t ip, const Mac& mac) {
  std::lock_guard<std::mutex> hold(lock_);
  neighbours_[ip] = mac;
}

bool UdpStation::_destinationMac(uint32_t ip, Mac& mac) {
  std::lock_guard<std::mutex> hold(lock_);
  if (ip == 0xFFFFFFFF || (mask_ != 0 && (ip | mask_) == 0xFFFFFFFF)) {
    mac.fill(0xFF);
    return true;
  }
  auto it = neighbours_.find(ip);
  // The gateway's MAC stands in only for addresses outside the own network; an unknown local
  // neighbour makes the send fail.
  if (it == neighbours_.end() && gateway_ != 0 && ((ip ^ ip_) & mask_) != 0) it = neighbours_.find(gateway_);
  if (it == neighbours_.end()) return false;
  mac = it->second;
  return true;
}

void UdpStation::_transmit(const std::vector<uint8_t>& frame) {
  const int port = port_;
  if (port < 0) return;
  wire_.transmit(port, frame.data(), uint32_t(frame.size()));
  ++sentFrames_;
}

// Returns true only when out holds a datagram for this station. ARP is dealt with inside and
// returns false, even when it was answered.
bool UdpStation::receive(const uint8_t* frame, uint32_t length, UdpDatagram& out) {
  if (length < 14) return false;
  const uint16_t type = be16(frame + 12);
  const uint8_t* p = frame + 14;
  const uint32_t rest = length - 14;
  if (type == kEtherArp) {
    if (rest < 28 || be16(p) != 1 || be16(p + 2) != kEtherIpv4 || p[4] != 6 || p[5] != 4) return false;
    const uint32_t senderIp = be32(p + 14), targetIp = be32(p + 24);
    Mac sender;
    std::memcpy(sender.data(), p + 8, 6);
    if (senderIp != 0) learn(senderIp, sender);
    // Only requests (operation 1) for the own address are answered, but the sender was learned
    // above in either case.
    if (be16(p + 6) != 1 || ip_ == 0 || targetIp != ip_) return false;
    std::vector<uint8_t> reply(42, 0);
    std::memcpy(&reply[0], sender.data(), 6);
    std::memcpy(&reply[6], mac_.data(), 6);
    put16(&reply[12], kEtherArp);
    uint8_t* a = &reply[14];
    put16(a, 1), put16(a + 2, kEtherIpv4), a[4] = 6, a[5] = 4, put16(a + 6, 2);
    std::memcpy(a + 8, mac_.data(), 6);
    put32(a + 14, ip_);
    std::memcpy(a + 18, sender.data(), 6);
    put32(a + 24, senderIp);
    _transmit(reply);
    return false;
  }
  if (type != kEtherIpv4 || rest < 20) return false;
  const uint32_t headerLength = uint32_t(p[0] & 0x0F) * 4;
  const uint32_t totalLength = be16(p + 2);
  // rest may exceed totalLength, since short Ethernet frames are padded, so later bounds use
  // totalLength.
  if ((p[0] >> 4) != 4 || headerLength < 20 || totalLength < headerLength + 8 || totalLength > rest) return false;
  // The mask covers the more-fragments bit and the offset but not 0x4000, so packets marked
  // don't-fragment pass.
  if ((be16(p + 6) & 0x3FFF) != 0) return false;  // fragments: commands to a camera are small
  if (p[9] != kProtocolUdp) return false;
  const uint32_t destination = be32(p + 16);
  const bool broadcast = destination == 0xFFFFFFFF || (mask_ != 0 && (destination | mask_) == 0xFFFFFFFF);
  if (!broadcast && (ip_ == 0 || destination != ip_)) return false;
  const uint8_t* udp = p + headerLength;
  const uint32_t udpLength = be16(udp + 4);
  if (udpLength < 8 || udpLength > totalLength - headerLength) return false;
  out.sourceIp = be32(p + 12);
  out.destinationIp = destination;
  out.sourcePort = be16(udp);
  out.destinationPort = be16(udp + 2);
  std::memcpy(out.sourceMac.data(), frame + 6, 6);
  out.data.assign(udp + 8, udp + udpLength);
  // Lets the owner answer a sender at once without any address resolution.
  if (out.sourceIp != 0) learn(out.sourceIp, out.sourceMac);
  return true;
}

bool UdpStation::send(uint32_t destinationIp, uint16_t sourcePort, uint16_t destinationPort, const uint8_t* data,
                      uint32_t length, bool dontFragment) {
  // 65535, the largest IPv4 packet, less 20 bytes of IP and 8 of UDP header.
  if (length > 65507) return false;
  Mac destination;
  if (!_destinationMac(destinationIp, destination)) return false;
  const uint32_t udpLength = length + 8;
  if (dontFragment && udpLength + 20 > pathMtu_) return false;  // lost on the path
  std::vector<uint8_t> udp(udpLength);
  put16(&udp[0], sourcePort), put16(&udp[2], destinationPort), put16(&udp[4], uint16_t(udpLength));
  if (length != 0) std::memcpy(&udp[8], data, length);
  uint8_t pseudo[12];
  put32(pseudo, ip_), put32(pseudo + 4, destinationIp), pseudo[8] = 0, pseudo[9] = kProtocolUdp;
  put16(pseudo + 10, uint16_t(udpLength));
  uint32_t partial = 0;
  for (int i = 0; i < 12; i += 2) partial += uint32_t(pseudo[i] << 8 | pseudo[i + 1]);
  uint16_t sum = internetChecksum(udp.data(), udp.size(), partial);
  // In UDP a checksum of zero means that none was computed, so a computed zero is sent as 0xFFFF.
  put16(&udp[6], sum == 0 ? 0xFFFF : sum);

  const uint16_t id = identification_++;
  // Fragment offsets count units of 8 bytes, so each piece but the last must be a multiple of 8.
  // With an MTU of 1500, 3008 bytes go as 1480, 1480 and 48, with offset fields 0, 185 and 370.
  const uint32_t maxData = (pathMtu_ - 20) & ~7u;
  uint32_t offset = 0;
  do {
    const uint32_t piece = std::min<uint32_t>(udpLength - offset, maxData);
    const bool more = offset + piece < udpLength;
    std::vector<uint8_t> frame(14 + 20 + piece);
    std::memcpy(&frame[0], destination.data(), 6);
    std::memcpy(&frame[6], mac_.data(), 6);
    put16(&frame[12], kEtherIpv4);
    uint8_t* ip = &frame[14];
    ip[0] = 0x45;
    put16(ip + 2, uint16_t(20 + piece));
    put16(ip + 4, id);
    put16(ip + 6, uint16_t((dontFragment ? 0x4000 : 0) | (more ? 0x2000 : 0) | (offset / 8)));
    ip[8] = 64, ip[9] = kProtocolUdp;
    put32(ip + 12, ip_), put32(ip + 16, destinationIp);
    // Must come after the other header fields are set and while its own field is still zero.
    put16(ip + 10, internetChecksum(ip, 20));
    std::memcpy(ip + 20, &udp[offset], piece);
    _transmit(frame);
    offset += piece;
  } while (offset < udpLength);
  return true;
}

}  // namespace cameras
