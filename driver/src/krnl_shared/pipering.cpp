// The pipe rings. Fields that the other side may change are read once into
// locals, checked, and only the locals are used after that.
#include "krnl_shared/pipering.h"

#include <cstring>

namespace QXC {

namespace {

// ---- access to shared fields --------------------------------------------------

int32_t _load(const void* p) { return __atomic_load_n(static_cast<const int32_t*>(p), __ATOMIC_ACQUIRE); }
// Release order makes everything written before this store, such as copied item bytes, visible to
// a side that then loads the new value with _load.
void _store(void* p, int32_t v) { __atomic_store_n(static_cast<int32_t*>(p), v, __ATOMIC_RELEASE); }
uint8_t _load8(const void* p) { return __atomic_load_n(static_cast<const uint8_t*>(p), __ATOMIC_ACQUIRE); }
int32_t _add(void* p, int32_t v) { return __atomic_add_fetch(static_cast<int32_t*>(p), v, __ATOMIC_ACQ_REL); }
int32_t _exchange(void* p, int32_t v) { return __atomic_exchange_n(static_cast<int32_t*>(p), v, __ATOMIC_ACQ_REL); }

// A length word in a data area may lie on any byte.
int32_t _readWord(const uint8_t* p) {
  // memcpy works at any address, while a cast to int32_t* would need a 4-byte boundary.
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void _writeWord(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// The first multiple of 4 within a 7-byte counter slot.
uint8_t* _slotWord(uint8_t* slot) {
  // Seven bytes are just enough for an aligned word: a slot starting at 1 modulo 4 loses 2 bytes
  // to rounding and one byte is left over, and one starting at 2 modulo 4 loses 2 and leaves 1.
  // The result depends on the address, so both sides must see the ring at the same offset modulo
  // 4. With the ring on a 4-byte boundary, a slot at offset 13 gives the word at 16, and one at 5
  // gives 8.
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(slot) + 3) & ~uintptr_t(3));
}

int32_t _min(int32_t a, int32_t b) { return a < b ? a : b; }

// Copies bytes into (or out of) a data area of size bytes from position,
// continuing at its start; the new position.
int32_t _copyIn(uint8_t* data, int32_t size, int32_t position, const uint8_t* source, int32_t bytes) {
  // Needs 0 <= position < size and bytes <= size, which the callers check, since the copy wraps at
  // most once. With size 12, position 8 and 8 bytes, 4 go to the end, 4 to the start, and the new
  // position is 4. A null source still advances the position.
  const int32_t first = _min(bytes, size - position);
  if (source != nullptr) std::memcpy(data + position, source, size_t(first));
  position += first;
  // A copy that ends exactly at the end yields 0, not size, because put and get refuse a position
  // equal to the byte size.
  if (position == size) position = 0;
  const int32_t rest = bytes - first;
  if (rest > 0) {
    if (source != nullptr) std::memcpy(data, source + first, size_t(rest));
    position = rest;
  }
  return position;
}

int32_t _copyOut(const uint8_t* data, int32_t size, int32_t position, uint8_t* destination, int32_t bytes) {
  const int32_t first = _min(bytes, size - position);
  if (destination != nullptr) std::memcpy(destination, data + position, size_t(first));
  position += first;
  if (position == size) position = 0;
  const int32_t rest = bytes - first;
  if (rest > 0) {
    if (destination != nullptr) std::memcpy(destination + first, data, size_t(rest));
    position = rest;
  }
  return position;
}

}  // namespace

// ---- kind 0 ------------------------------------------------------------------------

void PipeRing::initInline(void* memory, int32_t size, int32_t capacity) {
  // The 28 cleared bytes are the fixed fields before the data, so the ring starts empty, inline
  // and with both positions at 0. The product below is formed in 32 bits, so the caller must pass
  // sizes whose product fits.
  auto* ring = static_cast<uint8_t*>(memory);
  std::memset(ring, 0, 28);
  _writeWord(ring + 0, size);
  _writeWord(ring + 4, capacity);
  _writeWord(ring + 8, size * capacity);
}

uint8_t* PipeRing::data() const {
  // With an external buffer the field holds an address; otherwise the field's own location is the
  // first data byte.
  if (externalBuffer) return buffer;
  return const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(this) + offsetof(PipeRing, buffer));
}

// Fills g with checked copies of the fixed fields. Callers must use g from then on and not read
// the fields again, because the other side could change them after the check. A size of 0 accepts
// whatever item size the ring states.
bool PipeRing::_geometry(uint32_t span, int32_t size, Geometry* g) const {
  // The fixed fields first: a ring that claims another kind may not have them.
  if (span < offsetof(PipeRing, buffer)) return false;
  const auto* self = reinterpret_cast<const uint8_t*>(this);
  g->itemSize = _load(self + 0);
  g->capacity = _load(self + 4);
  g->bytes = _load(self + 8);
  const uint8_t external = _load8(self + 12);
  // The product is taken in 64 bits so that it cannot wrap into a match: 65536 items of 65536
  // bytes would give 0 in 32 bits. Once it equals the 32-bit byte size, any count up to the
  // capacity times the item size fits in int32_t too.
  if (g->itemSize <= 0 || g->capacity <= 0 || int64_t(g->itemSize) * g->capacity != g->bytes) return false;
  if (size != 0 && g->itemSize != size) return false;
  // The caller's own memory has no span to check against, and here data() may follow the external
  // buffer's address.
  if (span == kRingInOwnMemory) {
    g->data = data();
    return g->data != nullptr;
  }
  // Shared memory holds no addresses: an external buffer there is forged.
  if (external != 0 || int64_t(offsetof(PipeRing, buffer)) + g->bytes > int64_t(span)) return false;
  g->data = const_cast<uint8_t*>(self) + offsetof(PipeRing, buffer);
  return true;
}

// The producer moves the write position and the consumer the read position; the count is the one
// field both change, and it hands items from one to the other. Positions are byte offsets into the
// data area, not item indexes.
int32_t PipeRing::put(const void* source, int32_t n, uint32_t span, int32_t size) {
  Geometry g;
  if (!_geometry(span, size, &g)) return 0;
  const int32_t stored = count();
  // A full ring and a count out of range both answer 0. Testing this first also keeps the
  // free-item query below from returning a negative number.
  if (stored < 0 || stored >= g.capacity) return 0;
  if (n <= 0) return g.capacity - stored;
  auto* self = reinterpret_cast<uint8_t*>(this);
  const int32_t w = _load(self + offsetof(PipeRing, writePosition));
  if (w < 0 || w >= g.bytes) return 0;
  const int32_t items = _min(n, g.capacity - stored);
  // The copy is complete before the count lets the reader see it.
  _store(self + offsetof(PipeRing, writePosition),
         _copyIn(g.data, g.bytes, w, static_cast<const uint8_t*>(source), items * g.itemSize));
  // An atomic add, not a store, because the consumer may lower the count at the same moment.
  _add(_count(), items);
  return items;
}

int32_t PipeRing::get(void* destination, int32_t n, uint32_t span, int32_t size) {
  Geometry g;
  if (!_geometry(span, size, &g)) return 0;
  const int32_t stored = count();
  if (stored <= 0 || stored > g.capacity) return 0;
  if (n <= 0) return stored;
  auto* self = reinterpret_cast<uint8_t*>(this);
  const int32_t r = _load(self + offsetof(PipeRing, readPosition));
  if (r < 0 || r >= g.bytes) return 0;
  const int32_t items = _min(n, stored);
  _store(self + offsetof(PipeRing, readPosition),
         _copyOut(g.data, g.bytes, r, static_cast<uint8_t*>(destination), items * g.itemSize));
  // The count drops after the copy out, since a lower count lets the producer overwrite these
  // bytes.
  _add(_count(), -items);
  return items;
}

bool PipeRing::peek(void* destination, uint32_t span, int32_t size) {
  Geometry g;
  if (!_geometry(span, size, &g)) return false;
  const int32_t stored = count();
  if (stored <= 0 || stored > g.capacity) return false;
  const int32_t r = _load(reinterpret_cast<uint8_t*>(this) + offsetof(PipeRing, readPosition));
  if (r < 0 || r >= g.bytes) return false;
  // The new position is dropped and the count left alone, so the next get returns the same item.
  _copyOut(g.data, g.bytes, r, static_cast<uint8_t*>(destination), g.itemSize);
  return true;
}

// Discards the stored items by moving the read position past them. That position belongs to the
// consumer, so this must not run alongside get.
void PipeRing::flush(uint32_t span) {
  Geometry g;
  if (!_geometry(span, 0, &g)) return;
  // Taking the count and clearing it in one step means an item added meanwhile is either in taken
  // or still counted afterwards, not lost between the two.
  int32_t taken = _exchange(_count(), 0);
  if (taken < 0 || taken > g.capacity) taken = 0;
  auto* self = reinterpret_cast<uint8_t*>(this);
  int32_t r = _load(self + offsetof(PipeRing, readPosition));
  if (r < 0 || r >= g.bytes) r = 0;
  // With 4 items of 8 bytes, a read position of 24 and 3 items taken, 24 + 24 = 48 wraps modulo 32
  // to 16. The 64-bit sum keeps the addition from overflowing.
  _store(self + offsetof(PipeRing, readPosition), int32_t((int64_t(r) + int64_t(taken) * g.itemSize) % g.bytes));
}

// ---- kind 1 ------------------------------------------------------------------------

namespace {

// A checked view of a message ring. The layout is the data size at 0, a byte that must be 0 at 4,
// the slot of the used count at 5, the read position at 12, the write position at 16 and the data
// from 20. The used count covers messages with their length words, but not wrap markers.
struct MessageRing {
  uint8_t* ring;
  int32_t size;  // S
  uint8_t* used;
  uint8_t* data;

  uint8_t* readField() const { return ring + 12; }
  uint8_t* writeField() const { return ring + 16; }
  // A position is one where a length word fits: 0 to S - 4.
  bool position(int32_t p) const { return p >= 0 && p <= size - 4; }
};

bool _messageRing(void* memory, uint32_t span, MessageRing* m) {
  if (span < MessagePipeRing::kDataOffset) return false;
  m->ring = static_cast<uint8_t*>(memory);
  m->size = _load(m->ring);
  // With at least 8 data bytes, size - 4 is positive and position() accepts more than offset 0.
  if (m->size < 8 || _load8(m->ring + 4) != 0) return false;
  if (int64_t(MessagePipeRing::kDataOffset) + m->size > int64_t(span)) return false;
  m->used = _slotWord(m->ring + 5);
  m->data = m->ring + MessagePipeRing::kDataOffset;
  return true;
}

}  // namespace

void MessagePipeRing::initInline(void* memory, int32_t dataSize) {
  auto* ring = static_cast<uint8_t*>(memory);
  std::memset(ring, 0, kDataOffset);
  _writeWord(ring, dataSize);
}

// A positive length was stored exactly when the result equals it: a message that does not fit gets
// the room back, which is smaller than length.
int32_t MessagePipeRing::put(void* memory, const void* source, int32_t length, uint32_t span) {
  MessageRing m;
  if (!_messageRing(memory, span, &m)) return 0;
  const int32_t used = _load(m.used);
  int32_t r = _load(m.readField()), w = _load(m.writeField());
  if (used < 0 || used > m.size || !m.position(r) || !m.position(w)) return 0;
  int32_t room;
  // The free gap ends at the read position, and 4 bytes of it go to the length word. A message
  // that fills the gap makes the positions equal, so used has to tell full from empty. No wrap can
  // follow in this case, because the read position is at most size - 4.
  if (r > w) {
    room = r - w - 4;
  } else if (r == w && used != 0) {
    return 0;
  } else {
    // Free space is split between the end and the start, and a message must fit into one part
    // whole. The end gives up 8 bytes, for this length word and for a later wrap marker. With size
    // 64, write position 52 and read position 12, the end offers 4 and the start 8, so the room is
    // 8.
    const int32_t atEnd = m.size - w - 8;
    const int32_t atStart = r != 0 ? r - 4 : 0;
    room = atEnd > atStart ? atEnd : atStart;
  }
  if (room <= 0) return 0;
  if (length <= 0 || length > room) return room;
  // At least 4 bytes stay after every message, so a wrap marker always fits.
  if (m.size - w < length + 8) {
    // A zero length tells the reader to go on at offset 0. In the example above, a message of 8
    // puts the marker at 52, its length at 0 and its bytes at 4, and leaves the write position at
    // 12.
    _writeWord(m.data + w, 0);
    w = 0;
  }
  _writeWord(m.data + w, length);
  if (source != nullptr) std::memcpy(m.data + w + 4, source, size_t(length));
  _store(m.writeField(), w + length + 4);
  // This add is what publishes the message: get looks at used and not at the write position, so
  // the length and bytes must be in place before it.
  _add(m.used, length + 4);
  return length;
}

namespace {

// The length of the message at the read position (past a wrap marker, which
// moves r), or 0 when the ring's contents do not describe one inside it.
int32_t _waitingMessage(const MessageRing& m, int32_t* r) {
  // A walk over forged lengths may end where no length word fits.
  if (!m.position(*r)) return 0;
  int32_t length = _readWord(m.data + *r);
  if (length == 0) {
    *r = 0;
    length = _readWord(m.data);
  }
  // The sum is 64-bit because a length near the int32_t maximum would overflow. A second zero read
  // at offset 0 also ends here, so a marker cannot lead to another one.
  if (length <= 0 || int64_t(*r) + 4 + length > m.size) return 0;
  return length;
}

}  // namespace

int32_t MessagePipeRing::get(void* memory, void* destination, int32_t length, uint32_t span) {
  MessageRing m;
  if (!_messageRing(memory, span, &m)) return 0;
  const int32_t used = _load(m.used);
  if (used <= 0 || used > m.size) return 0;
  int32_t r = _load(m.readField());
  if (!m.position(r)) return 0;
  const int32_t waiting = _waitingMessage(m, &r);
  if (waiting == 0) return 0;
  // The message stays in the ring, but a wrap marker that was skipped is consumed by storing r. A
  // result above length therefore means nothing was taken, and the caller can retry with a buffer
  // of that size.
  if (length <= 0 || length < waiting) {
    _store(m.readField(), r);
    return waiting;
  }
  if (destination != nullptr) std::memcpy(destination, m.data + r + 4, size_t(waiting));
  _add(m.used, -(waiting + 4));
  _store(m.readField(), r + waiting + 4);
  return waiting;
}

void MessagePipeRing::flush(void* memory, uint32_t span) {
  MessageRing m;
  if (!_messageRing(memory, span, &m)) return;
  // The used count alone cannot give the new read position, because wrap markers are not part of
  // it; the loop below has to step from message to message.
  int32_t left = _exchange(m.used, 0);
  int32_t r = _load(m.readField());
  if (!m.position(r)) return;
  // Every message takes at least 5 bytes: a longer walk meets forged lengths.
  for (int32_t steps = m.size / 5 + 1; left > 0 && steps > 0; --steps) {
    const int32_t length = _waitingMessage(m, &r);
    if (length == 0) break;
    r += length + 4;
    left -= length + 4;
  }
  // A position out of range is not stored, as put and get would then refuse the ring.
  if (m.position(r)) _store(m.readField(), r);
}

// ---- kinds 2 and 3: the lock-free index list ---------------------------------------

namespace {

constexpr int32_t kNone = -1;
// A compare-exchange loop that keeps failing meets a side that rewrites the
// list without end; it gives up instead of holding the caller.
constexpr int kMaxAttempts = 1 << 16;

// The index takes the low half and the tag the high half. Going through uint32_t stops a negative
// index from sign-extending over the tag: index -1 with tag 5 gives 0x00000005FFFFFFFF.
uint64_t _word(int32_t index, int32_t tag) { return uint64_t(uint32_t(index)) | (uint64_t(uint32_t(tag)) << 32); }
int32_t _indexOf(uint64_t word) { return int32_t(uint32_t(word)); }
// Tags wrap: they count changes, and the other side may write any value.
int32_t _nextTag(uint64_t word) { return int32_t(uint32_t(word >> 32) + 1u); }

// The 64-bit locked compare-exchange; the 12-byte links of odd slots lie on
// 4-byte boundaries only, where the processor's instruction is used as is.
bool _cas(uint8_t* p, uint64_t* expected, uint64_t desired) {
#if defined(__SANITIZE_THREAD__)
  // The race checker sees only its own atomics: the same instruction, made
  // through the builtin, so that the order it gives is seen.
  constexpr bool kBuiltinOnly = true;
#else
  constexpr bool kBuiltinOnly = false;
#endif
  if (kBuiltinOnly || (reinterpret_cast<uintptr_t>(p) & 7) == 0) {
    return __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(p), expected, desired, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
  }
  // As with the builtin, a failed exchange leaves the current value in *expected, and the retry
  // loops rely on that to go on without reading the head again.
  uint64_t seen = *expected;
  bool swapped;
  __asm__ __volatile__("lock cmpxchgq %3, %1" : "+a"(seen), "+m"(*reinterpret_cast<uint64_t*>(p)), "=@ccz"(swapped)
                       : "r"(desired) : "memory");
  *expected = seen;
  return swapped;
}

// A link's first 8 bytes, read as two 32-bit halves.
uint64_t _readLink(const uint8_t* p) { return _word(_load(p), _load(p + 4)); }
void _writeLink(uint8_t* p, int32_t next, int32_t tag) {
  _store(p, next);
  _store(p + 4, tag);
}
// Heads are read whole, so index and tag belong together. The ring lies 268 bytes into its block,
// which puts the three heads at 280, 288 and 296, on 8-byte boundaries when the block is on one.
uint64_t _readHead(const uint8_t* p) { return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_ACQUIRE); }

// A checked view of kinds 2 and 3: a stack of free slots and a linked queue, both built from slot
// indexes because the two sides map the memory at different addresses. The queue head names a
// dummy slot whose value is already spent; the oldest entry is the one after it. That dummy is why
// N usable slots need N + 1 nodes.
struct IndexList {
  uint8_t* ring;
  bool messages;
  int32_t slotSize;
  int32_t slots;  // N: slots 0 to N exist
  int32_t linkSize;
  uint8_t* links;
  uint8_t* data;

  uint8_t* freeHead() const { return ring + 12; }
  uint8_t* queueHead() const { return ring + 20; }
  uint8_t* queueTail() const { return ring + 28; }
  // Its meaning depends on the kind: items queued in kind 2, free slots in kind 3.
  uint8_t* counter() const { return ring + 44; }
  bool valid(int32_t i) const { return i >= 0 && i <= slots; }
  uint8_t* linkAt(int32_t i) const { return links + int64_t(i) * linkSize; }
  uint8_t* slotAt(int32_t i) const { return data + int64_t(i) * slotSize; }
  // The third word of a 12-byte link, joining the slots of one message. Kind 2 links have no such
  // word, so this is for message rings.
  uint8_t* chainOf(int32_t i) const { return linkAt(i) + 8; }

  void pushFree(int32_t i) const {
    uint64_t head = _readHead(freeHead());
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      _writeLink(linkAt(i), _indexOf(head), 0);
      if (_cas(freeHead(), &head, _word(i, _nextTag(head)))) return;
    }
  }

  int32_t popFree() const {
    uint64_t head = _readHead(freeHead());
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const int32_t h = _indexOf(head);
      if (!valid(h)) return kNone;
      // Another thread may take h before the exchange, leaving next stale; the tag catches that.
      // If head is slot 5 with tag 9 and others pop 5, pop 4 and push 5 again, the head is slot 5
      // with tag 12 and the exchange fails instead of making the used slot 4 the head. An invalid
      // next is caught by valid() on the following pop.
      const int32_t next = _load(linkAt(h));
      if (_cas(freeHead(), &head, _word(next, _nextTag(head)))) return h;
    }
    return kNone;
  }

  bool enqueue(int32_t f) const {
    // The slot must end the list before it becomes reachable, since kNone is how others recognise
    // the last node.
    _writeLink(linkAt(f), kNone, 0);
    uint64_t tail = 0;
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxAttempts) return false;
      tail = _readHead(queueTail());
      const int32_t u = _indexOf(tail);
      if (!valid(u)) return false;
      uint64_t link = _readLink(linkAt(u));
      // If the tail has moved, slot u may have been dequeued and reused, and its link says nothing
      // about the end of the queue.
      if (_readHead(queueTail()) != tail) continue;
      const int32_t w = _indexOf(link);
      if (w == kNone) {
        // This exchange puts the slot into the queue; moving the tail is a separate later step, so
        // the tail may lag by a node. A link whose halves were read at different moments does not
        // match here and is read again.
        if (_cas(linkAt(u), &link, _word(f, _nextTag(link)))) break;
      } else {
        if (!valid(w)) return false;
        // The tail lags behind another thread's enqueue. Moving it on here lets this thread
        // proceed without waiting for that one.
        uint64_t seen = tail;
        _cas(queueTail(), &seen, _word(w, _nextTag(tail)));
      }
    }
    // A failure means another thread has moved the tail on already.
    _cas(queueTail(), &tail, _word(f, _nextTag(tail)));
    return true;
  }

  // take(n) reads the value of slot n (the node after the dummy) and answers
  // whether to dequeue it; the old dummy, or kNone when nothing was taken.
  template <typename Take>
  int32_t dequeue(Take&& take) const {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      uint64_t head = _readHead(queueHead());
      const uint64_t tail = _readHead(queueTail());
      const int32_t h = _indexOf(head), u = _indexOf(tail);
      if (!valid(h)) return kNone;
      const int32_t n = _load(linkAt(h));
      if (_readHead(queueHead()) != head) continue;
      // Equal head and tail mean either an empty queue, when no node follows, or a tail that lags
      // and must be moved before the head may pass it.
      if (h == u) {
        if (n == kNone || !valid(n)) return kNone;
        uint64_t seen = tail;
        _cas(queueTail(), &seen, _word(n, _nextTag(tail)));
        continue;
      }
      if (!valid(n)) return kNone;
      // The value is read before the head moves, because afterwards slot n is the dummy and
      // another dequeue could free it. A failed exchange runs take again, perhaps on another slot,
      // so take must tolerate being repeated.
      if (!take(n)) return kNone;
      if (_cas(queueHead(), &head, _word(n, _nextTag(head)))) return h;
    }
    return kNone;
  }

  void freeChain(int32_t i) const {
    for (int32_t steps = 0; i != kNone && valid(i) && steps <= slots; ++steps) {
      // The next index is read before the push: once free, the slot can be taken by another thread
      // that resets its chain word. The step limit ends a chain that loops.
      const int32_t next = _load(chainOf(i));
      pushFree(i);
      _add(counter(), 1);
      i = next;
    }
  }

  // Takes all k slots or none. Popping 7, 6 and 5 gives the chain 7, 6, 5, and each slot is marked
  // as the end before it is joined, so a partial chain can be handed to freeChain at any point.
  int32_t allocChain(int32_t k) const {
    int32_t first = kNone, previous = kNone;
    for (int32_t taken = 0; taken < k; ++taken) {
      const int32_t slot = popFree();
      if (slot == kNone) {
        freeChain(first);
        return kNone;
      }
      _add(counter(), -1);
      _store(chainOf(slot), kNone);
      if (previous == kNone) {
        first = slot;
      } else {
        _store(chainOf(previous), slot);
      }
      previous = slot;
    }
    return first;
  }
};

bool _indexList(void* memory, bool messages, uint32_t span, IndexList* l, int32_t size = 0) {
  if (span < LockFreePipeRing::kLinkArrayOffset) return false;
  l->ring = static_cast<uint8_t*>(memory);
  l->messages = messages;
  l->linkSize = messages ? 12 : 8;
  l->slotSize = _load(l->ring);
  l->slots = _load(l->ring + 4);
  const int32_t dataOffset = _load(l->ring + 8);
  // A message slot must exceed 4 bytes so that the first one holds the length word and at least
  // one byte of content.
  if (l->slotSize <= (messages ? 4 : 0) || l->slots <= 0 || _load8(l->ring + 51) != 0) return false;
  if (size != 0 && l->slotSize != size) return false;
  const int64_t nodes = int64_t(l->slots) + 1;
  // The stored offset must equal the computed one, as the data follows the links directly. For N =
  // 4 in kind 3 that is 5 * 12 = 60.
  if (dataOffset != nodes * l->linkSize) return false;
  if (int64_t(LockFreePipeRing::kLinkArrayOffset) + dataOffset + nodes * l->slotSize > int64_t(span)) return false;
  l->links = l->ring + LockFreePipeRing::kLinkArrayOffset;
  l->data = l->links + dataOffset;
  return true;
}

}  // namespace

void LockFreePipeRing::initInline(void* memory, bool messages, int32_t itemSize, int32_t itemCount) {
  auto* ring = static_cast<uint8_t*>(memory);
  std::memset(ring, 0, kLinkArrayOffset);
  const int32_t linkSize = messages ? 12 : 8;
  _writeWord(ring + 0, messages ? itemSize + 4 : itemSize);
  _writeWord(ring + 4, itemCount);
  _writeWord(ring + 8, (itemCount + 1) * linkSize);
  IndexList l;
  // Reads back the three words just written, so it has to follow them. The block's size is the
  // caller's responsibility here, hence no span.
  _indexList(memory, messages, kRingInOwnMemory, &l);
  _writeLink(l.freeHead(), kNone, 0);
  _writeLink(l.queueHead(), 0, 0);
  _writeLink(l.queueTail(), 0, 0);
  // Slot 0 is left out because it is the first dummy, named by both queue head and tail. For N = 3
  // the free list becomes 3, 2, 1.
  for (int32_t i = 1; i <= itemCount; ++i) {
    if (messages) {
      _store(l.chainOf(i), kNone);
      l.pushFree(i);
      _add(l.counter(), 1);
    } else {
      l.pushFree(i);
    }
  }
  _writeLink(l.linkAt(0), kNone, 0);
  if (messages) _store(l.chainOf(0), kNone);
}

int32_t LockFreePipeRing::put(void* memory, const void* source, int32_t n, uint32_t span, int32_t size) {
  IndexList l;
  if (!_indexList(memory, false, span, &l, size)) return 0;
  const int32_t queued = _load(l.counter());
  if (queued < 0 || queued >= l.slots) return 0;
  if (n <= 0) return l.slots - queued;
  int32_t put = 0;
  // Items are enqueued one by one, so those of several producers can interleave, and the result is
  // below n when the free slots run out.
  for (; put < n; ++put) {
    const int32_t slot = l.popFree();
    if (slot == kNone) break;
    if (source != nullptr)
      std::memcpy(l.slotAt(slot), static_cast<const uint8_t*>(source) + int64_t(put) * l.slotSize, size_t(l.slotSize));
    if (!l.enqueue(slot)) break;
    _add(l.counter(), 1);
  }
  return put;
}

int32_t LockFreePipeRing::get(void* memory, void* destination, int32_t n, uint32_t span, int32_t size) {
  IndexList l;
  if (!_indexList(memory, false, span, &l, size)) return 0;
  const int32_t queued = _load(l.counter());
  if (queued <= 0 || queued > l.slots) return 0;
  if (n <= 0) return queued;
  int32_t taken = 0;
  for (; taken < n; ++taken) {
    uint8_t* target =
        destination != nullptr ? static_cast<uint8_t*>(destination) + int64_t(taken) * l.slotSize : nullptr;
    // Passing the slot size read above makes takeOne refuse a ring whose size has changed between
    // items; the steps through destination depend on that size.
    if (!takeOne(memory, target, span, l.slotSize)) break;
  }
  return taken;
}

bool LockFreePipeRing::takeOne(void* memory, void* destination, uint32_t span, int32_t size) {
  IndexList l;
  if (!_indexList(memory, false, span, &l, size)) return false;
  const int32_t dummy = l.dequeue([&](int32_t n) {
    if (destination != nullptr) std::memcpy(destination, l.slotAt(n), size_t(l.slotSize));
    return true;
  });
  if (dummy == kNone) return false;
  _add(l.counter(), -1);
  // The old dummy is freed, not the slot just read, which now serves as the dummy.
  l.pushFree(dummy);
  return true;
}

bool LockFreePipeRing::peek(void* memory, void* destination, uint32_t span, int32_t size) {
  IndexList l;
  if (!_indexList(memory, false, span, &l, size)) return false;
  const int32_t h = _indexOf(_readHead(l.queueHead()));
  if (!l.valid(h)) return false;
  const int32_t n = _load(l.linkAt(h));
  // In an empty queue the dummy's link is kNone, which valid() rejects.
  if (!l.valid(n)) return false;
  if (destination != nullptr) std::memcpy(destination, l.slotAt(n), size_t(l.slotSize));
  return true;
}

void LockFreePipeRing::flush(void* memory, uint32_t span) {
  IndexList l;
  if (!_indexList(memory, false, span, &l)) return;
  // The count at the start bounds the work, so a producer that keeps adding items cannot hold the
  // caller here.
  int32_t queued = _load(l.counter());
  if (queued > l.slots) queued = l.slots;
  for (int32_t i = 0; i < queued; ++i) {
    if (!takeOne(memory, nullptr, span, 0)) break;
  }
}

int32_t LockFreeMessagePipeRing::put(void* memory, const void* source, int32_t length, uint32_t span) {
  IndexList l;
  if (!_indexList(memory, true, span, &l)) return 0;
  const int32_t free = _load(l.counter());
  if (free < 0 || free > l.slots) return 0;
  // One length word serves the whole chain: 3 free slots of 20 bytes hold a message of 56.
  const int64_t room64 = free != 0 ? int64_t(free) * l.slotSize - 4 : 0;
  const int32_t room = room64 > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(room64);
  if (length <= 0 || length > room) return room;
  // Rounds length + 4 up to whole slots. With 20-byte slots, a length of 16 gives 39 / 20 = 1 and
  // 17 gives 40 / 20 = 2.
  const int32_t k = int32_t((int64_t(length) + l.slotSize + 3) / l.slotSize);
  const int32_t first = l.allocChain(k);
  // Other producers may have taken slots since the counter was read, so this can fail although the
  // room sufficed.
  if (first == kNone) return 0;
  // The length and the first bytes in the first slot, the rest along the chain.
  const auto* bytes = static_cast<const uint8_t*>(source);
  _writeWord(l.slotAt(first), length);
  int32_t done = _min(length, l.slotSize - 4);
  if (bytes != nullptr) std::memcpy(l.slotAt(first) + 4, bytes, size_t(done));
  int32_t slot = first;
  for (int32_t steps = 0; done < length && steps < k; ++steps) {
    slot = _load(l.chainOf(slot));
    if (!l.valid(slot)) break;
    const int32_t piece = _min(length - done, l.slotSize);
    if (bytes != nullptr) std::memcpy(l.slotAt(slot), bytes + done, size_t(piece));
    done += piece;
  }
  // The first slot alone enters the queue, after the whole message is written; the others are
  // reached through its chain.
  if (!l.enqueue(first)) return 0;
  return length;
}

int32_t LockFreeMessagePipeRing::get(void* memory, void* destination, int32_t length, uint32_t span) {
  IndexList l;
  if (!_indexList(memory, true, span, &l)) return 0;
  // The message of at most N + 1 slots of the chain.
  const int64_t longest = (int64_t(l.slots) + 1) * l.slotSize - 4;
  int32_t waiting = 0;
  bool keep = false;
  const int32_t dummy = l.dequeue([&](int32_t n) {
    waiting = _readWord(l.slotAt(n));
    if (waiting <= 0 || waiting > longest) {
      waiting = 0;
      return false;
    }
    // A length of 0 or less always ends here, which makes it a query for the size. The head has
    // not moved, so the message stays.
    if (waiting > length) {
      keep = true;
      return false;
    }
    auto* target = static_cast<uint8_t*>(destination);
    int32_t done = _min(waiting, l.slotSize - 4);
    if (target != nullptr) std::memcpy(target, l.slotAt(n) + 4, size_t(done));
    int32_t slot = n;
    for (int32_t steps = 0; done < waiting && steps <= l.slots; ++steps) {
      slot = _load(l.chainOf(slot));
      if (!l.valid(slot)) break;
      const int32_t piece = _min(waiting - done, l.slotSize);
      if (target != nullptr) std::memcpy(target + done, l.slotAt(slot), size_t(piece));
      done += piece;
    }
    return true;
  });
  if (keep) return waiting;
  // What is freed next is the chain of the previous dummy. After a fresh start the first get frees
  // slot 0, and the second frees the slots of the first message, so the room grows one get late.
  if (dummy == kNone) return 0;
  // The message's slots stay the new dummy's chain until the next get.
  l.freeChain(dummy);
  return waiting;
}

void LockFreeMessagePipeRing::flush(void* memory, uint32_t span) {
  IndexList l;
  if (!_indexList(memory, true, span, &l)) return;
  // The largest length accepts every message and the null destination discards it. A result of 0
  // ends the loop, and N + 1 rounds bound it when messages keep arriving.
  for (int32_t i = 0; i <= l.slots; ++i) {
    if (get(memory, nullptr, 0x7FFFFFFF, span) == 0) break;
  }
}

}  // namespace QXC
