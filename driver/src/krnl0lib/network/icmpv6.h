// The ICMPv6 echo responder of an IPv6 layer: answers echo requests whose
// checksum the layer has checked, in fragments when they are long.
#pragma once

#include "kernel/packet.h"
#include "krnl0lib/network/icmp.h"
#include "krnl0lib/network/ip.h"

#include <cstdint>

namespace QXC {

class Ipv6;

constexpr uint8_t kIcmpv6EchoRequest = 128;
constexpr uint8_t kIcmpv6EchoReply = 129;
constexpr int kIcmpv6ChecksumPosition = 2;

class Icmpv6 : public ProtocolConsumer {
 public:
  Icmpv6(Ipv6* ipv6, const QXNetworkIcmpConfig& configuration);
  ~Icmpv6() override;

  int create();
  void dispatch(IpPacket* view) override;

  Ipv6* ipv6;
  QXNetworkIcmpConfig config;
  PacketPool pool;

 private:
  void _sendEchoReply(IpPacket* request, const IcmpMessage& message);
};

}  // namespace QXC
