// The Win32 heaps and the heap and virtual-memory exports on an activated
// driver, called at task level as a kernel DLL calls them: the granule and
// bin rules, small and large blocks, the refusals of foreign and freed
// blocks, blocks freed by another thread, and the page areas of
// VirtualAlloc.
#include "w32_task_fixture.h"

#include "kernel/task.h"
#include "w32/core/heapexports.h"
#include "w32/core/memoryexports.h"
#include "w32/core/w32heap.h"

#include <cstring>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using QXC::W32::ApiCoreHeap;
using QXC::W32::ApiCoreMemory;

TEST(W32HeapBins, BinsAndGranulesFollowTheTables) {
  // Granule counts of free blocks and the bin that files each. At first each count has a bin to
  // itself, 30 granules in bin 29 for example. From 31 on sizes share: 31 and 32 both land in bin
  // 30, and 33 begins bin 31.
  const std::pair<int32_t, int32_t> freeBlocks[] = {{2, 1},    {14, 13},  {15, 14},  {30, 29},
                                                    {31, 30},  {32, 30},  {33, 31},  {63, 46},
                                                    {64, 46},  {1000, 109}, {16382, 173}, {16383, 174}};
  for (auto [granules, bin] : freeBlocks) EXPECT_EQ(W32LocalMtHeap::binOf(granules), bin) << granules;

  struct Request {
    int32_t bytes, granules, firstBin;
  };
  // A request takes its bytes plus 4, rounded up to granules of 16 bytes, and never less than 2
  // granules. So 100 bytes make 104 and need 7 granules, 28 make exactly 32 and need 2, and 29
  // spill into a third.
  const Request requests[] = {{0, 2, 1},     {28, 2, 1},       {29, 3, 2},        {100, 7, 6},
                              {1000, 63, 46}, {4096, 257, 79}, {65536, 4097, 143}, {262124, 16383, 174},
                              {262125, 16384, -1}};
  for (const Request& r : requests) {
    const int32_t c = W32LocalMtHeap::granulesFor(r.bytes);
    EXPECT_EQ(c, r.granules) << r.bytes;
    int32_t e = W32LocalMtHeap::binOf(c);
    // A bin can also hold blocks smaller than the request, and then the search has to start one
    // bin higher. A request of 32 granules maps to bin 30, which also files blocks of 31, so the
    // first bin where every block fits is 31.
    if (W32LocalMtHeap::smallestOfBin(e) < c) ++e;
    // Bin 174 is the last. The 16384 granules of a 262125 byte request lead past it, so no bin can
    // serve them and the expected answer is -1.
    EXPECT_EQ(e > 174 ? -1 : e, r.firstBin) << r.bytes;
  }
  // Every block a bin may hold fits the smallest size of that bin.
  for (int32_t s = 2; s <= 16383; ++s) {
    EXPECT_GE(s, W32LocalMtHeap::smallestOfBin(W32LocalMtHeap::binOf(s))) << s;
  }
}

using W32HeapFixture = W32TaskFixture;

TEST_F(W32HeapFixture, SmallAndLargeBlocksHaveTheirSizes) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    void* heap = ApiCoreHeap::GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(ApiCoreHeap::GetProcessHeap(), heap) << "one process heap";
    // The usable size of a small block is its granules times 16, less 4 bytes: 2 granules give 28,
    // 3 give 44, 7 give 108 and 16383 give 262124. One byte beyond that limit makes a large block.
    struct Case {
      uint64_t bytes;
      uint64_t size;  // 0: a large block, at least bytes
    };
    for (const Case c : {Case{0, 28}, Case{1, 28}, Case{12, 28}, Case{28, 28}, Case{29, 44}, Case{100, 108},
                         Case{262124, 262124}, Case{262125, 0}, Case{1 << 20, 0}}) {
      void* p = ApiCoreHeap::HeapAlloc(heap, 0, c.bytes);
      ASSERT_NE(p, nullptr) << c.bytes;
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 15, 0u) << "16-byte aligned";
      const uint64_t size = ApiCoreHeap::HeapSize(heap, 0, p);
      if (c.size != 0) {
        EXPECT_EQ(size, c.size) << c.bytes;
        // Bit 0 of the header tells the two kinds apart: clear for a small block, set for a large
        // one.
        EXPECT_EQ(headerOf(p) & 1, 0u) << c.bytes << " is small";
      } else {
        EXPECT_GE(size, c.bytes);
        EXPECT_LT(size, c.bytes + 64);
        EXPECT_EQ(headerOf(p) & 1, 1u) << c.bytes << " is large";
      }
      // Fills the whole reported size and not just the bytes asked for, so that a size reported
      // too high would damage whatever lies behind the block.
      std::memset(p, 0x5A, size_t(size));
      EXPECT_EQ(ApiCoreHeap::HeapFree(heap, 0, p), 1) << c.bytes;
    }
  }));
}

TEST_F(W32HeapFixture, OnlyTheZeroFlagAloneClears) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    void* heap = ApiCoreHeap::HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    // 8 is HEAP_ZERO_MEMORY and 9 adds HEAP_NO_SERIALIZE. The heap clears for the exact value 8,
    // not whenever the zero bit is set.
    for (uint32_t flags : {8u, 9u}) {
      auto* dirty = static_cast<uint8_t*>(ApiCoreHeap::HeapAlloc(heap, 0, 100));
      std::memset(dirty, 0xAB, 100);
      ASSERT_EQ(ApiCoreHeap::HeapFree(heap, 0, dirty), 1);
      auto* p = static_cast<uint8_t*>(ApiCoreHeap::HeapAlloc(heap, flags, 100));
      // Both outcomes below depend on getting the 0xAB block back: other memory might be zero by
      // chance, or nonzero for reasons that have nothing to do with the flags.
      ASSERT_EQ(p, dirty) << "the freed block comes back first";
      int cleared = 0;
      for (int i = 0; i < 100; ++i) cleared += p[i] == 0;
      if (flags == 8) {
        EXPECT_EQ(cleared, 100);
      } else {
        // Asks only that some byte is still nonzero, not that the old fill has survived in full.
        EXPECT_LT(cleared, 100) << "0x9 does not clear";
      }
      ApiCoreHeap::HeapFree(heap, 0, p);
    }
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(heap), 1);
  }));
}

TEST_F(W32HeapFixture, ReAllocCopiesWhatBothSizesHold) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    void* heap = ApiCoreHeap::GetProcessHeap();
    auto* p = static_cast<uint8_t*>(ApiCoreHeap::HeapAlloc(heap, 0, 20));  // usable 28
    // Fills all 28 usable bytes although 20 were requested, since the copy goes by the usable size
    // of the old block.
    for (int i = 0; i < 28; ++i) p[i] = uint8_t(i + 1);
    auto* larger = static_cast<uint8_t*>(ApiCoreHeap::HeapReAlloc(heap, 0, p, 300));
    ASSERT_NE(larger, nullptr);
    for (int i = 0; i < 28; ++i) ASSERT_EQ(larger[i], i + 1) << "the old usable size is copied";
    // Shrinking copies only what the new block can hold; the first 5 of the old bytes must
    // survive.
    auto* smaller = static_cast<uint8_t*>(ApiCoreHeap::HeapReAlloc(heap, 0, larger, 5));
    ASSERT_NE(smaller, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(smaller[i], i + 1);
    // 400000 bytes are above the small limit of 262124, so this move goes from a small block to a
    // large one.
    auto* large = static_cast<uint8_t*>(ApiCoreHeap::HeapReAlloc(heap, 0, smaller, 400000));
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(headerOf(large) & 1, 1u);
    // Byte 4 was written as 4 + 1 in the first block and has now been carried through three moves.
    EXPECT_EQ(large[4], 5);
    EXPECT_EQ(ApiCoreHeap::HeapFree(heap, 0, large), 1);
    // A null source is refused and does not turn the call into a plain allocation.
    EXPECT_EQ(ApiCoreHeap::HeapReAlloc(heap, 0, nullptr, 10), nullptr) << "a null source";
  }));
}

// Freed, foreign and stray blocks are refused instead of being linked into
// a bin a second time (which would hand one block out twice).
TEST_F(W32HeapFixture, FreedAndForeignBlocksAreRefused) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    void* mine = ApiCoreHeap::HeapCreate(0, 0, 0);
    void* other = ApiCoreHeap::HeapCreate(0, 0, 0);
    ASSERT_NE(mine, other);
    void* small = ApiCoreHeap::HeapAlloc(other, 0, 64);
    void* large = ApiCoreHeap::HeapAlloc(other, 0, 300000);
    EXPECT_EQ(ApiCoreHeap::HeapFree(mine, 0, nullptr), 0);
    EXPECT_EQ(ApiCoreHeap::HeapFree(mine, 0, large), 0) << "a large block of another heap";
    EXPECT_EQ(ApiCoreHeap::HeapFree(mine, 0, small), 0) << "a small block of another heap";
    // The refusal must also leave the block alone: the next line still frees it through its own
    // heap.
    EXPECT_EQ(ApiCoreHeap::HeapReAlloc(mine, 0, small, 10), nullptr);
    EXPECT_EQ(ApiCoreHeap::HeapFree(other, 0, small), 1);
    EXPECT_EQ(ApiCoreHeap::HeapFree(other, 0, small), 0) << "a second free";
    EXPECT_EQ(ApiCoreHeap::HeapReAlloc(other, 0, small, 10), nullptr) << "a realloc of a freed block";
    EXPECT_EQ(ApiCoreHeap::HeapFree(other, 0, large), 1);
    EXPECT_EQ(ApiCoreHeap::HeapFree(other, 0, large), 0);

    // The freed block is handed out once, not twice.
    void* a = ApiCoreHeap::HeapAlloc(other, 0, 64);
    // If the second free above had linked the block again, this allocation would return the same
    // address as the one before it.
    void* b = ApiCoreHeap::HeapAlloc(other, 0, 64);
    EXPECT_NE(a, b);
    char local[32];
    // Moves up to the next 16-byte boundary inside the array, so the address is not turned away
    // for its alignment alone. If the array starts 4 bytes past a boundary, the result is local +
    // 12.
    EXPECT_EQ(ApiCoreHeap::HeapFree(other, 0, local + 16 - (reinterpret_cast<uintptr_t>(local) & 15)), 0)
        << "no heap block at all";
    ApiCoreHeap::HeapFree(other, 0, a);
    ApiCoreHeap::HeapFree(other, 0, b);

    EXPECT_EQ(ApiCoreHeap::HeapDestroy(other), 1);
    // The old handle value is used on purpose after the destroy: it has to fail the handle check
    // and yield null, and the second destroy below has to answer 0.
    EXPECT_EQ(ApiCoreHeap::HeapAlloc(other, 0, 8), nullptr) << "a destroyed heap's handle";
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(other), 0);
    // HeapSize reports failure as all ones, because 0 could be mistaken for a size.
    EXPECT_EQ(ApiCoreHeap::HeapSize(nullptr, 0, small), ~0ull);
    EXPECT_EQ(ApiCoreHeap::HeapAlloc(mine, 0, 0x80000000ull), nullptr) << "2 GB and more";
    // Cut to 32 bits this size would be 0x10, and the caller would get a 16 byte block while
    // believing it had over 4 GB.
    EXPECT_EQ(ApiCoreHeap::HeapAlloc(mine, 0, 0x100000010ull), nullptr) << "not cut to its low 32 bits";
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(mine), 1);
  }));
}

// HeapDestroy on the process heap succeeds once and takes it off the heap list, but the heap
// itself stays usable: GetProcessHeap still returns it and blocks handed out earlier can still be
// freed.
TEST_F(W32HeapFixture, TheProcessHeapOutlivesItsDestroy) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    void* heap = ApiCoreHeap::GetProcessHeap();
    void* p = ApiCoreHeap::HeapAlloc(heap, 0, 40);
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(heap), 1);
    EXPECT_EQ(ApiCoreHeap::GetProcessHeap(), heap);
    EXPECT_EQ(ApiCoreHeap::HeapFree(heap, 0, p), 1);
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(heap), 0) << "no longer in the heap list";
  }));
}

// A block freed by another thread waits on its owner's remote-free stack
// and comes back to the owner at its next allocation.
TEST_F(W32HeapFixture, ABlockFreedByAnotherThreadGoesBackToItsOwner) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  // Both are kept outside the tasks because the steps run one after another on different ones:
  // allocate, free elsewhere, allocate again.
  void* heap = nullptr;
  void* block = nullptr;
  ASSERT_TRUE(onTask([&] {
    heap = ApiCoreHeap::HeapCreate(0, 0, 0);
    block = ApiCoreHeap::HeapAlloc(heap, 0, 48);
    std::memset(block, 1, 48);
  }));
  int32_t freed = -1;
  onOtherTask([&] { freed = ApiCoreHeap::HeapFree(heap, 0, block); });
  EXPECT_EQ(freed, 1);
  ASSERT_TRUE(onTask([&] {
    // The request has to be of the same size as the first. With 48 bytes again the returned block
    // fits exactly, so getting its address back shows that the remote free reached the owner.
    EXPECT_EQ(ApiCoreHeap::HeapAlloc(heap, 0, 48), block) << "reused after the drain";
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(heap), 1);
  }));
}

// Runs in two phases with a join between them. In the first, each thread allocates, fills and
// frees some of its own blocks; in the second, new threads check and free the blocks that are
// left.
TEST_F(W32HeapFixture, ManyThreadsAllocateAndFreeEachOthersBlocks) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  void* heap = nullptr;
  ASSERT_TRUE(onTask([&] { heap = ApiCoreHeap::HeapCreate(0, 0, 0); }));
  constexpr int kThreads = 4, kBlocks = 400;
  struct Made {
    uint8_t* block;
    uint64_t bytes;
  };
  // Sized before the threads start, so that each thread changes only its own inner list and no
  // lock is needed. The second phase reads the lists after the join.
  std::vector<std::vector<Made>> made(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      win32::ProcessThread in(*a_);
      EXPECT_TRUE(onTask([&] {
        // A fixed seed for each thread, so every run asks for the same sequence of sizes. The
        // unsigned arithmetic wraps without undefined behaviour.
        uint32_t seed = 17u * uint32_t(t + 1);
        for (int i = 0; i < kBlocks; ++i) {
          seed = seed * 1103515245u + 12345u;
          // Every 50th request may reach 299999 bytes and so become a large block; the others stay
          // below 2000. A size of 0 can occur and must still yield a block.
          const uint64_t bytes = (seed >> 8) % (i % 50 == 0 ? 300000 : 2000);
          auto* p = static_cast<uint8_t*>(ApiCoreHeap::HeapAlloc(heap, 0, bytes));
          if (p == nullptr) {
            ++failures;
            continue;
          }
          std::memset(p, t + 1, size_t(bytes));
          made[t].push_back({p, bytes});
          // Frees the oldest block at i = 0, 3, 6 up to 399. Without failures that is 134 of 400
          // blocks, so each thread leaves 266 for the second phase. The list cannot be empty here,
          // as a block was just added.
          if (i % 3 == 0) {
            uint8_t* q = made[t].front().block;
            made[t].erase(made[t].begin());
            if (ApiCoreHeap::HeapFree(heap, 0, q) != 1) ++failures;
          }
        }
      }));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread frees the blocks of the next one, checking that nobody else
  // wrote into them meanwhile.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      win32::ProcessThread in(*a_);
      EXPECT_TRUE(onTask([&] {
        // Thread 0 takes the blocks of thread 1, and thread 3 wraps round to those of thread 0, so
        // each list has exactly one reader and no block is freed twice.
        const int owner = (t + 1) % kThreads;
        for (const Made& m : made[owner]) {
          if (ApiCoreHeap::HeapSize(heap, 0, m.block) < m.bytes) ++failures;
          for (uint64_t i = 0; i < m.bytes; ++i) {
            // The first phase filled the blocks with its thread number plus 1; any other value
            // means that two blocks overlapped or that the heap wrote into a live one.
            if (m.block[i] != owner + 1) {
              ++failures;
              // One damaged block counts as one failure, however many of its bytes are wrong.
              break;
            }
          }
          if (ApiCoreHeap::HeapFree(heap, 0, m.block) != 1) ++failures;
        }
      }));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(onTask([&] { EXPECT_EQ(ApiCoreHeap::HeapDestroy(heap), 1); }));
}

TEST_F(W32HeapFixture, AFullHeapGrowsByOneRegionPerFailedSearch) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    QXC::_Ptr<W32GlobalMtHeap> heap = QXC::W32::_heapOfHandle(ApiCoreHeap::HeapCreate(0, 0, 0));
    ASSERT_NE(heap.get(), nullptr);
    std::vector<void*> blocks;
    // 262124 bytes is the largest small block, 16383 granules, and leaves nothing free in its
    // region. Each further round therefore finds no room and has to add a region.
    for (int i = 1; i <= 3; ++i) {
      blocks.push_back(heap->alloc(262124));
      // The calling thread's part of the heap hangs in the TLS slot that the heap names. It is
      // looked up after the allocation, which must have set it.
      auto* local = static_cast<W32LocalMtHeap*>(QXC::_currentTlsSlots()[heap->tlsIndex]);
      ASSERT_NE(local, nullptr);
      // A region adds 16387 granules to the total: 16383 for the block and 4 that are not counted
      // as free either.
      EXPECT_EQ(local->totalGranules, i * 16387);
      EXPECT_EQ(local->freeGranules, 0);
    }
    for (void* p : blocks) EXPECT_TRUE(heap->free(p));
    // The handle is the address of the W32ValidatedObject base, so the pointer is converted to
    // that base before it becomes a void pointer.
    EXPECT_EQ(ApiCoreHeap::HeapDestroy(static_cast<QXC::W32ValidatedObject*>(heap.get())), 1);
  }));
}

TEST_F(W32HeapFixture, VirtualAllocHandsOutClearedPagesThatOnlyReleaseFrees) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    QXC::Task::current()->lastError = 0;
    // A caller may not choose the address: the request fails with 487, ERROR_INVALID_ADDRESS.
    EXPECT_EQ(ApiCoreMemory::VirtualAlloc(reinterpret_cast<void*>(0x10000), 100, 0x1000, 4), nullptr);
    EXPECT_EQ(lastError(), 487u);
    QXC::Task::current()->lastError = 0;
    // 0x2000 is MEM_RESERVE alone, which is refused. The loop below uses the accepted types,
    // MEM_COMMIT (0x1000) and both together (0x3000).
    EXPECT_EQ(ApiCoreMemory::VirtualAlloc(nullptr, 1, 0x2000, 4), nullptr);
    EXPECT_EQ(lastError(), 0u) << "an unsupported type leaves the last error";

    // Less than a page, exactly one page, a size that is no multiple of a page, and one above the
    // small block limit.
    for (uint64_t n : {uint64_t(1), uint64_t(4096), uint64_t(10000), uint64_t(300000)}) {
      // Dirty memory first, so that the clearing shows.
      void* heap = ApiCoreHeap::GetProcessHeap();
      void* dirt = ApiCoreHeap::HeapAlloc(heap, 0, n + 8192);
      std::memset(dirt, 0xCC, size_t(n + 8192));
      ApiCoreHeap::HeapFree(heap, 0, dirt);
      for (uint32_t type : {0x1000u, 0x3000u}) {
        auto* area = static_cast<uint8_t*>(ApiCoreMemory::VirtualAlloc(nullptr, n, type, 4));
        ASSERT_NE(area, nullptr) << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(area) & 4095, 0u);
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(area[i], 0) << n << " at " << i;
        // Marks the last byte, so that the check after the refused decommit can tell whether the
        // area was left as it was.
        area[n - 1] = 1;
        EXPECT_EQ(ApiCoreMemory::VirtualFree(area, 0, 0x4000), 0) << "MEM_DECOMMIT is refused";
        EXPECT_EQ(area[n - 1], 1) << "and leaves the area";
        EXPECT_EQ(ApiCoreMemory::VirtualFree(area + 4096, 0, 0x8000), 0) << "not an area start";
        EXPECT_EQ(ApiCoreMemory::VirtualFree(area, 0, 0x8000), 1);
        EXPECT_EQ(ApiCoreMemory::VirtualFree(area, 0, 0x8000), 0) << "a second release";
      }
    }
    // VirtualProtect answers success even for a null address and without a place for the old
    // protection.
    EXPECT_EQ(ApiCoreMemory::VirtualProtect(nullptr, 100, 4, nullptr), 1);
  }));
}

TEST_F(W32HeapFixture, VirtualQueryAnswersForTheTasksStackOnly) {
  QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
  win32::ProcessThread in(*a_);
  ASSERT_TRUE(onTask([&] {
    // Volatile and used by address, so the variable really lies on the task's stack.
    volatile int local = 0;
    QXC::W32::MemoryBasicInformation info{};
    // Success is the number of bytes written, 48 for the 64-bit structure.
    ASSERT_EQ(ApiCoreMemory::VirtualQuery(const_cast<int*>(&local), &info, sizeof info), 48u);
    auto* task = dynamic_cast<QXC::RealTimeTask*>(QXC::Task::current());
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(info.baseAddress, reinterpret_cast<uint64_t>(&local) & ~4095ull);
    EXPECT_EQ(info.state, 0x1000u);
    EXPECT_EQ(info.protect, 4u);
    EXPECT_EQ(info.allocationProtect, 4u);
    EXPECT_EQ(info.type, 0x20000u);
    // The region runs from the variable's page to the stack top rounded up to a page, so its end
    // is at the top or less than 4096 bytes above it.
    EXPECT_GE(info.baseAddress + info.regionSize, task->stackTop);
    EXPECT_LT(info.baseAddress + info.regionSize, task->stackTop + 4096);
    QXC::W32::MemoryBasicInformation untouched{};
    // A marker that neither failing query may overwrite: the one with a buffer one byte too short,
    // and the one for a heap block, which is not on the stack.
    untouched.state = 77;
    EXPECT_EQ(ApiCoreMemory::VirtualQuery(const_cast<int*>(&local), &untouched, 47), 0u);
    void* block = ApiCoreHeap::HeapAlloc(ApiCoreHeap::GetProcessHeap(), 0, 10);
    EXPECT_EQ(ApiCoreMemory::VirtualQuery(block, &untouched, sizeof untouched), 0u);
    EXPECT_EQ(untouched.state, 77u);
    ApiCoreHeap::HeapFree(ApiCoreHeap::GetProcessHeap(), 0, block);
  }));
}

}  // namespace
}  // namespace orvane_test
