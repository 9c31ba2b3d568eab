// The block header that every piece of driver memory carries.
//
// Whatever allocator made a block, the 20 bytes in front of the pointer the
// caller receives say which allocator it was (the kind), how big the block is
// in 32-byte granules (header included) and where it belongs. The central free
// reads nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QXC {

class Heap;

// Kinds, the top three bits of the size word.
enum BucketKind : uint32_t {
  kBucketFreed = 0,       // a heap block after it was freed
  kBucketHeap = 1,        // VeloraHeap block
  kBucketSystem = 2,      // system pages described by an MDL
  kBucketContiguous = 3,  // physically contiguous memory
  kBucketProcess = 4,     // process-heap block
  kBucketDevice = 5,      // common buffer of a DMA adapter
  kBucketLocked = 6,      // area record of locked pages
  kBucketMapped = 7,      // area record of mapped I/O space
};

#pragma pack(push, 1)
struct Bucket {
  static constexpr uint32_t kKindShift = 29;
  static constexpr uint32_t kInUse = 0x10000000;       // heap: allocated; device: lent out
  static constexpr uint32_t kLastOfRegion = 0x8000000;  // last block of its heap region
  static constexpr uint32_t kGranuleMask = 0x7ffffff;
  static constexpr uint32_t kGranule = 32;
  static constexpr size_t kHeaderSize = 20;

  Heap* owner;        // heap blocks in use: the owning heap; other kinds 0
  uint32_t sizeWord;  // kind | in use | last | granules
  uint64_t link;      // MDL, DmaAdapter, preceding heap block or area address

  uint32_t kind() const { return sizeWord >> kKindShift; }
  uint32_t granules() const { return sizeWord & kGranuleMask; }
  size_t bytes() const { return size_t(granules()) * kGranule; }
  bool inUse() const { return (sizeWord & kInUse) != 0; }
  bool isLast() const { return (sizeWord & kLastOfRegion) != 0; }

  void setGranules(uint32_t g) { sizeWord = (sizeWord & ~kGranuleMask) | (g & kGranuleMask); }
  void setKind(uint32_t k) { sizeWord = (sizeWord & ((1u << kKindShift) - 1)) | (k << kKindShift); }

  void* user() { return reinterpret_cast<char*>(this) + kHeaderSize; }
  static Bucket* of(const void* user) {
    return reinterpret_cast<Bucket*>(const_cast<char*>(static_cast<const char*>(user)) - kHeaderSize);
  }

  Bucket* linkedBlock() const { return reinterpret_cast<Bucket*>(link); }
  // The block that follows this one in its heap region.
  Bucket* next() { return reinterpret_cast<Bucket*>(reinterpret_cast<char*>(this) + bytes()); }

  // Order of the heap's free-size set: by granule count alone.
  struct Less {
    bool operator()(const Bucket& a, const Bucket& b) const { return a.granules() < b.granules(); }
  };
};
#pragma pack(pop)

static_assert(sizeof(Bucket) == 20, "the block header is 20 bytes");
static_assert(offsetof(Bucket, owner) == 0);
static_assert(offsetof(Bucket, sizeWord) == 8);
static_assert(offsetof(Bucket, link) == 12);

// Granules a request of n bytes occupies: n plus the header, rounded up to 32.
constexpr uint32_t _granulesFor(uint64_t n) { return uint32_t((n + 51) >> 5); }
// Bytes of the same block: (n + 51) rounded down to a multiple of 32.
constexpr uint64_t _blockBytesFor(uint64_t n) { return (n + 51) & ~uint64_t(31); }

// Blocks that Windows memory backs (system pages, contiguous and device memory)
// put their header this far into the Windows allocation. The user pointer then
// lies on a 32-byte boundary, so an object placed there is naturally aligned,
// and a heap region formatted there hands out 32-byte aligned user pointers.
constexpr size_t kBucketSkew = 12;

// The size word of a heap block as one 32-bit location: a thread cache marks a
// block's kind without the heap's lock while the heap, under its lock, looks
// at the same word of its neighbours (only the in-use bit, which the cache
// leaves alone). Headers lie at least 4-aligned.
inline uint32_t* _sizeWordOf(Bucket* b) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(b) + offsetof(Bucket, sizeWord));
}
inline bool _neighbourInUse(Bucket* b) {
  return (__atomic_load_n(_sizeWordOf(b), __ATOMIC_RELAXED) & Bucket::kInUse) != 0;
}

// The first 8 bytes of a free heap block's user area link it into its bin.
inline Bucket* _binNext(const Bucket* b) {
  Bucket* next;
  std::memcpy(&next, reinterpret_cast<const char*>(b) + Bucket::kHeaderSize, sizeof next);
  return next;
}
inline void _setBinNext(Bucket* b, Bucket* next) {
  std::memcpy(reinterpret_cast<char*>(b) + Bucket::kHeaderSize, &next, sizeof next);
}

}  // namespace QXC
