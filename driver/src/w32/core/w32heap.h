// The Win32 heaps of kernel DLLs. A W32GlobalMtHeap is one heap handle; each
// thread that uses it gets a W32LocalMtHeap of its own, from which small
// requests (up to 16383 granules of 16 bytes) are served without a lock.
// Larger requests are blocks of the driver allocator, recorded in the
// global heap. A small block freed by another thread goes back to the local
// heap that carved it through that heap's lock-free remote-free stack.
#pragma once

#include "w32/core/w32processheaps.h"
#include "w32/core/w32handles.h"

#include "kernel/tasksync.h"
#include "klist.h"
#include "kptr.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class W32Heap : public W32ValidatedObject {
 public:
  virtual void* alloc(int32_t size) = 0;
  // True when the block was released.
  virtual bool free(void* pointer) = 0;
  // The usable size of a block this heap handed out.
  virtual uint32_t size(void* pointer) = 0;
  virtual int32_t query() { return 0; }
};

}  // namespace QXC

class W32GlobalMtHeap;

class W32LocalMtHeap : public QXC::SmartObj {
 public:
  static constexpr int32_t kBins = 175;
  static constexpr int32_t kRegionGranules = 16387;  // header, free body, trailer
  static constexpr int32_t kBodyGranules = 16383;
  static constexpr uint64_t kRegionBytes = 0x40040;
  static constexpr int32_t kLargestSmall = 16383;

  // A block's 32-bit header: word 0 the size in granules << 1 (bit 0 large),
  // word 1 the distance of the preceding block from the region start << 1
  // (bit 0 in use).
  struct BlockHeader {
    uint16_t word0;
    uint16_t word1;
    int32_t granules() const { return word0 >> 1; }
    bool large() const { return (word0 & 1) != 0; }
    bool inUse() const { return (word1 & 1) != 0; }
    int32_t precedingDistance() const { return word1 >> 1; }
  };
  static_assert(sizeof(BlockHeader) == 4);

  // The links of a free block, behind its header; a bin head has the same shape.
  struct FreeLinks {
    FreeLinks* next;
    FreeLinks* previous;
  };

  // The body of a region's header block.
  struct RegionHeader {
    RegionHeader* next;
    RegionHeader** pointerToThis;
    W32LocalMtHeap* owner;
    void* allocation;
    int32_t granules;
  };

  explicit W32LocalMtHeap(W32GlobalMtHeap* heap);
  ~W32LocalMtHeap() override;

  // The header of a block of at least n bytes, or null when the request is
  // beyond the local heap.
  BlockHeader* allocSmall(int32_t n);
  void freeSmall(BlockHeader* block);
  void drainRemoteFrees();
  // From any thread: hands block back to this (its owner's) heap.
  void pushRemoteFree(BlockHeader* block);
  bool remoteFreesPending() const;

  // The bin of a free block of s granules, and the smallest size bin e holds.
  static int32_t binOf(int32_t granules);
  static int32_t smallestOfBin(int32_t bin);
  // Granules of a small request of n bytes.
  static int32_t granulesFor(int32_t n);

  // The region header of a small block, or null when the block does not lie
  // in a region of a local heap of heap (a block of another heap, a stray
  // pointer or a damaged header).
  static RegionHeader* regionOf(BlockHeader* block, const W32GlobalMtHeap* heap);

  FreeLinks bins[kBins];
  uint32_t binBitmap[6] = {};
  RegionHeader* regions = nullptr;
  struct alignas(16) RemoteStack {
    BlockHeader* top;
    uint64_t changes;
  };
  RemoteStack remoteFrees{nullptr, 0};
  int32_t freeGranules = 0;   // F
  int32_t totalGranules = 0;  // R
  // The heap this local heap serves: a block is accepted only by its own heap.
  W32GlobalMtHeap* heap;

 private:
  void _insert(BlockHeader* block);
  void _unlink(BlockHeader* block);
  void _newRegion();
  void _releaseRegion(RegionHeader* region);
  void _validate();
};

class W32GlobalMtHeap : public QXC::W32Heap, public QXC::SmartObj {
 public:
  // A new heap of the calling process, entered in its heap list; null when
  // the process has no TLS index left for it.
  static W32GlobalMtHeap* create(QXC::W32ProcessHeaps& process);
  static W32GlobalMtHeap* processHeap(QXC::W32ProcessHeaps& process);
  ~W32GlobalMtHeap() override;

  void* alloc(int32_t size) override;
  bool free(void* pointer) override;
  uint32_t size(void* pointer) override;

  // True when pointer is a block of this heap that is in use.
  bool owns(void* pointer);

  static void* operator new(size_t size);
  static void operator delete(void* heap);

  QXC::TaskMutex heapLock;
  QXC::_List<QXC::_Ptr<W32LocalMtHeap>> localHeaps;
  QXC::_Set<uint32_t*> largeBlocks;
  QXC::W32ProcessHeaps* process;
  int32_t tlsIndex;

 private:
  W32GlobalMtHeap(QXC::W32ProcessHeaps& owner, int32_t index);
  W32LocalMtHeap* _localHeap();
  bool _holdsLarge(uint32_t* header);
};

namespace QXC {
// The large requests a W32 heap serves: a signed 32-bit size with room for
// its header and alignment.
constexpr int32_t kW32LargestRequest = 0x7FFFFFFF - 19;
}  // namespace QXC
