/*
 * Moves buffers in a circle: the application queues them, the receive path takes and fills them,
 * deliver puts them in the output queue and the application pops them. The announced map owns the
 * buffers, while the queues hold plain pointers. The queued flag stays set from queueBuffer until
 * the pop, which keeps a buffer from being queued twice or revoked too early. The link must exist
 * before buffers are allocated or queued, and start needs an open channel.
 */
#include "krnl0lib/camera/gevstream.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevstreamlinkbase.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/parcelsvc.h"

namespace QXC {
namespace {
constexpr const char* kSource = "src/krnl0lib/camera/gevstream";
constexpr uint8_t kParcelCameraStream = 20;
constexpr uint16_t kTraceInputUnderrun = 7;
}  // namespace

using namespace gevstream;

GevStream::GevStream(GevDevice* device, int32_t channelIndex) : channelIndex(channelIndex), device(device) {}

GevStream::~GevStream() {
  if (link != nullptr) {
    __atomic_store_n(&started, uint8_t(0), __ATOMIC_RELEASE);
    // The receive path may be inside a datagram for this stream: it leaves
    // before the buffers and the stream go.
    link->detachStream();
    // A zero port closes the channel in the camera, as in closeChannel. It is written while the
    // link still exists.
    if (device != nullptr && device->controlChannel != nullptr) device->controlChannel->writeReg(registerAddress(kScp), 0, false);
    channelOpen = 0;
    link->releaseLink();
    link = nullptr;
  }
  // The queue holds pointers only; the buffers themselves are deleted once each through the map
  // below.
  while (outputQueue.pop(nullptr)) {
  }
  for (auto it = announced.begin(); it != announced.end(); ++it) delete it->value;
  announced.clear();
}

GenTlDevice* GevStream::getDevice() { return device; }

// The index is a position in the map keyed by base address, so it can shift when another buffer is
// announced or revoked. Out of range gives null.
GenTlBuffer* GevStream::getBuffer(int32_t index) {
  bufferMapMutex.request(0);
  GenTlBuffer* found = nullptr;
  int32_t i = 0;
  for (auto it = announced.begin(); it != announced.end(); ++it, ++i) {
    if (i == index) {
      found = it->value;
      break;
    }
  }
  bufferMapMutex.release();
  return found;
}

int32_t GevStream::announceBuffer(void*, int32_t, void*) {
  return _reportError(QXERROR_NOT_IMPLEMENTED, "Cannot announce camera buffer, not implemented.", kSource, __LINE__);
}

int32_t GevStream::allocBuffer(GenTlBuffer** out, int32_t size, void* userContext) {
  GevBufferBase* buffer = nullptr;
  const int32_t r = link->createBuffer(&buffer, size, reinterpret_cast<uint64_t>(userContext));
  if (r != 0) return r;
  bufferMapMutex.request(0);
  // From here the map owns the buffer. It still has to go through queueBuffer before it can be
  // filled.
  announced.insert(reinterpret_cast<uintptr_t>(buffer->getBase()), buffer);
  bufferMapMutex.release();
  *out = buffer;
  return 0;
}

int32_t GevStream::revokeBuffer(GenTlBuffer* buffer) {
  bufferMapMutex.request(0);
  auto it = buffer != nullptr ? announced.find(reinterpret_cast<uintptr_t>(buffer->getBase())) : announced.end();
  if (it == announced.end() || it->value != buffer) {
    bufferMapMutex.release();
    return _reportError(QXERROR_BAD_INDEX, "The camera buffer was not found", kSource, __LINE__);
  }
  GevBufferBase* b = it->value;
  // A filled buffer that nobody has popped yet also has queued set, so it is refused too.
  if (b->queued || b->beingFilled) {
    bufferMapMutex.release();
    return _reportError(GVSP_BUFFER_QUEUED, "The camera buffer is still queued", kSource, __LINE__);
  }
  announced.erase(it);
  bufferMapMutex.release();
  delete b;
  return 0;
}

int32_t GevStream::start(int64_t) {
  if (!channelOpen)
    return _reportError(QXERROR_NOT_CREATED, "Cannot start camera stream, stream not opened.", kSource, __LINE__);
  uint32_t scps = 0;
  const int32_t r = device->controlChannel->readReg(registerAddress(kScps), &scps);
  if (r != 0) return r;
  // Masks off the flag bits: 0x400005C0 gives 1472.
  packetSize = int32_t(scps & 0xFFFF);
  lastDroppedBlock = 0;
  // Stored last with release order, so a receive path that sees started also sees the packet size
  // and the reset block number.
  __atomic_store_n(&started, uint8_t(1), __ATOMIC_RELEASE);
  return 0;
}

void GevStream::_emptyOutputQueue() {
  GevBufferBase* b;
  while (outputQueue.pop(&b)) b->queued = 0;
}

// Buffers the application has popped and still holds have queued clear, so they are taken back as
// well.
void GevStream::_requeueUnqueued() {
  bufferMapMutex.request(0);
  for (auto it = announced.begin(); it != announced.end(); ++it) {
    GevBufferBase* b = it->value;
    if (b->queued) continue;
    b->newData = 0;
    b->queued = 1;
    link->queueBuffer(b);
  }
  bufferMapMutex.release();
}

int32_t GevStream::flush(int32_t mode) {
  GevBufferBase* b;
  switch (mode) {
    // Unfilled buffers pass through deliver, so an installed buffer handler runs once for each.
    case 0:
      while (link->takeQueuedBuffer(&b)) deliver(b);
      return 0;
    case 1:
      _emptyOutputQueue();
      return 0;
    case 2:
      link->flushPool();
      // Must come before the requeue: it clears queued, and the requeue skips buffers that still
      // have it set.
      _emptyOutputQueue();
      _requeueUnqueued();
      return 0;
    case 3:
      _requeueUnqueued();
      return 0;
    case 4:
      while (link->takeQueuedBuffer(&b)) b->queued = 0;
      link->flushPool();
      _emptyOutputQueue();
      return 0;
    default:
      return _reportError(QXERROR_BAD_PARAMETER, "Cannot flush camera stream, unknown flush mode", kSource, __LINE__);
  }
}

int32_t GevStream::popOutputBuffer(GenTlBuffer** buffer) {
  GevBufferBase* b;
  if (!outputQueue.pop(&b)) return QXERROR_NO_DATA;
  // Hands the buffer to the application, which may now revoke it or queue it again.
  b->queued = 0;
  *buffer = b;
  return 0;
}

int32_t GevStream::queueBuffer(GenTlBuffer* buffer) {
  // The type check must precede the downcast below.
  if (buffer == nullptr || buffer->getType() != GenTlGevBuffer)
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot queue camera buffer, invalid buffer.", kSource, __LINE__);
  auto* b = static_cast<GevBufferBase*>(buffer);
  if (b->queued) return _reportError(GVSP_BUFFER_QUEUED, "Cannot queue camera buffer, already queued.", kSource, __LINE__);
  b->newData = 0;
  b->queued = 1;
  link->queueBuffer(b);
  return 0;
}

int32_t GevStream::getQueuedCount() { return link != nullptr ? link->getQueuedCount() : 0; }

// Gives null when the stream is stopped or when both queues are empty. With four buffers all
// waiting unread, the fifth block reuses the buffer of the first.
GevBufferBase* GevStream::takeInputBuffer() {
  // Read in the receive path while a stop on another thread clears it.
  if (__atomic_load_n(&started, __ATOMIC_ACQUIRE) == 0) return nullptr;
  GevBufferBase* buffer = nullptr;
  if (!link->takeQueuedBuffer(&buffer)) {
    // The application keeps every buffer: its oldest unread block goes.
    if (!outputQueue.pop(&buffer)) return nullptr;
    _logWarning("Camera: input queue underrun, dropped block %ld", long(buffer->blockId));
    ParcelSvc::postParcel(kParcelCameraStream, parcelId, kTraceInputUnderrun, 1);
  }
  buffer->beingFilled = 1;
  return buffer;
}

// The flags are set before the push because another thread may pop the buffer at once. The handler
// runs after it, so it can already pop this buffer.
void GevStream::deliver(GevBufferBase* buffer) {
  buffer->beingFilled = 0;
  buffer->newData = 1;
  outputQueue.push(buffer);
  if (!bufferHandler.isDefault()) bufferHandler(this);
}

// A block without a buffer is reported once under that code, and other codes for the same block
// are then dropped: after GVSP_NO_BUFFER for block 17, a further error for 17 is silent, while one
// for 18 is reported.
void GevStream::reportDroppedBlock(int32_t code, uint64_t blockId) {
  if (code == GVSP_NO_BUFFER) {
    lastDroppedBlock = blockId;
  } else if (blockId == lastDroppedBlock) {
    return;
  }
  if (errorHandler.isDefault()) return;
  GevStreamEventDroppedBlock event(uint32_t(code), blockId);
  errorHandler(this, &event);
}

void GevStream::testPacketArrived(bool good) {
  // Stored before the event is set, because probePacketSize reads it as soon as its wait returns.
  testDataGood = good ? 1 : 0;
  testEvent.set();
}

}  // namespace QXC
