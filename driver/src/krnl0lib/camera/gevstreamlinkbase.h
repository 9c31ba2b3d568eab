// What a GigE Vision stream asks of its receiver, whichever kind it is: the
// GVSP socket that reassembles blocks itself, or the frame grabber port that
// hands over whole blocks.
#pragma once

#include "kernel/packet.h"

#include <cstdint>

namespace QXC {

class GevBuffer;
class GevBufferBase;

class GevStreamLinkBase {
 public:
  virtual ~GevStreamLinkBase() = default;
  // Every datagram that arrives on the receiver's port, in the receive path.
  virtual void onDatagram(IpPacket* datagram) = 0;
  virtual int32_t createBuffer(GevBufferBase** buffer, int32_t size, uint64_t userContext) = 0;
  // Takes back every buffer being filled.
  virtual void flushPool() = 0;
  virtual int32_t getQueuedCount() = 0;
  virtual void queueBuffer(GevBufferBase* buffer) = 0;
  virtual bool takeQueuedBuffer(GevBufferBase** buffer) = 0;
  // Around the write that fires a test packet.
  virtual void beginTestPacket() {}
  virtual void endTestPacket() {}
  // The receiver's own IPv4 address (host order) and port.
  virtual uint32_t localIpv4() = 0;
  virtual uint16_t localPort() = 0;
  // Sends a datagram from the receiver's port.
  virtual int32_t sendDatagram(uint32_t ipv4, uint16_t port, const void* data, int32_t length) = 0;
  // Drops the stream's reference.
  virtual void releaseLink() = 0;
  // The stream goes: datagrams are dropped from now on, and the ones in the
  // receive path have left it when this returns.
  virtual void detachStream() {}
};

}  // namespace QXC
