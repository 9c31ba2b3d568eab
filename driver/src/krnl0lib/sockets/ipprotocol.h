// The IP-protocol consumers between an IP layer and its sockets: UDP files
// its sockets by port and address, raw IP hands every packet to each of its
// sockets. The first socket of a kind creates the consumer through the IP
// layer's share slot; the last one to go destroys it.
#pragma once

#include "kipaddress.h"
#include "ktree.h"
#include "krnl0lib/network/ip.h"

#include <cstdint>

namespace QXC {

class Socket;
class UdpSocket;
class RawSocket;

constexpr int32_t kProtocolAny = -1;

// Address order: equality and order over the bytes (IPv4) or words (IPv6) of
// the left operand's kind; mixed kinds raise "bad variant access".
bool _ipAddressEqual(const IpAddress& a, const IpAddress& b);
bool _ipAddressLess(const IpAddress& a, const IpAddress& b);

struct UdpUnicastKey {
  IpAddress address;
  int32_t port;
  bool lessThan(const UdpUnicastKey& other) const {
    if (_ipAddressLess(address, other.address)) return true;
    if (_ipAddressLess(other.address, address)) return false;
    return port < other.port;
  }
};

class Udp : public ProtocolConsumer {
 public:
  Udp() = default;
  ~Udp() override;

  int addConsumer(NetConsumer* consumer) override;
  void removeConsumer(NetConsumer* consumer) override;
  void dispatch(IpPacket* view) override;

  // Under the stack lock: enters or removes socket's broadcast entry; false
  // when another socket holds the port.
  bool _enterBroadcast(UdpSocket* socket);
  void _removeBroadcast(UdpSocket* socket);

  // The creator of the share slot: a consumer attached to ip.
  static int _create(Ip* ip, SharedNetConsumer** out);

  int32_t protocolNumber = kProtocolUdp;
  _Map<int32_t, UdpSocket*> broadcastTable;
  _Map<UdpUnicastKey, UdpSocket*> unicastTable;
  IpAddress broadcastAddress;
};

class RawIp : public ProtocolConsumer {
 public:
  ~RawIp() override;
  void dispatch(IpPacket* view) override;
  static int _create(Ip* ip, SharedNetConsumer** out);

  int32_t protocolNumber = kProtocolAny;
};

// The shared consumer of share on ip (created by creator when there is none).
int _getProtocolConsumer(NetShareMaster* share, Ip* ip, int (*creator)(Ip*, SharedNetConsumer**), _NetRef* out);

}  // namespace QXC
