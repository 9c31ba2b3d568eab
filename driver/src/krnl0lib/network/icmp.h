// The ICMP responder of an IPv4 layer: parses messages, checks them and
// answers echo requests.
#pragma once

#include "kernel/packet.h"
#include "krnl0lib/network/ip.h"
#include "qxnetwork.h"

#include <cstdint>

namespace QXC {

class Ipv4;


constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint32_t kIcmpHeaderBytes = 8;
constexpr int32_t kIcmpPoolPackets = 16;
constexpr QXError kIcmpNoPacketsForData = qxErrorCode(QXERROR_NO_PACKETS, 1);

struct IcmpMessage {
  IcmpMessage() = default;
  ~IcmpMessage();
  IcmpMessage(const IcmpMessage&) = delete;
  IcmpMessage& operator=(const IcmpMessage&) = delete;

  // Header from the first 8 payload bytes, data the rest of the chain (copied:
  // a datagram's payload spans its fragments).
  bool parse(IpPacket* chain);
  void copy(IcmpMessage* out) const;

  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t checksum = 0;
  uint32_t rest = 0;  // wire order: identifier and sequence number of echoes
  uint8_t* data = nullptr;
  uint32_t dataLength = 0;
  uint8_t ownsData = 0;
  uint8_t headerLength = kIcmpHeaderBytes;
};

uint16_t icmpChecksum(const IcmpMessage& message);

class Icmp : public ProtocolConsumer {
 public:
  Icmp(Ipv4* ipv4, const QXNetworkIcmpConfig& configuration);
  ~Icmp() override;

  int create();
  void dispatch(IpPacket* view) override;

  Ipv4* ipv4;
  QXNetworkIcmpConfig config;
  PacketPool pool;

 private:
  void _sendEchoReply(IpPacket* request, const IcmpMessage& message);
};

}  // namespace QXC
