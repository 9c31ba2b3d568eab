/*
 * Buffers log records in a byte ring and passes them on through four interchangeable sinks: one
 * keeps records in blocks of their own, one overwrites its oldest, one writes into the tracer's
 * ring and one sends datagrams. A writer calls reserve, fills the returned bytes and calls commit,
 * which relies on the length remembered by reserve. Reserving moves the write offset and consuming
 * the read offset, while the atomic used count alone tells whether an entry is ready. The sinks
 * differ mainly in what they do when room runs out.
 */
#include "krnl0lib/frame/msgsink.h"

#include "cpl/blockalloc.h"
#include "hw/percpu.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/netcalls.h"

#include <cstring>

namespace QXC {

// --- message ring --------------------------------------------------------------

namespace {

// Entries follow each other without padding, so a length may stand at an unaligned offset; memcpy
// reads it correctly there.
int32_t readLength(const MsgRing* ring, int32_t offset) {
  int32_t length;
  std::memcpy(&length, ring->data + offset, sizeof(length));
  return length;
}

void writeLength(MsgRing* ring, int32_t offset, int32_t length) {
  std::memcpy(ring->data + offset, &length, sizeof(length));
}

// A ring of the driver's own that holds nothing may start again at offset 0:
// then every record that fits into the empty data area is taken, wherever the
// offsets stood.
void rewindWhenEmpty(MsgRing* ring) {
  if (__atomic_load_n(&ring->used, __ATOMIC_ACQUIRE) == 0) {
    ring->readOffset = 0;
    ring->writeOffset = 0;
  }
}

}  // namespace

bool _fitsEmptyRing(const MsgRing* ring, int32_t length) {
  // The 9 bytes are the entry's length field (4), room for a later wrap marker (4) and the one
  // byte that _ringReserve keeps free. A capacity of 100 thus takes at most 91 bytes.
  return length >= 0 && int64_t(length) + 9 <= ring->capacity;
}

MsgRing* _ringInit(void* block, int32_t size) {
  auto* ring = static_cast<MsgRing*>(block);
  ring->used = 0;
  ring->readOffset = 0;
  ring->writeOffset = 0;
  ring->capacity = size - kMsgRingHeader;
  ring->reserved = 0;
  return ring;
}

uint8_t* _ringReserve(MsgRing* ring, int32_t length) {
  if (length < 0) return nullptr;
  int64_t r = ring->readOffset;
  int64_t w = ring->writeOffset;
  int64_t c = ring->capacity;
  // With the write offset behind the read offset, only the gap between them is free. Otherwise the
  // larger of the tail and the front counts, since an entry is never split. Capacity 100, read 40,
  // write 80: the tail gives 12, the front 36, so up to 35 bytes fit.
  int64_t free = (w < r) ? r - w - 4 : (c - w - 8 > r - 4 ? c - w - 8 : r - 4);
  if (free - 1 < length) return nullptr;
  // The tail must hold the length field, the entry and 4 bytes for a later marker. In the example
  // above, 20 bytes need 28 but only 20 remain, so the marker goes to offset 80 and the entry to
  // the front.
  if (c - w < int64_t(length) + 8) {
    writeLength(ring, int32_t(w), 0);  // wrap marker
    w = 0;
  }
  writeLength(ring, int32_t(w), length);
  w += 4;
  uint8_t* entry = ring->data + w;
  ring->writeOffset = int32_t(w + length);
  return entry;
}

void _ringCommit(MsgRing* ring, int32_t length) {
  // The count covers the entry and its length field, but not a wrap marker or the skipped tail.
  // The release order makes the filled bytes visible to a reader that sees the new count.
  __atomic_fetch_add(&ring->used, length + 4, __ATOMIC_RELEASE);
}

bool _ringConsume(MsgRing* ring, int32_t* length, uint8_t** bytes) {
  if (__atomic_load_n(&ring->used, __ATOMIC_ACQUIRE) == 0) return false;
  int32_t r = ring->readOffset;
  int32_t n = readLength(ring, r);
  // Length 0 is the wrap marker: the real entry starts at offset 0.
  if (n == 0) {
    r = 0;
    n = readLength(ring, 0);
  }
  __atomic_fetch_sub(&ring->used, n + 4, __ATOMIC_ACQ_REL);
  ring->readOffset = r + n + 4;
  if (length != nullptr) *length = n;
  // The bytes are not copied out: the pointer holds only until a later reserve reuses that space.
  if (bytes != nullptr) *bytes = ring->data + r + 4;
  return true;
}

void _ringClear(MsgRing* ring) {
  // Taking the count in one step fixes what is dropped; an entry committed during the walk adds to
  // the fresh count and stays.
  int32_t bytes = __atomic_exchange_n(&ring->used, 0, __ATOMIC_ACQ_REL);
  int32_t r = ring->readOffset;
  while (bytes > 0) {
    int32_t n = readLength(ring, r);
    if (n == 0) {
      r = 0;
      n = readLength(ring, 0);
    }
    r += n + 4;
    bytes -= n + 4;
  }
  ring->readOffset = r;
}

// --- sinks ---------------------------------------------------------------------

namespace {

void takeFromRing(MsgRing* ring, MsgRecord* out) {
  out->length = 0;
  out->bytes = nullptr;
  if (ring != nullptr) _ringConsume(ring, &out->length, &out->bytes);
}

}  // namespace

// VectorMsgSink

VectorMsgSink::VectorMsgSink()
    : ring_(_ringInit(_allocBlock(kRingSize), kRingSize)),
      entries_(nullptr),
      count_(0),
      allocated_(0),
      pending_(nullptr),
      pendingLength_(0),
      cursor_(-1) {}

VectorMsgSink::~VectorMsgSink() {
  // Must come first: it walks the entry array to free the record blocks and resets the ring, both
  // of which are freed next.
  clear();
  _freeBlock(entries_);
  if (ring_ != nullptr) _freeBlock(ring_);
}

uint8_t* VectorMsgSink::reserve(int32_t length) {
  if (length < 0) return nullptr;
  pending_ = static_cast<uint8_t*>(_tryAllocBlock(size_t(length)));
  pendingLength_ = length;
  return pending_;
}

bool VectorMsgSink::_append(int32_t length, uint8_t* block) {
  if (count_ == allocated_) {
    // Capacity grows 1, 2, 4, 8. The old array is freed only after the copy, so a failed
    // allocation leaves the kept records intact.
    int32_t grown = allocated_ == 0 ? 1 : allocated_ * 2;
    auto* bigger = static_cast<Entry*>(_tryAllocBlock(sizeof(Entry) * size_t(grown)));
    if (bigger == nullptr) return false;
    if (count_ > 0) std::memcpy(bigger, entries_, sizeof(Entry) * size_t(count_));
    _freeBlock(entries_);
    entries_ = bigger;
    allocated_ = grown;
  }
  entries_[count_++] = Entry{length, block, 1};
  return true;
}

void VectorMsgSink::_copyIntoRing(const uint8_t* bytes, int32_t length) {
  // Checked before the loop, so that an oversized record does not push out everything else for
  // nothing.
  if (ring_ == nullptr || !_fitsEmptyRing(ring_, length)) return;
  uint8_t* entry;
  for (;;) {
    entry = _ringReserve(ring_, length);
    if (entry != nullptr) break;
    if (!_ringConsume(ring_, nullptr, nullptr)) {
      // An empty ring can still refuse a fitting entry: with capacity 100 and both offsets at 50,
      // only 45 bytes fit, after the rewind 91.
      rewindWhenEmpty(ring_);
      entry = _ringReserve(ring_, length);
      if (entry == nullptr) return;  // larger than the whole ring
      break;
    }
  }
  std::memcpy(entry, bytes, size_t(length));
  _ringCommit(ring_, length);
}

void VectorMsgSink::commit() {
  if (pending_ == nullptr) return;
  uint8_t* block = pending_;
  int32_t length = pendingLength_;
  // From here the block belongs to the entry list, or is freed if the list cannot grow; a second
  // commit finds nothing pending.
  pending_ = nullptr;
  if (!_append(length, block)) {
    _freeBlock(block);
    return;
  }
  _copyIntoRing(block, length);
}

// Walks the kept records without removing them. After the last one it returns an empty record and
// resets the cursor, so the next call starts over.
void VectorMsgSink::take(MsgRecord* out) {
  ++cursor_;
  if (cursor_ < count_) {
    out->length = entries_[cursor_].length;
    out->bytes = entries_[cursor_].block;
    return;
  }
  cursor_ = -1;
  out->length = 0;
  out->bytes = nullptr;
}

// Ends the ring copy and trims the array to its count; the records stay readable through take.
void VectorMsgSink::retire() {
  if (ring_ != nullptr) {
    _freeBlock(ring_);
    ring_ = nullptr;
  }
  if (count_ < allocated_) {
    Entry* trimmed = nullptr;
    if (count_ > 0) {
      trimmed = static_cast<Entry*>(_tryAllocBlock(sizeof(Entry) * size_t(count_)));
      if (trimmed == nullptr) return;  // keeps the larger storage
      std::memcpy(trimmed, entries_, sizeof(Entry) * size_t(count_));
    }
    _freeBlock(entries_);
    entries_ = trimmed;
    allocated_ = count_;
  }
}

void VectorMsgSink::clear() {
  for (int32_t i = 0; i < count_; ++i) {
    if (entries_[i].owned) _freeBlock(entries_[i].block);
  }
  count_ = 0;
  cursor_ = -1;
  if (ring_ != nullptr) _ringInit(ring_, kRingSize);
}

// RingMsgSink

RingMsgSink::RingMsgSink(int32_t size) : ring_(nullptr), pendingLength_(0) {
  if (size < kMinimumSize) size = kMinimumSize;
  ring_ = _ringInit(_allocBlock(size_t(size)), size);
}

RingMsgSink::~RingMsgSink() { _freeBlock(ring_); }

uint8_t* RingMsgSink::reserve(int32_t length) {
  pendingLength_ = length;
  // A record that could not even go into the empty ring is refused before
  // anything is dropped for it.
  if (!_fitsEmptyRing(ring_, length)) return nullptr;
  uint8_t* entry;
  for (;;) {
    entry = _ringReserve(ring_, length);
    if (entry != nullptr) break;
    // Make room by dropping the oldest record; a record that does not fit
    // even into the empty ring is refused.
    if (!_ringConsume(ring_, nullptr, nullptr)) {
      rewindWhenEmpty(ring_);
      entry = _ringReserve(ring_, length);
      break;
    }
  }
  return entry;
}

// Call only after reserve returned room: the remembered length is counted without a check.
void RingMsgSink::commit() { _ringCommit(ring_, pendingLength_); }

void RingMsgSink::take(MsgRecord* out) { takeFromRing(ring_, out); }

void RingMsgSink::clear() { _ringClear(ring_); }

// TracerMsgSink

TracerMsgSink::TracerMsgSink(MsgRing* ring, int32_t blockSize)
    : ring_(ring), capacity_(0), pendingLength_(0) {
  int32_t limit = blockSize - kMsgRingHeader;
  // If the ring claims more than its block can hold, the smaller value kept here no longer equals
  // the ring's own, and _sane refuses every access.
  capacity_ = ring->capacity < limit ? ring->capacity : limit;
  if (capacity_ < 0) capacity_ = 0;
}

bool TracerMsgSink::_sane() const {
  // An offset may be at most capacity minus 4, so that a whole length field can be read there.
  int32_t r = ring_->readOffset;
  int32_t w = ring_->writeOffset;
  int32_t used = __atomic_load_n(&ring_->used, __ATOMIC_ACQUIRE);
  return ring_->capacity == capacity_ && r >= 0 && r <= capacity_ - 4 && w >= 0 &&
         w <= capacity_ - 4 && used >= 0 && used <= capacity_;
}

uint8_t* TracerMsgSink::reserve(int32_t length) {
  // The offsets live in memory the tracer writes: an entry is placed only
  // where it lies inside the block.
  if (!_sane()) return nullptr;
  pendingLength_ = length;
  return _ringReserve(ring_, length);
}

void TracerMsgSink::commit() { _ringCommit(ring_, pendingLength_); }

void TracerMsgSink::take(MsgRecord* out) {
  out->length = 0;
  out->bytes = nullptr;
  if (!_sane()) return;
  int32_t r = ring_->readOffset;
  int32_t n = readLength(ring_, r);
  int32_t start = n == 0 ? 0 : r;
  if (n == 0) n = readLength(ring_, 0);
  // Follows the same wrap step as _ringConsume but moves nothing, so an entry reaching past the
  // data area is refused before it is consumed.
  if (n < 0 || int64_t(start) + 4 + n > capacity_) return;
  takeFromRing(ring_, out);
}

void TracerMsgSink::clear() {
  if (!_sane()) return;
  MsgRecord record;
  do {
    // An empty ring and a refused entry both give length 0, so either ends the loop.
    take(&record);
  } while (record.length != 0);
}

// SocketMsgSink

namespace {
SinkNetwork* installedNetwork = nullptr;
}  // namespace

void _installSinkNetwork(SinkNetwork* network) { __atomic_store_n(&installedNetwork, network, __ATOMIC_RELEASE); }
SinkNetwork* _sinkNetwork() { return __atomic_load_n(&installedNetwork, __ATOMIC_ACQUIRE); }

SocketMsgSink::SocketMsgSink(SinkSocketConfig* config, MsgRing* previous)
    : ring_(_ringInit(_allocBlock(kBufferSize), kBufferSize)),
      pendingLength_(0),
      lastSendResult_(0),
      sent_(0),
      config_(config) {
  if (previous == nullptr || (config_->configured & kSocketComplete) != kSocketComplete) return;
  for (;;) {
    // The lock is taken anew for each record, letting writers in between. The send stays under it
    // because the bytes still lie in the previous ring.
    bool held = _logState.ringLock.request();
    int32_t length = 0;
    uint8_t* bytes = nullptr;
    bool more;
    {
      _ContextPush quiet(_executionLevel(), kContextQuiet);
      more = _ringConsume(previous, &length, &bytes);
      if (more) _send(bytes, length);
    }
    if (held) _logState.ringLock.release();
    if (!more) break;
  }
}

SocketMsgSink::~SocketMsgSink() { _freeBlock(ring_); }

uint8_t* SocketMsgSink::reserve(int32_t length) {
  if (length > kLargestRecord) return nullptr;
  // Commit consumes what it adds, so the ring is normally empty here and each record can start at
  // offset 0. Lengths 4068 to 4076 pass the check above, yet _ringReserve refuses them.
  rewindWhenEmpty(ring_);
  pendingLength_ = length;
  return _ringReserve(ring_, length);
}

void SocketMsgSink::_send(const uint8_t* record, int32_t length) {
  SinkNetwork* network = _sinkNetwork();
  if (network == nullptr) {
    lastSendResult_ = QXERROR_NOT_IMPLEMENTED;
    return;
  }
  lastSendResult_ = network->sendTo(config_->socket, config_->destination, record, length);
  // Unanswered traffic must not fill the adapter's receive queue.
  void* packet = nullptr;
  // Takes at most one waiting packet per send and gives it straight back.
  if (network->recvPacket(config_->adapter, &packet) == 0 && packet != nullptr) {
    network->releasePacket(config_->adapter, packet);
  }
  // Counts attempts, whatever the send returned; without a network nothing is counted.
  ++sent_;
}

void SocketMsgSink::commit() {
  _ringCommit(ring_, pendingLength_);
  int32_t length = 0;
  uint8_t* bytes = nullptr;
  // The record leaves the ring even when the configuration is incomplete, in which case it is
  // dropped unsent.
  if (!_ringConsume(ring_, &length, &bytes)) return;
  if ((config_->configured & kSocketComplete) == kSocketComplete) _send(bytes, length);
}

void SocketMsgSink::take(MsgRecord* out) { takeFromRing(ring_, out); }

}  // namespace QXC
