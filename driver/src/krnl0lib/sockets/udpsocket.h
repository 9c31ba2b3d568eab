// A UDP socket: datagrams to its port (and bound address, or broadcasts when
// its broadcast reception is on) are queued for its receivers; sends go out
// in pool packets, fragmented by the IP layer.
#pragma once

#include "krnl0lib/sockets/ipprotocol.h"
#include "krnl0lib/sockets/socket.h"

namespace QXC {

class UdpSocket : public Socket {
 public:
  UdpSocket(Ip* ipLayer, const SocketConfig& config);
  ~UdpSocket() override;

  int create() override;
  int sendTo(const SocketAddress& to, const void* data, int length, int* sent) override;
  int recvFrom(SocketAddress* from, void* buffer, int length, int* received) override;
  // One datagram chosen by the UDP consumer; camera links replace it.
  virtual void onDatagram(IpPacket* datagram);

  bool setBroadcast(bool on);
  Udp* udp() { return static_cast<Udp*>(lowerConsumer()); }

  TaskMutex recvMutex;
  _DatagramQueue recvQueue;
  uint8_t broadcastOn;
  // The port came from the dynamic pool and goes back there.
  bool portReserved = false;
};

}  // namespace QXC
