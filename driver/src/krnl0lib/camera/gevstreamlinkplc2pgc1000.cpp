/*
 * Cycles frame buffers between a stream and the capture card on its adapter. Buffers wait in
 * inputQueue until refill posts them; the card's notification triggers a real-time task that takes
 * finished records back, decodes them, and delivers the buffer or recycles it. The posted counter
 * tracks what the card holds, and postLock keeps posting and flushing apart. create has to find
 * the card before buffers can be made, and teardown silences the card before it stops the task.
 */
#include "krnl0lib/camera/gevstreamlinkplc2pgc1000.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "kernel/task.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbufferplc2pgc1000.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevplc2pgc1000packet.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/othernics/pgc1000/plc2nicadapter.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/camera/gevstreamlinkplc2pgc1000";
constexpr int32_t kRecvPriority = 192;
constexpr int32_t kRecvStack = 0x10000;
constexpr int64_t kTaskStopLimit = 5'000'000;
constexpr uint32_t kPacketRegion = 4096;
constexpr uint8_t kNoAddress[4] = {};
}  // namespace

GevStreamLinkPlc2Pgc1000::GevStreamLinkPlc2Pgc1000(const GevAdapter& adapter, const SocketConfig& config,
                                                   GevStream* stream)
    : UdpSocket(adapter.ip, config), stream(stream), adapter(adapter) {}

GevStreamLinkPlc2Pgc1000::~GevStreamLinkPlc2Pgc1000() {
  if (pgc != nullptr) {
    pgc->setGvspStreamTarget(kNoAddress, kNoAddress, 0);
    // The empty delegate replaces _wakeTask before recvTask is deleted, so a later notification
    // has no stale task pointer to follow.
    pgc->setGvspNotification(_Delegate<void()>());
    // The card lets go of the buffers before they can go.
    flushPool();
  }
  if (recvTask != nullptr) {
    // A dormant, inactive task skips the stop sequence. Any other is asked to abort, and killed
    // only if pollStopped gives up, so the delete comes after the stop.
    if (!(recvTask->dormant && !recvTask->isActive())) {
      recvTask->requestAbort();
      recvTask->reschedule();
      if (!recvTask->pollStopped(kTaskStopLimit)) recvTask->kill(0);
    }
    delete recvTask;
  }
  pgc = nullptr;
  // Popping into null discards the waiting pointers; the buffers themselves are not deleted here.
  while (inputQueue.pop(nullptr)) {
  }
  _detachFromLower();
}

int GevStreamLinkPlc2Pgc1000::create() {
  NetworkAdapter* controller = adapter.controller;
  if (controller == nullptr || !controller->hasGvspReceiver()) {
    return _reportError(kNoPgc1000Receiver, "Cannot create stream link, requires PLC2 PGC1000 adapter", kSource,
                        __LINE__);
  }
  // The hasGvspReceiver test above is what justifies this downcast.
  pgc = static_cast<Plc2NicAdapter*>(controller);
  _log("Creating GEV stream link on PLC2 PGC1000 adapter, firmware version: 0x%08X", unsigned(pgc->firmwareValue()));
  const int r = UdpSocket::create();
  if (r != 0) return r;
  // The task exists before the notification that triggers it, and the stream target is set last,
  // so the wake path is ready when the card is told what to receive.
  recvTask = new RealTimeTask(_Delegate<void()>(this, &GevStreamLinkPlc2Pgc1000::recvPacket), kRecvPriority,
                              kRecvStack, nullptr, nullptr);
  pgc->setGvspNotification(_Delegate<void()>(this, &GevStreamLinkPlc2Pgc1000::_wakeTask));
  const uint32_t camera = stream->device != nullptr ? stream->device->controlIp : 0;
  const uint32_t host = localIpv4();
  // The host-order address is split high byte first: 0x0A0B0C0D becomes 0A, 0B, 0C, 0D. Without a
  // device the camera address is 0.
  const uint8_t cameraBytes[4] = {uint8_t(camera >> 24), uint8_t(camera >> 16), uint8_t(camera >> 8), uint8_t(camera)};
  const uint8_t hostBytes[4] = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
  return pgc->setGvspStreamTarget(cameraBytes, hostBytes, localPort());
}

void GevStreamLinkPlc2Pgc1000::_wakeTask() {
  // Interrupt level: only signals.
  if (recvTask != nullptr) recvTask->trigger();
}

// The caller gets a buffer only once its memory is allocated; on failure the half-made buffer is
// deleted and *out stays null.
int32_t GevStreamLinkPlc2Pgc1000::createBuffer(GevBufferBase** out, int32_t size, uint64_t userContext) {
  *out = nullptr;
  if (pgc == nullptr) return kPgc1000NoLink;
  auto* buffer = new GevBufferPlc2Pgc1000(pgc);
  const int32_t r = buffer->allocateGrabberMemory(static_cast<PciNode*>(pgc->mac != nullptr ? pgc->mac->owner : nullptr), size);
  if (r != 0) {
    delete buffer;
    return r;
  }
  buffer->stream = stream;
  buffer->userContext = userContext;
  *out = buffer;
  return 0;
}

void GevStreamLinkPlc2Pgc1000::queueBuffer(GevBufferBase* buffer) {
  // The type test guards the cast below; null and buffers of another type are ignored without an
  // error.
  if (buffer == nullptr || buffer->getType() != GenTlGevBuffer) return;
  auto* b = static_cast<GevBufferPlc2Pgc1000*>(buffer);
  b->status = uint32_t(GVSP_BLOCK_IN_PROGRESS);
  inputQueue.push(b);
  refill();
}

// Moves waiting buffers to the card until the queue is empty or the card refuses one. With three
// waiting and room for two, posted rises by 2 and the third goes back to inputQueue, to be tried
// when a later completion or queued buffer calls this again.
void GevStreamLinkPlc2Pgc1000::refill() {
  if (pgc == nullptr || detached) return;
  GevBufferPlc2Pgc1000* b = nullptr;
  while (inputQueue.pop(&b)) {
    bool accepted;
    {
      _SpinGuard guard(postLock);
      accepted = pgc->postGvspBuffer(b->packet);
    }
    if (!accepted) {
      inputQueue.push(b);
      return;
    }
    __atomic_add_fetch(&posted, 1, __ATOMIC_ACQ_REL);
  }
}

// Hands out only buffers that have not reached the card; on an empty queue *buffer is left
// untouched.
bool GevStreamLinkPlc2Pgc1000::takeQueuedBuffer(GevBufferBase** buffer) {
  GevBufferPlc2Pgc1000* b = nullptr;
  if (!inputQueue.pop(&b)) return false;
  *buffer = b;
  return true;
}

// Buffers at the card plus those still waiting: 4 posted and 2 queued give 6. The two reads are
// separate, so the sum is a momentary figure while the task runs.
int32_t GevStreamLinkPlc2Pgc1000::getQueuedCount() { return __atomic_load_n(&posted, __ATOMIC_ACQUIRE) + inputQueue.size(); }

// Recycles a buffer whose block is not delivered, so that a dropped block costs the pool nothing.
void GevStreamLinkPlc2Pgc1000::_requeue(GevBufferPlc2Pgc1000* buffer) {
  buffer->status = uint32_t(GVSP_BLOCK_IN_PROGRESS);
  inputQueue.push(buffer);
  refill();
}

void GevStreamLinkPlc2Pgc1000::recvPacket() {
  // One wake may stand for several finished blocks, so the loop drains the card until it has no
  // record left. detached is tested again before each record.
  while (pgc != nullptr && !detached) {
    GvspPacket* record = pgc->takeGvspBuffer(false);
    if (record == nullptr) return;
    __atomic_sub_fetch(&posted, 1, __ATOMIC_ACQ_REL);
    // The slot just freed is filled before decoding starts, so the card does not wait for the work
    // below.
    refill();
    auto* buffer = static_cast<GevBufferPlc2Pgc1000*>(record->owner);
    const GevPlc2Pgc1000Packet decoded(static_cast<const uint8_t*>(record->leader.address), record->leaderLength,
                                       static_cast<const uint8_t*>(record->trailer.address), record->trailerLength,
                                       kPacketRegion, stream->probing != 0);
    if (decoded.testPacket) {
      _logWarning("GevStreamLinkPlc2Pgc1000::recvPacket; dropped unexpected test packet");
      _requeue(buffer);
      continue;
    }
    if (!decoded.valid || record->flag != 0) {
      // A block the card could not put together whole (a packet lost on
      // the wire) is reported, as a lost block of the datagram path is.
      if (!decoded.valid) _logWarning("GevStreamLinkPlc2Pgc1000::recvPacket; dropped due to invalid packet");
      // A nonzero flag alone is reported as incomplete too, just without the warning; either way
      // the buffer is recycled and not delivered.
      stream->reportDroppedBlock(int32_t(GVSP_BLOCK_INCOMPLETE), decoded.blockId);
      _requeue(buffer);
      continue;
    }
    // Blocks that finish while the stream is not started are recycled without being reported as
    // dropped.
    if (__atomic_load_n(&stream->started, __ATOMIC_ACQUIRE) == 0) {
      _requeue(buffer);
      continue;
    }
    buffer->blockId = decoded.blockId;
    // Buffers are reused, so both areas are cleared first: a shorter leader or trailer would
    // otherwise be followed by bytes of an earlier block. The copies are capped at the size of
    // each area.
    std::memset(buffer->leader, 0, sizeof buffer->leader);
    std::memset(buffer->trailer, 0, sizeof buffer->trailer);
    std::memcpy(buffer->leader, decoded.leaderPayload,
                decoded.leaderPayloadLength < gvsp::kLeaderBytes ? decoded.leaderPayloadLength : gvsp::kLeaderBytes);
    buffer->parseLeader();
    std::memcpy(buffer->trailer, decoded.trailerPayload,
                decoded.trailerPayloadLength < gvsp::kTrailerBytes ? decoded.trailerPayloadLength : gvsp::kTrailerBytes);
    buffer->parseTrailer();
    // The card's byte count is bounded by the buffer.
    buffer->filled = record->payloadWord <= uint32_t(buffer->size) ? record->payloadWord : uint32_t(buffer->size);
    buffer->status = uint32_t(GVSP_BLOCK_COMPLETE);
    stream->deliver(buffer);
  }
}

void GevStreamLinkPlc2Pgc1000::flushPool() {
  if (pgc == nullptr) return;
  // The FIFOs are reset before the records are collected, and postLock keeps refill from posting
  // new ones during the loop. The buffers are only marked as no longer queued; they do not return
  // to inputQueue.
  pgc->resetGvspFifos();
  _SpinGuard guard(postLock);
  while (GvspPacket* record = pgc->takeGvspBuffer(true)) {
    __atomic_sub_fetch(&posted, 1, __ATOMIC_ACQ_REL);
    auto* buffer = static_cast<GevBufferPlc2Pgc1000*>(record->owner);
    buffer->queued = 0;
    buffer->beingFilled = 0;
    buffer->newData = 1;
  }
}

void GevStreamLinkPlc2Pgc1000::detachStream() {
  // Set before the flush, because refill and recvPacket both test it: otherwise waiting buffers
  // could be posted again behind the flush. The task is stopped here but deleted only in the
  // destructor.
  __atomic_store_n(&detached, uint8_t(1), __ATOMIC_SEQ_CST);
  if (pgc != nullptr) {
    pgc->setGvspNotification(_Delegate<void()>());
    flushPool();
  }
  // The receive task may be inside a block for this stream: it leaves first.
  if (recvTask != nullptr && !(recvTask->dormant && !recvTask->isActive())) {
    recvTask->requestAbort();
    recvTask->reschedule();
    if (!recvTask->pollStopped(kTaskStopLimit)) recvTask->kill(0);
  }
}

void GevStreamLinkPlc2Pgc1000::beginTestPacket() {
  // Clearing the word here lets endTestPacket take any nonzero value as a test packet that came in
  // between.
  if (pgc != nullptr) pgc->clearTestPacketInfo();
}

void GevStreamLinkPlc2Pgc1000::endTestPacket() {
  if (pgc == nullptr) return;
  const uint32_t info = pgc->readTestPacketInfo();
  _log("GevStreamLinkPlc2Pgc1000::endTestPacket; gvspTestPacketInfo=0x%08x", unsigned(info));
  if (info != 0 && stream->probing) stream->testPacketArrived(true);
}

int32_t GevStreamLinkPlc2Pgc1000::sendDatagram(uint32_t ipv4, uint16_t toPort, const void* data, int32_t length) {
  int sent = 0;
  return sendTo(SocketAddress{ipv4Address(ipv4), kProtocolUdp, toPort}, data, length, &sent);
}

}  // namespace QXC
