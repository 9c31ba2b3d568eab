// The driver's general-purpose allocator.
//
// A boundary-tag heap in 32-byte granules: exact-size bins for blocks below
// 128 granules, a size-ordered set for larger ones, coalescing on free, and
// memory that arrives in large regions from a region source. VeloraHeap keeps
// one spare region in reserve and refills it from Windows context through a
// timer, so that a real-time caller normally finds memory without Windows.
#pragma once

#include "cpl/bucket.h"
#include "hw/memory_pools.h"
#include "hw/syshandler.h"
#include "klock.h"
#include "klockfree_stack.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class Memory;

class Heap {
 public:
  static constexpr uint32_t kBins = 128;

  Heap(uint32_t kind, GenericLock* lock, uint64_t minimumRegionSize);
  virtual ~Heap();

  // Starts whatever refills the reserve once it was used.
  virtual void startMaintenance() = 0;
  // Obtains a region of about size bytes; may lower size to what it got.
  virtual void* allocateRegion(uint64_t& size) = 0;
  // Returns a block of this heap (the central free for the driver's heaps).
  virtual void free(void* pointer) = 0;

  // A block of at least size bytes, or null. Takes the lock itself.
  void* alloc(uint64_t size);
  // Formats a region of size bytes as one free block and files it, or keeps
  // it as the reserve when there is none. Takes the lock itself.
  void addRegion(void* region, uint64_t size);
  // Formats a region of size bytes as one free block and files it among the
  // free blocks, never as the reserve. Takes the lock itself.
  void addFreeRegion(void* region, uint64_t size);
  // Returns a block; the caller holds the heap's lock.
  static void _freeBlock(Heap* heap, Bucket* block);

  // Fields in their order.
  uint64_t minimumRegionSize;
  uint32_t kind;
  uint64_t used;   // granules handed out (blocks kept in a thread's cache count as handed out)
  uint64_t total;  // granules of every region that entered the free structures
  GenericLock* lock;
  _FreeSizeSet freeSizeSet;
  Bucket* bins[kBins];
  Bucket* reserve;
  // Bit k set: bin k holds a block. The first fitting bin is found without
  // walking the empty ones.
  uint64_t binMask[kBins / 64];

  // Largest request a block can carry: the size word holds 27 bits of granules.
  static constexpr uint64_t kLargestRequest = uint64_t(Bucket::kGranuleMask) * Bucket::kGranule - 51;

 private:
  Bucket* _takeFree(uint32_t granules);
  // The first non-empty bin of at least granules, or kBins.
  uint32_t _firstBinFrom(uint32_t granules) const;
  void _split(Bucket* block, uint32_t granules);
  void _file(Bucket* block);
  void _unfile(Bucket* block);
  static void _formatRegion(Bucket* region, uint32_t granules);
};

// The heap of the driver: one for node 0 (the root heap) and, with NUMA heaps,
// one per node. It deletes itself when its last reference is dropped.
class VeloraHeap : public Heap {
 public:
  VeloraHeap(Memory* root, int32_t node);
  ~VeloraHeap() override;

  void startMaintenance() override;
  void* allocateRegion(uint64_t& size) override;
  void free(void* pointer) override;

  // Runs from the timer in Windows context: a new reserve region.
  void refill();

  void addRef() { __atomic_add_fetch(&refCount, 1, __ATOMIC_SEQ_CST); }
  void release();

  // Files the blocks that ending threads gave back (hw/heapcache.h); cheap
  // when there are none. Takes the lock itself, or needs it held (Locked).
  void _fileReturnedBlocks();
  void _fileReturnedBlocksLocked();

  // A VeloraHeap lives in a system block of its own (from the system
  // allocation routine); its deleting destructor gives that block back.
  static void* operator new(size_t size, void* storage) { return storage; }
  static void operator delete(void* object);

  int32_t refCount;
  int32_t node;
  _GenericLock<SpinLock> lockObject;
  Timer timer;
  Memory* memoryRoot;
  // Blocks of the thread caches given back without the lock, linked through
  // their first user word.
  volatile _TaggedPtr returnedBlocks;
  uint64_t serial;        // distinct for every heap of the process
  VeloraHeap* nextLive;   // the caches' registry of live heaps
};

}  // namespace QXC
