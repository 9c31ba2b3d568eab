// The thread caches of small heap blocks: what a cached block looks like to
// the central free and to its heap, the bound on a size class, the way back
// to the heap when a thread ends, and blocks of a heap that went away.
#include "hw/heap.h"
#include "hw/heapcache.h"
#include "hw/tests/memory_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

class HeapCacheTest : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    heap_ = root_->rootHeap;
    // The fixture's own allocations may have left blocks in this thread's
    // cache: every case starts from an empty one.
    _HeapCache::returnThisThread();
    heap_->_fileReturnedBlocks();
  }

  VeloraHeap* heap_ = nullptr;
};

TEST_F(HeapCacheTest, AFreedSmallBlockComesBackFromTheCacheAndStaysCountedAsUsed) {
  const uint32_t g = _granulesFor(100);
  void* p = Memory::_operatorNew(100);
  const uint64_t used = heap_->used;
  Memory::free(root_, p);
  Bucket* h = Bucket::of(p);
  EXPECT_EQ(h->kind(), uint32_t(kBucketFreed)) << "a second free must be seen as one";
  EXPECT_TRUE(h->inUse()) << "its neighbours must not merge with a cached block";
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, g), 1u);
  EXPECT_EQ(heap_->used, used) << "the heap still counts it as handed out";

  ReportedErrors::clear();
  Memory::free(root_, p);
  ASSERT_GE(ReportedErrors::count(), 1);
  EXPECT_EQ(std::string(ReportedErrors::recent(0).message).rfind("Memory allready freed (", 0), 0u);
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, g), 1u) << "the double free changed nothing";

  void* again = Memory::_operatorNew(100);
  EXPECT_EQ(again, p);
  EXPECT_EQ(h->kind(), uint32_t(kBucketHeap));
  EXPECT_EQ(static_cast<Heap*>(h->owner), heap_);
  EXPECT_EQ(h->granules(), g);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(again) % 32, 0u);
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, g), 0u);
  Memory::free(root_, again);
}

TEST_F(HeapCacheTest, AFullSizeClassGivesItsOlderHalfBackToTheHeap) {
  const uint32_t g = _granulesFor(200);
  const uint32_t n = _HeapCache::kBlocksPerClass + 1;
  std::vector<void*> blocks;
  for (uint32_t i = 0; i < n; ++i) blocks.push_back(Memory::_operatorNew(200));
  const uint64_t used = heap_->used;
  for (uint32_t i = 0; i + 1 < n; ++i) Memory::free(root_, blocks[i]);
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, g), _HeapCache::kBlocksPerClass);
  EXPECT_EQ(heap_->used, used);

  Memory::free(root_, blocks[n - 1]);
  const uint32_t half = _HeapCache::kBlocksPerClass / 2;
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, g), half + 1);
  EXPECT_EQ(heap_->used, used - uint64_t(half) * g) << "the oldest half is free in the heap";
  EXPECT_FALSE(Bucket::of(blocks[0])->inUse()) << "the first freed went back";
  // The newest come out first.
  for (uint32_t i = n; i-- > n - half - 1;) EXPECT_EQ(Memory::_operatorNew(200), blocks[i]) << i;
  for (uint32_t i = n - half - 1; i < n; ++i) Memory::free(root_, blocks[i]);
}

TEST_F(HeapCacheTest, LargerBlocksGoStraightToTheHeap) {
  const size_t request = _HeapCache::kLargestRequest + 1;
  void* guard = Memory::_operatorNew(64);
  void* p = Memory::_operatorNew(request);
  void* after = Memory::_operatorNew(64);
  const uint64_t used = heap_->used;
  Memory::free(root_, p);
  EXPECT_FALSE(Bucket::of(p)->inUse());
  EXPECT_EQ(heap_->used, used - _granulesFor(request));
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, _granulesFor(request)), 0u);
  Memory::free(root_, guard);
  Memory::free(root_, after);
}

TEST_F(HeapCacheTest, AThreadsBlocksGoBackToTheHeapWhenItEnds) {
  const uint64_t used = heap_->used;
  constexpr int kBlocks = 10;
  std::thread worker([] {
    void* blocks[kBlocks];
    for (void*& p : blocks) p = Memory::_operatorNew(40);
    for (void* p : blocks) Memory::free(_memoryRoot, p);
  });
  worker.join();
  EXPECT_NE(heap_->returnedBlocks.pointer, nullptr) << "given back as the thread ended";
  EXPECT_EQ(heap_->used, used + kBlocks * _granulesFor(40)) << "filed by the heap on its next miss";
  // This thread's cache holds nothing of that size: the request misses and
  // the heap files what came back first.
  void* p = Memory::_operatorNew(300);
  EXPECT_EQ(heap_->returnedBlocks.pointer, nullptr);
  EXPECT_EQ(heap_->used, used + _granulesFor(300));
  Memory::free(root_, p);
}

// A second heap beside the root heap, in storage that outlives it so that a
// new heap can take its very address.
struct SideHeap {
  explicit SideHeap(Memory* root) : storage(Memory::_allocSysPool(sizeof(VeloraHeap))) { make(root); }
  ~SideHeap() {
    if (heap != nullptr) heap->~VeloraHeap();
    Memory::free(_memoryRoot, storage);
  }
  void make(Memory* root) {
    heap = new (storage) VeloraHeap(root, 0);
    uint64_t size = heap->minimumRegionSize;
    void* region = allocateBiggestBlock(0, size);
    ASSERT_NE(region, nullptr);
    heap->addFreeRegion(region, size);
  }
  void destroy() {
    heap->~VeloraHeap();
    heap = nullptr;
  }
  void* storage;
  VeloraHeap* heap = nullptr;
};

TEST_F(HeapCacheTest, BlocksOfAHeapThatWentAwayAreDroppedNotGivenToItsSuccessor) {
  SideHeap side(root_);
  VeloraHeap* first = side.heap;
  EXPECT_EQ(_HeapCache::alloc(first, 100), nullptr) << "an empty cache, now kept for this heap";
  void* p = first->alloc(100);
  ASSERT_NE(p, nullptr);
  Memory::free(root_, p);
  EXPECT_EQ(_HeapCache::heldByThisThread(first, _granulesFor(100)), 1u);

  side.destroy();
  side.make(root_);
  ASSERT_EQ(side.heap, first) << "the successor lies at the same address";
  EXPECT_NE(side.heap->serial, 0u);
  EXPECT_EQ(_HeapCache::heldByThisThread(side.heap, _granulesFor(100)), 0u);
  // The cache's next use notices and takes the new heap without giving it
  // the old heap's block.
  EXPECT_EQ(_HeapCache::alloc(side.heap, 100), nullptr);
  EXPECT_EQ(side.heap->returnedBlocks.pointer, nullptr);
  EXPECT_EQ(side.heap->used, 0u);

  // The root heap's blocks are cached again once this thread uses it.
  void* q = Memory::_operatorNew(100);
  Memory::free(root_, q);
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, _granulesFor(100)), 1u);
}

TEST_F(HeapCacheTest, AThreadKeepsTheBlocksOfOneHeapAtATime) {
  SideHeap side(root_);
  void* mine = Memory::_operatorNew(100);
  void* other = side.heap->alloc(100);
  ASSERT_NE(other, nullptr);
  Memory::free(root_, mine);
  const uint64_t sideUsed = side.heap->used;
  Memory::free(root_, other);
  EXPECT_EQ(side.heap->used, sideUsed - _granulesFor(100)) << "the other heap's block went straight back";
  EXPECT_EQ(_HeapCache::heldByThisThread(heap_, _granulesFor(100)), 1u);
  EXPECT_EQ(_HeapCache::heldByThisThread(side.heap, _granulesFor(100)), 0u);
}

}  // namespace
}  // namespace QXC
