// Per-thread caches of small blocks in front of the driver heaps.
//
// Every VeloraHeap operation takes the heap's interrupt-disabling spin lock;
// most requests of the driver are small and freed soon after. A thread keeps
// the small blocks it frees (up to kBlocksPerClass of each size up to
// kLargestGranules) and hands them out again without the lock and without a
// locked instruction. Full size classes give half of their blocks back to the
// heap under one lock.
//
// A cached block stays "in use" for its heap (bit 28 set, counted in used), so
// its neighbours never merge with it, but carries kind 0 like a freed block,
// so that a second free of it is still reported as a double free.
//
// On a dedicated CPU every task and interrupt handler shares the host
// thread's cache. An operation marks the cache busy with one unlocked
// instruction; an interrupt, or a task switched in by one, that finds it busy
// goes to the heap under its lock instead.
//
// Blocks go back to their heap when the thread ends, when the thread starts
// using another heap, and when any heap goes away (each cache then gives back
// what it holds on its next use, or drops it if its own heap is the one gone,
// whose regions the memory teardown returns).
#pragma once

#include "cpl/bucket.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class VeloraHeap;

class _HeapCache {
 public:
  static constexpr uint32_t kLargestGranules = 16;  // blocks up to 512 bytes with their header
  static constexpr uint32_t kBlocksPerClass = 32;
  // The largest request a cached block serves.
  static constexpr size_t kLargestRequest = size_t(kLargestGranules) * Bucket::kGranule - Bucket::kHeaderSize;
  static_assert(_granulesFor(kLargestRequest) == kLargestGranules && _granulesFor(kLargestRequest + 1) > kLargestGranules);

  // A block of size bytes (at most kLargestRequest) of heap from the calling
  // thread's cache, or null when the cache has none for heap.
  static void* alloc(VeloraHeap* heap, size_t size);
  // Keeps a heap block that is being freed; false when the caller must give
  // it to its heap itself (not cacheable here, or the cache is busy).
  static bool free(Bucket* block);

  // Gives the calling thread's blocks back to their heap.
  static void returnThisThread();
  // Blocks of size granules the calling thread holds for heap.
  static uint32_t heldByThisThread(const VeloraHeap* heap, uint32_t granules);

  // The registry of live heaps, by which a cache tells whether the heap of
  // its blocks still exists.
  static void _registerHeap(VeloraHeap* heap);
  static void _unregisterHeap(VeloraHeap* heap);
};

}  // namespace QXC
