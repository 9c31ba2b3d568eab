// The IPv4 layer of one interface: checks and reassembles received datagrams
// and hands them on, fragments and sends outgoing ones through ARP.
#pragma once

#include "kernel/packet.h"
#include "klock.h"
#include "ktree.h"
#include "kvector.h"
#include "krnl0lib/network/ip.h"
#include "qxnetwork.h"

#include <cstdint>

namespace QXC {

class Arp;
class Icmp;

struct Ipv4Config {
  uint8_t address[4];
  uint8_t subnetMask[4];
  uint8_t gateway[4];
};

constexpr uint32_t kIpv4HeaderBytes = 20;
constexpr uint32_t kIpv4MaxHeaderBytes = 60;
constexpr int32_t kFragmentPoolPackets = 1024;
// An incomplete datagram goes after this long, so that lost fragments cannot
// pile up in reassembly.
constexpr int64_t kReassemblyLifetime = 300000000;  // 30 s in 100 ns
constexpr uint16_t kIpv4MoreFragments = 0x2000;
constexpr uint16_t kIpv4OffsetMask = 0x1FFF;

class Ipv4 : public Ip {
 public:
  Ipv4();
  ~Ipv4() override;

  Type getType() override { return kIpv4; }
  void send(Packet* packet) override;
  void receive(Packet* packet) override;
  IpPacket* allocView(Packet* packet) override;
  int sendTo(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
             int payloadLength, int checksumPosition, int mtu) override;
  void getBroadcastAddress(IpAddress* out) override;
  uint16_t transportChecksum(IpPacket* chain, const IpAddress& source, const IpAddress& destination,
                             int protocol, int length) override;

  int create(NetConsumer* parent, bool verifyChecksums);
  // What the ICMP configuration command does to the layer: a responder built
  // with the record, or none.
  int setIcmpConfig(const QXNetworkIcmpConfig& configuration);
  // Takes configuration whole: the receive path, which holds the stack lock
  // shared, sees the old or the new one, never a mix.
  void setConfig(const Ipv4Config& configuration);
  // A copy of the configuration taken whole, for senders and readers that do
  // not hold the stack lock.
  Ipv4Config currentConfig();
  static void _headerChecksum(uint8_t* header);
  // A destination this interface receives for: its own address, one its ARP
  // answers for, the limited or the directed broadcast.
  bool _acceptsDestination(const uint8_t* address);
  // A source some host on the link can have: no group, broadcast, loopback,
  // reserved or own address.
  bool _possibleSource(const uint8_t* address);
  // A source that may be answered: a possible one that names a host (not 0.0.0.0).
  bool _answerable(const uint8_t* address);

  struct AgeRecord {
    uint64_t key;
    int64_t since;
  };

  uint8_t verifyChecksums = 0;
  uint8_t checksumOffload = 0;
  uint8_t icmpEnabled = 0;
  _NetRef arp;
  _NetRef icmp;
  Ipv4Config config = {};
  // Guards config against a copy taken outside the stack lock; setConfig
  // takes it inside the stack lock.
  SpinLock configLock;
  PacketPool fragmentPool;
  _Map<uint64_t, IpPacket*> reassembly;
  _Vector<AgeRecord> ageList;
  SpinLock reassemblyLock;
  volatile uint32_t identification = 0;

 private:
  // The complete datagram, when view completed one (taken out of reassembly).
  IpPacket* _reassemble(Ipv4Packet* view);
  void _discard(uint64_t key);
  void _deliver(IpPacket* view);
};

}  // namespace QXC
