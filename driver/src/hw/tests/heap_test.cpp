// The heap: a model-based random test with a full invariant check after every
// step, and the edge cases of bins, the free-size set, coalescing and the
// reserve region.
#include "cpl/exception.h"
#include "hw/heap.h"
#include "hw/heapcache.h"
#include "hw/tests/memory_fixture.h"
#include "klock.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace QXC {
namespace {

// A heap whose regions are recorded, so that a checker can walk every block.
class ModelHeap : public Heap {
 public:
  explicit ModelHeap(uint64_t minimumRegion) : Heap(kBucketHeap, &lockObject, minimumRegion) {}
  ~ModelHeap() override {
    // Each recorded start lies kBucketSkew bytes past the pointer that Memory::free takes, so the
    // skew is subtracted first. Regions from allocateRegion and addOwnRegion share the list, so
    // this one loop releases both kinds.
    for (const Region& r : regions) Memory::free(nullptr, static_cast<char*>(r.start) - kBucketSkew);
  }

  // Only counts. No new reserve ever arrives in this heap, so tests can assert exactly when a
  // refill was asked for.
  void startMaintenance() override { ++maintenanceStarts; }
  void* allocateRegion(uint64_t& size) override {
    // Counted before the refusal check, so refused requests show up too.
    ++regionRequests;
    if (refuseRegions) return nullptr;
    void* p = allocateBiggestBlock(0, size);
    // The size is passed by reference and recorded after the call, so the checker uses the value
    // the allocation left in it.
    if (p != nullptr) regions.push_back({p, size});
    return p;
  }
  void free(void* pointer) override { Memory::free(nullptr, pointer); }

  // A region handed in from outside, as the bootstrap does it.
  void addOwnRegion(uint64_t size) {
    // Bypasses allocateRegion, so regionRequests stays 0 until the heap itself asks for more
    // memory.
    void* p = allocateBiggestBlock(0, size);
    ASSERT_NE(p, nullptr);
    regions.push_back({p, size});
    addRegion(p, size);
  }

  struct Region {
    void* start;
    uint64_t size;
  };
  _GenericLock<SpinLock> lockObject;
  std::vector<Region> regions;
  int maintenanceStarts = 0;
  int regionRequests = 0;
  bool refuseRegions = false;
};

// Walks every region and every free structure and checks that they agree.
void checkHeap(ModelHeap& heap) {
  std::map<Bucket*, int> freeBlocks;  // free block -> times filed
  uint64_t usedGranules = 0;
  uint64_t enteredGranules = 0;
  for (const ModelHeap::Region& r : heap.regions) {
    auto* b = static_cast<Bucket*>(r.start);
    uint32_t regionGranules = _granulesFor(r.size);
    // The reserve must be one free block spanning its whole region. It is neither filed nor
    // counted in total, so it skips the walk and both sums.
    if (b == heap.reserve) {
      ASSERT_EQ(b->granules(), regionGranules);
      ASSERT_TRUE(b->isLast());
      ASSERT_FALSE(b->inUse());
      continue;
    }
    enteredGranules += regionGranules;
    uint32_t walked = 0;
    Bucket* previous = nullptr;
    bool previousFree = false;
    for (;;) {
      // A block of zero granules would add nothing to walked, so the bound below could never stop
      // the loop.
      ASSERT_GT(b->granules(), 0u);
      ASSERT_EQ(b->linkedBlock(), previous) << "back link of a block";
      bool isFree = !b->inUse();
      if (isFree) {
        ASSERT_EQ(b->kind(), uint32_t(kBucketFreed));
        ASSERT_FALSE(previousFree) << "two adjacent free blocks";
        // Entered with a count of 0. The bin and set loops below raise it, and exactly 1 must
        // remain at the end.
        freeBlocks[b] = 0;
      } else {
        ASSERT_EQ(b->kind(), uint32_t(kBucketHeap));
        ASSERT_EQ(static_cast<Heap*>(b->owner), &heap);
        usedGranules += b->granules();
      }
      walked += b->granules();
      // Ends the walk if the last-block mark is missing, before it strays far beyond the region.
      ASSERT_LE(walked, regionGranules);
      previousFree = isFree;
      previous = b;
      if (b->isLast()) break;
      b = b->next();
    }
    ASSERT_EQ(walked, regionGranules) << "blocks cover the region exactly";
  }
  // Bin g may hold only blocks of exactly g granules, so bin 0 has to be empty: the walk has
  // already rejected blocks of that size.
  for (uint32_t g = 0; g < Heap::kBins; ++g) {
    for (Bucket* b = heap.bins[g]; b != nullptr; b = _binNext(b)) {
      ASSERT_EQ(b->granules(), g) << "block in the bin of another size";
      auto it = freeBlocks.find(b);
      ASSERT_NE(it, freeBlocks.end()) << "bin holds a block that is not free";
      ++it->second;
    }
  }
  uint32_t previousSize = 0;
  for (Bucket* b : heap.freeSizeSet) {
    ASSERT_GE(b->granules(), Heap::kBins) << "small block in the set";
    ASSERT_GE(b->granules(), previousSize) << "set out of order";
    previousSize = b->granules();
    auto it = freeBlocks.find(b);
    ASSERT_NE(it, freeBlocks.end()) << "set holds a block that is not free";
    ++it->second;
  }
  // A count of 0 means a free block nobody can find again, 2 means it could be handed out twice.
  for (const auto& [block, filed] : freeBlocks) ASSERT_EQ(filed, 1) << "free block filed " << filed << " times";
  ASSERT_EQ(heap.used, usedGranules);
  ASSERT_EQ(heap.total, enteredGranules);
}

class HeapTest : public MemoryFixture {};

TEST_F(HeapTest, RandomAllocationsAndFreesKeepEveryInvariant) {
  ModelHeap heap(64 * 1024);
  heap.addOwnRegion(64 * 1024);
  // The fixed seed gives the same number sequence on every run, which helps to repeat a failure at
  // a known step.
  std::mt19937_64 random(20240611);
  struct Live {
    size_t size;
    uint8_t fill;
  };
  std::map<uint8_t*, Live> live;
  auto pickSize = [&]() -> size_t {
    // Of 100 draws, 60 give 0 to 199 bytes, 25 give 3900 to 4199, 12 give up to 19999 and 3 exceed
    // the 65536-byte region. Zero-byte requests occur and must still yield a block.
    uint64_t r = random() % 100;
    if (r < 60) return random() % 200;
    if (r < 85) return 3900 + random() % 300;  // around the edge of the bins
    if (r < 97) return random() % 20000;
    return 70000 + random() % 60000;  // larger than a region
  };
  for (int step = 0; step < 6000; ++step) {
    // With nothing live the step must allocate, as the free branch takes a remainder by
    // live.size(). The 55 percent bias lets the live set grow over the run.
    bool doAlloc = live.empty() || random() % 100 < 55;
    if (doAlloc) {
      size_t size = pickSize();
      auto* p = static_cast<uint8_t*>(heap.alloc(size));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u) << "user pointers are 32-byte aligned";
      Bucket* h = Bucket::of(p);
      ASSERT_EQ(h->granules(), _granulesFor(size));
      uint8_t fill = uint8_t(random());
      // Fills the whole requested size, so a later overlap with another block shows up as a
      // changed byte when this one is freed.
      std::memset(p, fill, size);
      ASSERT_TRUE(live.emplace(p, Live{size, fill}).second) << "block handed out twice";
    } else {
      auto it = live.begin();
      std::advance(it, random() % live.size());
      for (size_t i = 0; i < it->second.size; ++i) {
        ASSERT_EQ(it->first[i], it->second.fill) << "another block overwrote this one";
      }
      Memory::free(nullptr, it->first);
      live.erase(it);
    }
    // A fatal assertion in checkHeap only returns from checkHeap. This wrapper makes it end the
    // test at the first broken step.
    ASSERT_NO_FATAL_FAILURE(checkHeap(heap)) << "after step " << step;
  }
  for (auto& [p, l] : live) Memory::free(nullptr, p);
  ASSERT_NO_FATAL_FAILURE(checkHeap(heap));
  EXPECT_EQ(heap.used, 0u);
  EXPECT_EQ(heap.maintenanceStarts, 1);
}

TEST_F(HeapTest, SmallRequestsComeFromBinsAndLargeOnesFromTheSet) {
  struct Case {
    size_t request;
    bool fromBins;
  };
  // A request carries 20 bytes of overhead and is rounded up to 32-byte granules: 4044 + 20 = 4064
  // is 127 granules, the last bin, while 4045 needs 128 and goes to the set.
  const Case cases[] = {{12, true}, {44, true}, {4044, true}, {4045, false}, {9000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ModelHeap heap(64 * 1024);
    heap.addOwnRegion(64 * 1024);
    // Prepare one free block of exactly the request's size between two used
    // blocks, so that it can only be found where its size is filed.
    void* before = heap.alloc(100);
    void* block = heap.alloc(c.request);
    void* after = heap.alloc(100);
    Memory::free(nullptr, block);
    uint32_t g = _granulesFor(c.request);
    Bucket* filed = Bucket::of(block);
    if (c.fromBins) {
      EXPECT_EQ(heap.bins[g], filed);
    } else {
      bool inSet = false;
      // Compared by address, because the unused rest of the region is filed in the set as well.
      for (Bucket* b : heap.freeSizeSet) inSet |= b == filed;
      EXPECT_TRUE(inSet);
    }
    EXPECT_EQ(heap.alloc(c.request), block) << "the exact-size block is taken again";
    ASSERT_NO_FATAL_FAILURE(checkHeap(heap));
    Memory::free(nullptr, before);
    Memory::free(nullptr, after);
    // Freed last, between two blocks that are already free, so it has to merge on both sides.
    Memory::free(nullptr, block);
    ASSERT_NO_FATAL_FAILURE(checkHeap(heap));
  }
}

TEST_F(HeapTest, ThreeAdjacentBlocksFreedMiddleFirstLastBecomeOne) {
  ModelHeap heap(64 * 1024);
  heap.addOwnRegion(64 * 1024);
  // The guard and the tail stay in use, so the merged block can grow neither before a nor into the
  // rest of the region.
  void* guard = heap.alloc(64);
  void* a = heap.alloc(300);
  void* b = heap.alloc(500);
  void* c = heap.alloc(700);
  void* tail = heap.alloc(64);
  // Read before the frees, since merging rewrites the headers. The sizes are 10 + 17 + 23 = 50
  // granules.
  uint32_t total = Bucket::of(a)->granules() + Bucket::of(b)->granules() + Bucket::of(c)->granules();
  // Freeing b finds no free neighbour, a then merges forwards, and c merges backwards into the
  // result.
  Memory::free(nullptr, b);
  Memory::free(nullptr, a);
  Memory::free(nullptr, c);
  ASSERT_NO_FATAL_FAILURE(checkHeap(heap));
  Bucket* merged = Bucket::of(a);
  EXPECT_FALSE(merged->inUse());
  EXPECT_EQ(merged->granules(), total);
  // The block behind a merge must have its back link moved from c to the merged block.
  EXPECT_EQ(Bucket::of(tail)->linkedBlock(), merged);
  Memory::free(nullptr, guard);
  Memory::free(nullptr, tail);
}

TEST_F(HeapTest, FirstAllocationMovesTheReserveAndStartsTheRefillOnce) {
  ModelHeap heap(64 * 1024);
  heap.addOwnRegion(64 * 1024);
  Bucket* reserve = heap.reserve;
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(heap.total, 0u) << "the reserve is not counted";
  void* first = heap.alloc(100);
  EXPECT_EQ(heap.reserve, nullptr);
  EXPECT_EQ(heap.maintenanceStarts, 1);
  EXPECT_EQ(Bucket::of(first), reserve) << "served from the former reserve";
  void* second = heap.alloc(100);
  EXPECT_EQ(heap.maintenanceStarts, 1);
  EXPECT_EQ(heap.regionRequests, 0) << "the former reserve serves the second request too";
  EXPECT_EQ(Bucket::of(second), Bucket::of(first)->next());
  Memory::free(nullptr, first);
  Memory::free(nullptr, second);
}

TEST_F(HeapTest, EqualFreeBlocksAreHandedOutInFilingOrder) {
  // 200 bytes take 7 granules and come from a bin. 6000 bytes take 189 and come from the set.
  for (size_t size : {size_t(200), size_t(6000)}) {
    SCOPED_TRACE(size);
    ModelHeap heap(256 * 1024);
    heap.addOwnRegion(256 * 1024);
    void* blocks[5];
    for (void*& p : blocks) p = heap.alloc(size);
    // Separators stay in use so that the freed blocks cannot merge.
    Memory::free(nullptr, blocks[1]);
    Memory::free(nullptr, blocks[3]);
    void* again1 = heap.alloc(size);
    void* again2 = heap.alloc(size);
    if (size < 4000) {
      // Bins hand out the newest first.
      EXPECT_EQ(again1, blocks[3]);
      EXPECT_EQ(again2, blocks[1]);
    } else {
      // Among equal sizes the set hands out the block filed first, the reverse of a bin.
      EXPECT_EQ(again1, blocks[1]);
      EXPECT_EQ(again2, blocks[3]);
    }
    // Blocks 1 and 3 are in use again, whichever order they came back in, so the array still names
    // each live block once.
    for (void* p : blocks) Memory::free(nullptr, p);
  }
}

TEST_F(HeapTest, ExhaustedHeapGivesNullToTryAllocAndRaisesFromOperatorNew) {
  ModelHeap heap(64 * 1024);
  heap.addOwnRegion(64 * 1024);
  heap.refuseRegions = true;
  // Takes 61440 of the 65536 bytes. Less than 8 KiB is left, so the next request needs a region
  // and is refused one.
  void* big = heap.alloc(60 * 1024);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(heap.alloc(8 * 1024), nullptr);
  EXPECT_EQ(heap.alloc(~uint64_t(0)), nullptr) << "a size the header cannot hold";
  ASSERT_NO_FATAL_FAILURE(checkHeap(heap));
  Memory::free(nullptr, big);

  // The driver's front doors over the root heap.
  EXPECT_EQ(Memory::tryAlloc(~size_t(0) >> 1), nullptr);
  NTSTATUS raised = SehGuard([] { Memory::_operatorNew(~size_t(0) >> 1); });
  EXPECT_EQ(raised, 0x101A0000);
  ASSERT_GE(ReportedErrors::count(), 1);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_STREQ(e.message, "Exception occurred: Could not allocate memory.");
  EXPECT_STREQ(e.sourceFile, "hw\\memory");
  EXPECT_EQ(e.line, 44);
}

// A lock that a caller may be refused (a Windows mutex asked for from a
// real-time level): the free leaves the block alone instead of filing it
// unguarded, and says so; a lock the caller holds already lets it through.
class RefusingLock final : public GenericLock {
 public:
  // Taking the lock again while it is held fails too, so a free can then succeed only by asking
  // heldByCaller.
  bool lock(int32_t) override { return !refuse && !held; }
  void unlock() override {}
  bool heldByCaller() const override { return held; }
  bool refuse = false;
  bool held = false;
};

class RefusingHeap final : public Heap {
 public:
  RefusingHeap() : Heap(kBucketHeap, &lockObject, 0x10000) {}
  ~RefusingHeap() override {
    for (void* r : regions) Memory::free(nullptr, static_cast<char*>(r) - kBucketSkew);
  }
  void startMaintenance() override {}
  void* allocateRegion(uint64_t& size) override {
    void* p = allocateBiggestBlock(0, size);
    if (p != nullptr) regions.push_back(p);
    return p;
  }
  void free(void* pointer) override { Memory::free(nullptr, pointer); }
  RefusingLock lockObject;
  std::vector<void*> regions;
};

TEST_F(HeapTest, AFreeWhoseLockIsRefusedLeavesTheBlockAlone) {
  RefusingHeap heap;
  void* a = heap.alloc(100);
  void* b = heap.alloc(100);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  heap.lockObject.refuse = true;
  ReportedErrors::clear();
  Memory::free(nullptr, a);
  EXPECT_TRUE(Bucket::of(a)->inUse()) << "not filed without the lock";
  ASSERT_GE(ReportedErrors::count(), 1);
  // rfind with position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(std::string(ReportedErrors::recent(0).message).rfind("Memory lock refused, block not freed (", 0), 0u);
  heap.lockObject.refuse = false;
  heap.lockObject.held = true;
  // Not a double free: the refused attempt left the block in use.
  Memory::free(nullptr, a);
  EXPECT_FALSE(Bucket::of(a)->inUse()) << "the caller's own hold covers the free";
  heap.lockObject.held = false;
  Memory::free(nullptr, b);
  EXPECT_FALSE(Bucket::of(b)->inUse());
}

TEST_F(HeapTest, RootHeapRefillsItsReserveFromTheTimer) {
  VeloraHeap* heap = root_->rootHeap;
  // Blocks kept in this thread's cache would serve the requests below.
  _HeapCache::returnThisThread();
  // Files the blocks just given back, so the draining below finds them in the bins or the set.
  heap->_fileReturnedBlocks();
  // The fixture's log ring came from the heap and used up the first reserve;
  // the refill it started is let run first.
  machine_->clock().advance(10);
  KeFlushQueuedDpcs();
  ASSERT_NE(heap->reserve, nullptr);
  // Take every free block, so that the next request needs the reserve.
  std::vector<void*> taken;
  while (!heap->freeSizeSet.empty()) taken.push_back(Memory::_operatorNew((*heap->freeSizeSet.begin())->bytes() - 20));
  // Asking for g * 32 - 20 bytes takes a block of g granules whole, for example 12 bytes for g =
  // 1, and leaves no remainder to file.
  for (uint32_t g = 1; g < Heap::kBins; ++g) {
    while (heap->bins[g] != nullptr) taken.push_back(Memory::_operatorNew(g * 32 - 20));
  }
  void* p = Memory::_operatorNew(100);
  EXPECT_EQ(heap->reserve, nullptr);
  // The timer fires in Windows context once the machine's time passes 1 us.
  machine_->clock().advance(10);
  // Runs the queued deferred calls to their end, so the check below does not race with the refill.
  KeFlushQueuedDpcs();
  EXPECT_NE(heap->reserve, nullptr) << "a new reserve region arrived";
  Memory::free(root_, p);
  for (void* q : taken) Memory::free(root_, q);
}

}  // namespace
}  // namespace QXC
