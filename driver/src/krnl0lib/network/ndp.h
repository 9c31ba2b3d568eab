// Neighbour discovery for one IPv6 interface (RFC 4861, address resolution
// only): solicitations and advertisements, the neighbour cache, and frames
// held until their neighbour answers.
#pragma once

#include "kernel/packet.h"
#include "klockfree.h"
#include "krnl0lib/network/ipaddresstable.h"
#include "krnl0lib/network/ipv6.h"

#include <cstdint>

namespace QXC {

constexpr uint8_t kIcmpv6RouterSolicitation = 133;
constexpr uint8_t kIcmpv6RouterAdvertisement = 134;
constexpr uint8_t kIcmpv6NeighbourSolicitation = 135;
constexpr uint8_t kIcmpv6NeighbourAdvertisement = 136;
constexpr uint8_t kIcmpv6Redirect = 137;
// Header, target, and one link-layer address option.
constexpr uint32_t kNdpMessageBytes = 32;
constexpr uint8_t kNdpOptionSourceMac = 1;
constexpr uint8_t kNdpOptionTargetMac = 2;
constexpr uint8_t kNdpSolicitedOverride = 0x60;
constexpr int32_t kNdpPoolPackets = 16;

// Owned by its Ipv6 and called by it directly; not attached in the consumer tree.
class Ndp : public _NetConsumer<Ipv6> {
 public:
  explicit Ndp(Ipv6* ipv6);
  ~Ndp() override;

  Type getType() override { return kNdp; }

  int create();
  // A neighbour-discovery message (the whole datagram in one view).
  void dispatch(Ipv6Packet* view, uint8_t type);
  int sendSolicitation(const uint8_t* target);
  // To destinationMac when given, else to the neighbour cache's entry.
  int sendAdvertisement(const uint8_t* destination, const uint8_t* destinationMac = nullptr);
  // True when the frame's destination MAC address is written. False without
  // unresolved: the NDP holds the frame now; with it: set when resolution failed.
  bool resolve(Packet* packet, bool* unresolved);
  void flushPending();

  Ipv6* ipv6;
  IpAddressTable table;
  PacketPool pool;
  _LockFreeQueueEx<Packet> pending;
  volatile int32_t dropped = 0;

 private:
  // Sends what resolved, drops what failed, keeps the rest (as many frames as
  // the queue held at the start).
  void _workPending();
  int _sendMessage(uint8_t type, uint8_t flags, const uint8_t* target, uint8_t option, const uint8_t* destination,
                   const uint8_t* destinationMac);
};

// RFC 2464: 33:33 and the last four bytes of an IPv6 multicast address.
void _ipv6MulticastMac(const uint8_t* address, uint8_t* mac);
// RFC 4291: FF02::1:FF and the last three bytes of address.
void _solicitedNodeAddress(const uint8_t* address, uint8_t* out);

}  // namespace QXC
