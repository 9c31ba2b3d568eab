// The IP level of a stack: the base of the IPv4 and IPv6 layers with the
// protocol consumers that sockets create on it, the protocol consumer base,
// and the Internet checksum they share.
#pragma once

#include "kipaddress.h"
#include "krnl0lib/network/ethertypedispatcher.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class IpPacket;

constexpr uint8_t kProtocolIcmp = 1;
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kProtocolUdp = 17;
constexpr uint8_t kProtocolIcmpv6 = 58;
constexpr int kNoChecksumPosition = -1;
constexpr int kDefaultMtu = 1500;

// The one's complement sum of data added to sum, not yet folded.
uint32_t _internetSum(const uint8_t* data, size_t length, uint32_t sum = 0);
// The folded, complemented sum: what goes into a checksum field.
uint16_t _internetChecksum(uint32_t sum);

// A consumer of the datagrams of one protocol (UDP, TCP, raw IP, ICMP).
class ProtocolConsumer : public _NetConsumer<EtherTypeConsumer> {
 public:
  Type getType() override { return kProtocolConsumer; }
  // A consumer that keeps the datagram takes its packets over before returning.
  virtual void dispatch(IpPacket* view) = 0;
};

class Ip : public EtherTypeConsumer {
 public:
  explicit Ip(uint16_t etherType);
  ~Ip() override;

  Ip* getIp() override { return this; }
  virtual IpPacket* allocView(Packet* packet) = 0;
  // Sends the datagram in chain (one view per packet, payload in place).
  virtual int sendTo(IpPacket* chain, const IpAddress& source, const IpAddress& destination, int protocol,
                     int payloadLength, int checksumPosition, int mtu) = 0;
  virtual void getBroadcastAddress(IpAddress* out) = 0;
  virtual uint16_t transportChecksum(IpPacket* chain, const IpAddress& source, const IpAddress& destination,
                                     int protocol, int length) = 0;

  // To the TCP or UDP consumer of the datagram's protocol, then to raw IP.
  void dispatchProtocol(IpPacket* view);

  NetShareMaster* rawShareMaster;
  NetShareMaster* udpShareMaster;
  NetShareMaster* tcpShareMaster;
};

// The sum of the payloads of a view chain (in order, odd bytes carried over).
uint32_t _chainPayloadSum(IpPacket* chain, uint32_t sum);

}  // namespace QXC
