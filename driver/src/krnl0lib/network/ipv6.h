// The IPv6 layer of one interface: checks received datagrams, reassembles
// fragments, hands neighbour discovery to its NDP and everything else to the
// protocol consumers; fragments and sends outgoing datagrams, finding the
// neighbour's MAC address through its NDP.
#pragma once

#include "kernel/packet.h"
#include "klock.h"
#include "ktree.h"
#include "kvector.h"
#include "krnl0lib/network/ip.h"
#include "qxnetwork.h"

#include <cstdint>
#include <cstring>

namespace QXC {

struct Ipv6Config {
  uint8_t address[16];
};

constexpr uint32_t kIpv6HeaderBytes = 40;
constexpr uint32_t kIpv6FragmentHeaderBytes = 8;
constexpr uint8_t kIpv6NextHeaderFragment = 44;
constexpr uint8_t kIpv6HopLimit = 255;
constexpr uint16_t kIpv6MoreFragments = 0x0001;
constexpr uint16_t kIpv6OffsetMask = 0xFFF8;
// Fewer than IPv4's: a full 64 KB datagram takes 45 fragments.
constexpr int32_t kIpv6FragmentPoolPackets = 256;
// RFC 8200: a datagram not complete 60 s after its first fragment is given up.
constexpr int64_t kIpv6ReassemblyLifetime = 600000000;  // 60 s in 100 ns

// The 16 bytes of an IPv6 address as a map key.
struct Ipv6Key {
  uint8_t bytes[16];
  bool operator<(const Ipv6Key& other) const { return std::memcmp(bytes, other.bytes, 16) < 0; }
  bool operator==(const Ipv6Key& other) const { return std::memcmp(bytes, other.bytes, 16) == 0; }
};
inline Ipv6Key _ipv6Key(const void* address) {
  Ipv6Key k;
  std::memcpy(k.bytes, address, 16);
  return k;
}
// The 16 address bytes of an IpAddress; raises "bad variant access" unless it is IPv6.
inline const uint8_t* _ipv6Bytes(const IpAddress& address) {
  return reinterpret_cast<const uint8_t*>(address.ipv6());
}
inline IpAddress _ipv6Address(const uint8_t* bytes) {
  uint16_t words[8];
  std::memcpy(words, bytes, 16);
  return IpAddress::fromV6(words);
}

class Ipv6 : public Ip {
 public:
  Ipv6();
  ~Ipv6() override;

  Type getType() override { return kIpv6; }
  // For a frame whose IPv6 header is written: the neighbour's MAC address,
  // then down; a frame for an unresolved neighbour waits in the NDP.
  void send(Packet* packet) override;
  void receive(Packet* packet) override;
  IpPacket* allocView(Packet* packet) override;
  int sendTo(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
             int payloadLength, int checksumPosition, int mtu) override;
  // IPv6 has no broadcast: the all-zero address.
  void getBroadcastAddress(IpAddress* out) override;
  uint16_t transportChecksum(IpPacket* chain, const IpAddress& source, const IpAddress& destination,
                             int protocol, int length) override;

  // As sendTo, but to the MAC address given instead of the neighbour cache's
  // (an answer to a neighbour that is not in it).
  int _sendChain(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
                 int payloadLength, int checksumPosition, int mtu, const uint8_t* mac);

  int create(NetConsumer* parent, const Ipv6Config& configuration);
  // What the ICMP configuration command does to the layer: an echo responder
  // built with the record, or none.
  int setIcmpConfig(const QXNetworkIcmpConfig& configuration);
  // The 32-bit identification of a fragment's header (0 for a whole datagram).
  static uint32_t _fragmentIdentification(Ipv6Packet* view);
  // A destination this interface receives for: its address, all nodes, or
  // the solicited-node group of its address.
  bool _acceptsDestination(const uint8_t* address);
  // A source some host on the link can have: no group, loopback or own address.
  bool _possibleSource(const uint8_t* address);
  // A source that may be answered: a possible one that is not unspecified.
  bool _answerable(const uint8_t* address);

  struct ReassemblyKey {
    Ipv6Key source;
    Ipv6Key destination;
    uint32_t identification;
    bool operator<(const ReassemblyKey& o) const {
      if (!(source == o.source)) return source < o.source;
      if (!(destination == o.destination)) return destination < o.destination;
      return identification < o.identification;
    }
    bool operator==(const ReassemblyKey& o) const {
      return source == o.source && destination == o.destination && identification == o.identification;
    }
  };
  struct AgeRecord {
    ReassemblyKey key;
    int64_t since;
  };

  uint8_t address[16] = {};
  _NetRef ndp;
  uint8_t icmpEnabled = 0;
  _NetRef icmp;
  PacketPool fragmentPool;
  _Map<ReassemblyKey, IpPacket*> reassembly;
  _Vector<AgeRecord> ageList;
  SpinLock reassemblyLock;
  volatile uint32_t identification = 0;

 private:
  // The complete datagram, when view completed one (taken out of reassembly).
  IpPacket* _reassemble(Ipv6Packet* view);
  // By value: callers pass keys that live in the age list it erases from.
  void _discard(ReassemblyKey key);
  void _deliver(IpPacket* view, bool fragmented);
  // Writes the fixed header (and the fragment header) of one packet.
  void _writeHeader(Ipv6Packet* view, const uint8_t* from, const uint8_t* to, uint8_t nextHeader, uint32_t before,
                    bool fragmented, bool more, uint32_t id);
};

}  // namespace QXC
