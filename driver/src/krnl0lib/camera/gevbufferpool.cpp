/*
 * Assigns incoming packets to buffers by block id and lets a flush pull a partly filled buffer out
 * from under the receive path. The receive side calls getBlockBuffer() for a packet, then
 * release(), or complete() when the packet finished the block. The single pool has no lock: take()
 * raises flushing and waits for packetSeen. The aggregation pool uses one mutex for its slots and
 * one for each link's reference, requested in that order wherever both are held. Blocks that lose
 * their buffer to a newer one are reported to the stream as dropped.
 */
#include "krnl0lib/camera/gevbufferpool.h"

#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbuffer.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/realtime/realtimer.h"

namespace QXC {
namespace {

constexpr uint8_t kParcelCameraStream = 20;
constexpr uint16_t kTraceBlockReplaced = 5;
// The single pool waits in steps of 10 us for the receive context to pass.
constexpr int64_t kSingleStep = 100;
// With steps of 10 us, 100 of them give the receive context 1 ms and 25 give it 250 us.
constexpr int32_t kSingleStepsWaiting = 100, kSingleStepsNotWaiting = 25;
// The aggregation pool looks again every 5 us, for at most 1 ms.
constexpr int64_t kAggregationStep = 50;
constexpr int64_t kAggregationLimit = 10'000;

// Busy wait on master time: the receive context runs on another CPU.
void spin(int64_t time) {
  const int64_t start = _taskMasterTime();
  while (_taskMasterTime() - start < time) __builtin_ia32_pause();
}

}  // namespace

// A recorded failure wins even when the packet count is full. Otherwise, with 7 of 10 packets
// stored, the result is the in-progress code carrying 7 in its low 16 bits.
int32_t droppedBlockCode(GevBuffer* buffer) {
  const uint32_t status = __atomic_load_n(&buffer->status, __ATOMIC_ACQUIRE);
  if (status != uint32_t(GVSP_BLOCK_IN_PROGRESS)) return int32_t(status);
  const uint32_t stored = __atomic_load_n(&buffer->packetsStored, __ATOMIC_ACQUIRE);
  if (int32_t(stored) == buffer->packetsExpected) return GVSP_BLOCK_COMPLETE;
  return withLow16(GVSP_BLOCK_IN_PROGRESS, stored);
}

// --- single pool --------------------------------------------------------------------

GevBuffer* GevStreamSingleBufferPool::getBlockBuffer(uint64_t blockId, int32_t) {
  // While take() is flushing, the packet gets no buffer; setting packetSeen tells take() that the
  // receive context has noticed and ends its wait.
  if (flushing) {
    packetSeen = 1;
    return nullptr;
  }
  GevBuffer* buffer = current;
  if (buffer != nullptr && buffer->blockId == blockId) return buffer;
  // A packet of another block ends the one in progress: its buffer is reused at once instead of
  // taking a new input buffer. The old id and code are read before beginBlock() starts the buffer
  // on the new block.
  if (buffer != nullptr) {
    const uint64_t old = buffer->blockId;
    stream->reportDroppedBlock(droppedBlockCode(buffer), old);
    ParcelSvc::postParcel(kParcelCameraStream, parcelId != nullptr ? *parcelId : 0, kTraceBlockReplaced, 1);
  } else {
    buffer = static_cast<GevBuffer*>(stream->takeInputBuffer());
    if (buffer == nullptr) return nullptr;
    current = buffer;
  }
  buffer->beginBlock(blockId);
  return buffer;
}

void GevStreamSingleBufferPool::release(GevBuffer*, int32_t) {
  if (flushing) packetSeen = 1;
}

void GevStreamSingleBufferPool::complete(GevBuffer* buffer, int32_t) {
  if (current == buffer) current = nullptr;
  if (flushing) packetSeen = 1;
}

// Raises flushing, then waits until a packet passes through the pool or the steps run out, which
// is the normal end when the camera sends nothing. The buffer is taken in both cases, so result is
// 0 here even after the full wait.
GevBuffer* GevStreamSingleBufferPool::take(bool wait, int32_t* result) {
  flushing = 1;
  packetSeen = 0;
  const int32_t steps = wait ? kSingleStepsWaiting : kSingleStepsNotWaiting;
  for (int32_t i = 0; i < steps && !packetSeen; ++i) spin(kSingleStep);
  GevBuffer* buffer = current;
  current = nullptr;
  flushing = 0;
  if (result != nullptr) *result = 0;
  return buffer;
}

// --- aggregation pool ---------------------------------------------------------------

GevStreamAggregationBufferPool::GevStreamAggregationBufferPool(GevStream* stream, int32_t count) : stream(stream) {
  for (int32_t i = 0; i < count; ++i) links.append(_Ptr<GevLinkSlotRef>(new GevLinkSlotRef()));
}

GevStreamAggregationBufferPool::GevLinkSlotRef* GevStreamAggregationBufferPool::_ref(int32_t linkIndex) {
  if (linkIndex < 0 || linkIndex >= links.size()) return nullptr;
  return links[linkIndex].get();
}

// Clearing users together with the slot makes a later release() for a packet still in hand
// harmless: it finds no slot and counts nothing down.
void GevStreamAggregationBufferPool::_detach(GevLinkSlotRef* r) {
  if (r->slot != nullptr) --r->slot->attachedLinks;
  r->slot = nullptr;
  r->users = 0;
}

void GevStreamAggregationBufferPool::_attach(GevLinkSlotRef* r, Slot* s) {
  ++s->attachedLinks;
  r->slot = s;
  // The packet that caused the attachment is the first user; its release() brings the count to 0
  // while the link stays attached for the block's next packets.
  r->users = 1;
  r->stale = 0;
}

GevBuffer* GevStreamAggregationBufferPool::getBlockBuffer(uint64_t blockId, int32_t linkIndex) {
  GevLinkSlotRef* r = _ref(linkIndex);
  if (r == nullptr) {
    _logWarning("Camera: Denied GEV buffer request on invalid redirector '%d'", linkIndex);
    return nullptr;
  }
  r->mutex.request(0);
  // Quick path for the usual case of a link's next packet belonging to the same block; it needs
  // the link's mutex alone. A stale reference fails the test, which sends the packet to the full
  // search below.
  if (r->slot != nullptr && !r->stale && r->slot->buffer != nullptr && r->slot->buffer->blockId == blockId) {
    ++r->users;
    GevBuffer* buffer = r->slot->buffer;
    r->mutex.release();
    return buffer;
  }
  r->mutex.release();

  GevBuffer* result = nullptr;
  bool dropped = false;
  int32_t droppedCode = 0;
  uint64_t droppedId = 0;
  // The link's mutex was let go above so that the pool's can be requested first. complete() and
  // take() use the same order; the reverse here could deadlock with them.
  mutex.request(0);
  r->mutex.request(0);
  _detach(r);
  for (Slot& s : slots) {
    // Another link may have started this block already, and then both share its buffer. A closing
    // slot is passed over so that take() can drain it.
    if (s.buffer != nullptr && !s.closing && s.buffer->blockId == blockId) {
      _attach(r, &s);
      result = s.buffer;
      break;
    }
  }
  if (result == nullptr) {
    for (Slot& s : slots) {
      if (s.buffer != nullptr) continue;
      GevBuffer* buffer = static_cast<GevBuffer*>(stream->takeInputBuffer());
      if (buffer == nullptr) break;
      buffer->beginBlock(blockId);
      s = Slot{buffer, 0, 0};
      _attach(r, &s);
      result = buffer;
      break;
    }
  }
  // No slot could be filled, so one that no link is attached to gives up its block: the one at the
  // greatest unsigned distance from the new id. For new block 12 with slots at 10 and 11, the
  // distances are 2 and 1, and block 10 is dropped.
  if (result == nullptr) {
    Slot* oldest = nullptr;
    uint64_t farthest = 0;
    for (Slot& s : slots) {
      if (s.buffer == nullptr || s.closing || s.attachedLinks != 0) continue;
      const uint64_t difference = blockId - s.buffer->blockId;
      if (difference != 0 && difference > farthest) {
        farthest = difference;
        oldest = &s;
      }
    }
    if (oldest != nullptr) {
      dropped = true;
      droppedCode = droppedBlockCode(oldest->buffer);
      droppedId = oldest->buffer->blockId;
      oldest->buffer->beginBlock(blockId);
      oldest->attachedLinks = 0;
      oldest->closing = 0;
      _attach(r, oldest);
      result = oldest->buffer;
    }
  }
  r->mutex.release();
  mutex.release();
  // Reported after both mutexes are released, from the code and id saved before the buffer was
  // restarted.
  if (dropped) stream->reportDroppedBlock(droppedCode, droppedId);
  return result;
}

void GevStreamAggregationBufferPool::release(GevBuffer* buffer, int32_t linkIndex) {
  GevLinkSlotRef* r = _ref(linkIndex);
  if (r == nullptr) return;
  r->mutex.request(0);
  // Counts down only while the link still points at this buffer; after a detach or a move to
  // another block the call changes nothing.
  if (r->slot != nullptr && r->slot->buffer == buffer && r->users > 0) --r->users;
  r->mutex.release();
}

void GevStreamAggregationBufferPool::complete(GevBuffer* buffer, int32_t linkIndex) {
  release(buffer, linkIndex);
  mutex.request(0);
  for (Slot& s : slots) {
    if (s.buffer != buffer) continue;
    // References hold plain pointers to the slot, so every link is detached before the slot is
    // emptied for reuse.
    for (auto& link : links) {
      GevLinkSlotRef* r = link.get();
      r->mutex.request(0);
      if (r->slot == &s) _detach(r);
      r->mutex.release();
    }
    s = Slot{};
  }
  mutex.release();
}

int32_t GevStreamAggregationBufferPool::getActiveCount() {
  int32_t n = 0;
  for (Slot& s : slots) n += s.buffer != nullptr ? 1 : 0;
  return n;
}

// Each pass under the pool mutex detaches idle links and then takes the first slot without
// attached links. One call returns one buffer; another occupied slot is marked closing and stays
// in the pool. Without wait there is a single pass, and null with result 0 can also mean that a
// slot is still being filled.
GevBuffer* GevStreamAggregationBufferPool::take(bool wait, int32_t* result) {
  if (result != nullptr) *result = 0;
  const int64_t start = _taskMasterTime();
  for (;;) {
    GevBuffer* taken = nullptr;
    bool filling = false;
    mutex.request(0);
    for (Slot& s : slots) {
      if (s.buffer == nullptr) continue;
      // A link that is attached but has no packet in hand lets go here:
      // waiting for its next packet could wait for ever once the camera has
      // stopped.
      for (auto& link : links) {
        GevLinkSlotRef* r = link.get();
        r->mutex.request(0);
        if (r->slot == &s && r->users == 0) _detach(r);
        r->mutex.release();
      }
      if (taken == nullptr && s.attachedLinks == 0) {
        taken = s.buffer;
        s = Slot{};
        continue;
      }
      s.closing = 1;
      filling = true;
      for (auto& link : links) {
        // Turns the link's next packet away from the quick path, so it no longer adds users to the
        // closing slot.
        if (link->slot == &s) link->stale = 1;
      }
    }
    mutex.release();
    if (taken != nullptr) return taken;
    if (!wait || !filling) return nullptr;
    // The limit of 10,000 units is 1 ms; the slot then stays in the pool, and the time-out code
    // tells this null from an empty pool.
    if (_taskMasterTime() - start >= kAggregationLimit) {
      if (result != nullptr) *result = QXERROR_TIMEOUT;
      return nullptr;
    }
    spin(kAggregationStep);
  }
}

}  // namespace QXC
