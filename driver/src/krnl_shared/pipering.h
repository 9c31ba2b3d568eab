// The four pipe rings, in the memory format shared with applications: fixed
// items or length-prefixed messages, each in a one-producer-one-consumer kind
// and a lock-free kind. The same code runs in the driver and in the user-mode
// library, each on its own view of the same pages.
//
// A ring in shared memory is written by both sides, so none of its fields is
// trusted: every operation is given the number of bytes that belong to the
// ring (its span) and reads each size, position, index and length once,
// checks it against the span and answers 0 (nothing moved) when it is out of
// bounds. A ring in the caller's own memory passes kRingInOwnMemory. The item
// rings also take the item size the caller's buffer is made of (0: the
// ring's own) and refuse a ring whose item size the other side has changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

constexpr uint32_t kRingInOwnMemory = 0xFFFFFFFFu;

// Kind 0. Byte-packed; only the item count is changed by both sides,
// atomically. A ring outside pipe memory is placed on a 4-byte boundary
// (alignas at the embedding member) so that its counters can be read whole.
#pragma pack(push, 1)
class PipeRing {
 public:
  // ownBuffer: the data area is allocated from the driver heap and its
  // address kept in place of the inline data; the embedding object frees it
  // with _freeBuffer. (Driver only: pipebuffer.cpp.)
  PipeRing(int32_t itemSize, int32_t itemCount, bool ownBuffer);
  PipeRing(const PipeRing&) = delete;
  PipeRing& operator=(const PipeRing&) = delete;
  void _freeBuffer();

  // Fresh inline ring in pipe memory.
  static void initInline(void* ring, int32_t itemSize, int32_t itemCount);

  // Up to n items stored, 0 when full; n = 0 asks for the free items.
  int32_t put(const void* source, int32_t n, uint32_t span = kRingInOwnMemory, int32_t size = 0);
  // Up to n items taken, 0 when empty; n = 0 asks for the stored items. A
  // null destination discards what is taken.
  int32_t get(void* destination, int32_t n, uint32_t span = kRingInOwnMemory, int32_t size = 0);
  // The oldest item copied without removal; false when there is none.
  bool peek(void* destination, uint32_t span = kRingInOwnMemory, int32_t size = 0);
  void flush(uint32_t span = kRingInOwnMemory);

  int32_t count() const { return __atomic_load_n(_count(), __ATOMIC_ACQUIRE); }
  uint8_t* data() const;

  int32_t itemSize;
  int32_t itemCount;
  int32_t byteSize;
  uint8_t externalBuffer;
  uint8_t countSlot[7];
  int32_t readPosition;
  int32_t writePosition;
  // The inline data area starts here; with an own buffer its address.
  uint8_t* buffer;

 private:
  struct Geometry {
    int32_t itemSize, capacity, bytes;
    uint8_t* data;
  };
  bool _geometry(uint32_t span, int32_t size, Geometry* g) const;
  // The count lies at the first multiple of 4 within its slot.
  int32_t* _count() const {
    return reinterpret_cast<int32_t*>((reinterpret_cast<uintptr_t>(countSlot) + 3) & ~uintptr_t(3));
  }
};
#pragma pack(pop)
static_assert(offsetof(PipeRing, itemSize) == 0 && offsetof(PipeRing, externalBuffer) == 12 &&
              offsetof(PipeRing, countSlot) == 13 && offsetof(PipeRing, readPosition) == 20 &&
              offsetof(PipeRing, writePosition) == 24 && offsetof(PipeRing, buffer) == 28);

// Kind 1: messages of an i32 length L >= 1 and L bytes; a length of 0 is the
// wrap marker. Lives only in pipe memory (inline data).
class MessagePipeRing {
 public:
  static constexpr uint32_t kDataOffset = 20;
  static void initInline(void* ring, int32_t dataSize);
  // Returns L stored; the room when L = 0 or L does not fit; 0 when full.
  static int32_t put(void* ring, const void* source, int32_t length, uint32_t span);
  // The waiting message's length; it is taken (into destination, or
  // discarded when null) only when length is at least that.
  static int32_t get(void* ring, void* destination, int32_t length, uint32_t span);
  static void flush(void* ring, uint32_t span);
};

// Kinds 2 and 3: the lock-free index list with its slots. Pipe memory only.
class LockFreePipeRing {
 public:
  static constexpr uint32_t kLinkArrayOffset = 68;
  // messages: kind 3 (12-byte links with chain words, slot size item + 4).
  static void initInline(void* ring, bool messages, int32_t itemSize, int32_t itemCount);

  // Kind 2, items.
  static int32_t put(void* ring, const void* source, int32_t n, uint32_t span, int32_t size);
  static int32_t get(void* ring, void* destination, int32_t n, uint32_t span, int32_t size);
  static bool takeOne(void* ring, void* destination, uint32_t span, int32_t size);
  static bool peek(void* ring, void* destination, uint32_t span, int32_t size);
  static void flush(void* ring, uint32_t span);
};

class LockFreeMessagePipeRing {
 public:
  static int32_t put(void* ring, const void* source, int32_t length, uint32_t span);
  static int32_t get(void* ring, void* destination, int32_t length, uint32_t span);
  static void flush(void* ring, uint32_t span);
};

}  // namespace QXC
