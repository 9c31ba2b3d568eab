#include "krnl0lib/camera/gvspreceiver.h"

#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/camera/gevbufferpool.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevstream.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/parcelsvc.h"

#include <new>

namespace QXC {
namespace {
constexpr uint8_t kParcelCameraStream = 20;
constexpr uint16_t kTraceLeaderWithoutBuffer = 8;
// A task waiting for the receive path sleeps in steps of 10 us.
constexpr int32_t kReceiveStep = 100;
}  // namespace

GvspReceiver::~GvspReceiver() {
  while (inputQueue.pop(nullptr)) {
  }
  delete pool;
}

void GvspReceiver::createPool(int32_t links, const uint8_t* parcelId) {
  if (links > 1) pool = new GevStreamAggregationBufferPool(stream, links);
  else pool = new GevStreamSingleBufferPool(stream, parcelId);
}

void GvspReceiver::onDatagram(IpPacket* datagram) {
  __atomic_add_fetch(&receiving, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&detached, __ATOMIC_SEQ_CST) == 0 && __atomic_load_n(&pausing, __ATOMIC_SEQ_CST) == 0) {
    _onDatagram(datagram);
  }
  __atomic_sub_fetch(&receiving, 1, __ATOMIC_SEQ_CST);
}

void GvspReceiver::_awaitReceive() {
  while (__atomic_load_n(&receiving, __ATOMIC_SEQ_CST) != 0) {
    // The receive path may run on this processor below the caller.
    if (Task* task = Task::current()) task->waitForWakeup(kReceiveStep);
    else __builtin_ia32_pause();
  }
}

void GvspReceiver::detachStream() {
  __atomic_store_n(&detached, uint8_t(1), __ATOMIC_SEQ_CST);
  _awaitReceive();
}

void GvspReceiver::_onDatagram(IpPacket* datagram) {
  // Only the camera's own datagrams: anyone on the wire may send to the port.
  if (stream->device != nullptr && hostOrderOf(datagram->getSource()) != stream->device->controlIp) {
    __atomic_add_fetch(&foreignDatagrams, 1, __ATOMIC_RELAXED);
    return;
  }
  GvspHeader h;
  if (!parseGvspHeader(datagram, stream->probing != 0, &h)) {
    __atomic_add_fetch(&malformedDatagrams, 1, __ATOMIC_RELAXED);
    return;
  }
  if (h.testPacket) {
    if (stream->probing) stream->testPacketArrived(isGvspTestDataGood(h));
    return;
  }
  if (h.status != 0 || pool == nullptr) return;
  const int32_t linkIndex = datagram->packet->linkIndex;
  GevBuffer* buffer = pool->getBlockBuffer(h.blockId, linkIndex);
  if (buffer != nullptr) {
    if (buffer->addPacket(h, stream->packetSize) == GVSP_BLOCK_COMPLETE) {
      pool->complete(buffer, linkIndex);
      stream->deliver(buffer);
    } else {
      pool->release(buffer, linkIndex);
    }
    return;
  }
  if (h.packetId != 0) return;
  ParcelSvc::postParcel(kParcelCameraStream, stream->parcelId, kTraceLeaderWithoutBuffer, 1);
  stream->reportDroppedBlock(GVSP_NO_BUFFER, h.blockId);
}

int32_t GvspReceiver::createBuffer(GevBufferBase** out, int32_t size, uint64_t userContext) {
  *out = nullptr;
  auto* buffer = new (std::nothrow) GevBuffer();
  if (buffer == nullptr || !buffer->allocate(size)) {
    delete buffer;
    return QXERROR_NO_MEMORY;
  }
  buffer->stream = stream;
  buffer->userContext = userContext;
  *out = buffer;
  return 0;
}

void GvspReceiver::flushPool() {
  if (pool == nullptr) return;
  // Datagrams are dropped while the pool is emptied, as the pool itself
  // drops them while it flushes; one still in the receive path may be
  // filling or delivering the block in progress, so it finishes first and
  // every buffer taken here is the flush's alone.
  __atomic_add_fetch(&pausing, 1, __ATOMIC_SEQ_CST);
  _awaitReceive();
  while (GevBuffer* buffer = pool->take(true)) {
    buffer->queued = 0;
    buffer->beingFilled = 0;
    buffer->newData = 1;
  }
  __atomic_sub_fetch(&pausing, 1, __ATOMIC_SEQ_CST);
}

int32_t GvspReceiver::getQueuedCount() { return inputQueue.size() + (pool != nullptr ? pool->getActiveCount() : 0); }

void GvspReceiver::queueBuffer(GevBufferBase* buffer) {
  if (buffer != nullptr) inputQueue.push(buffer);
}

bool GvspReceiver::takeQueuedBuffer(GevBufferBase** buffer) { return inputQueue.pop(buffer); }

}  // namespace QXC
