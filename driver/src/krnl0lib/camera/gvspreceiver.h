// The GVSP side of a stream receiver: decodes each stream datagram in the
// network stack's receive path and stores it into the buffer of its block,
// through the stream's buffer pool; holds the input queue of empty buffers.
// The stream socket puts it on its port.
#pragma once

#include "klockfree.h"
#include "krnl0lib/camera/gevstreamlinkbase.h"
#include "krnl0lib/camera/gvspheader.h"

#include <cstdint>

namespace QXC {

class GevStream;
class GevStreamBufferPool;

class GvspReceiver : public GevStreamLinkBase {
 public:
  explicit GvspReceiver(GevStream* stream) : stream(stream) {}
  ~GvspReceiver() override;

  void onDatagram(IpPacket* datagram) override;
  void detachStream() override;
  int32_t createBuffer(GevBufferBase** buffer, int32_t size, uint64_t userContext) override;
  void flushPool() override;
  int32_t getQueuedCount() override;
  void queueBuffer(GevBufferBase* buffer) override;
  bool takeQueuedBuffer(GevBufferBase** buffer) override;

  // The pool for a stream on links aggregated links (1: a plain link).
  void createPool(int32_t links, const uint8_t* parcelId);

  GevStream* stream;
  GevStreamBufferPool* pool = nullptr;
  _LockFreeQueue<GevBufferBase*> inputQueue;
  // Datagrams whose stated sizes disagree with what arrived.
  volatile uint32_t malformedDatagrams = 0;
  // Datagrams from another address than the camera's.
  volatile uint32_t foreignDatagrams = 0;
  // Datagrams in the receive path now: a flush and the stream's end wait
  // them out before they take buffers away, since one of them may still be
  // filling or delivering a buffer taken from the pool.
  volatile int32_t receiving = 0;
  volatile int32_t pausing = 0;  // flushes under way: datagrams are dropped
  volatile uint8_t detached = 0;

 private:
  void _onDatagram(IpPacket* datagram);
  // Until no datagram is in the receive path.
  void _awaitReceive();
};

}  // namespace QXC
