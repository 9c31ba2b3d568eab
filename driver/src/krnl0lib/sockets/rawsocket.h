// A raw socket: every IP packet of its protocol (or of all) arriving on its IP
// layer is queued for its receivers; sends carry whole IP payloads.
#pragma once

#include "krnl0lib/sockets/socket.h"

namespace QXC {

class RawSocket : public Socket {
 public:
  RawSocket(Ip* ipLayer, const SocketConfig& config);
  ~RawSocket() override;

  int create() override;
  int sendTo(const SocketAddress& to, const void* data, int length, int* sent) override;
  int recvFrom(SocketAddress* from, void* buffer, int length, int* received) override;
  // One packet handed on by the raw consumer.
  void onPacket(IpPacket* packet);

  TaskMutex recvMutex;
  _DatagramQueue recvQueue;
};

}  // namespace QXC
