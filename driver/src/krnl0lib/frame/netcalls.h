// What the log's socket sink needs of the driver's network stack. The stack
// lies above this library: the composition root installs its calls.
#pragma once

#include "krnl0lib/frame/msgsink.h"

#include <cstdint>

namespace QXC {

class SinkNetwork {
 public:
  // Sends one UDP datagram through the socket; returns a result code.
  virtual int sendTo(uint32_t hSocket, const SinkSocketAddress& destination, const void* data, int length) = 0;
  // 0 and a packet when the adapter received one.
  virtual int recvPacket(uint32_t hAdapter, void** packet) = 0;
  // Gives a received packet back to the adapter.
  virtual int releasePacket(uint32_t hAdapter, void* packet) = 0;

 protected:
  ~SinkNetwork() = default;
};

// The stack's calls (null: none yet, so the log refuses its socket sink).
void _installSinkNetwork(SinkNetwork* network);
SinkNetwork* _sinkNetwork();

}  // namespace QXC
