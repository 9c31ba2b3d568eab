// Fixed-block pools: carving, the backup chunk, deferred renewal from
// real-time levels, exhaustion, and concurrent use.
#include "cpl/exception.h"
#include "hw/tests/memory_fixture.h"
#include "kernel/task.h"
#include "kalloc.h"
#include "klockfree.h"
#include "nt/dpc.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace QXC {
namespace {

struct TestNode24 {
  void* words[3];
};
struct TestSysNode24 {
  void* words[3];
};
struct TestLevelNode {
  void* words[3];
};
struct alignas(16) TestQueueNode {
  void* words[4];
};
struct TestStressNode {
  uint64_t words[5];
};

using HeapPool24 = _AllocationBlock<TestNode24, 0x40000, 1>;
using SysPool24 = _SysAllocationBlock<TestSysNode24, 0x40000, 1>;
using LevelPool = _SysAllocationBlock<TestLevelNode, 0x40000, 1>;
using QueuePool = _AllocationBlock<TestQueueNode, 0x40000, 0x10>;
using StressPool = _AllocationBlock<TestStressNode, 0x40000, 1>;

bool inChunk(const void* node, const void* chunk) {
  auto n = reinterpret_cast<uintptr_t>(node);
  auto c = reinterpret_cast<uintptr_t>(chunk);
  return n >= c && n < c + 0x40000;
}

class PoolTest : public MemoryFixture {};

template <typename Pool>
void checkFirstChunkThenBackup(const char* family) {
  SCOPED_TRACE(family);
  auto* node = Pool::alloc();
  auto* pool = Pool::existing();
  ASSERT_NE(pool, nullptr);
  void* firstChunk = pool->memory;
  void* backupChunk = nullptr;
  if constexpr (std::is_base_of_v<_AllocationBlockPool, Pool>) {
    backupChunk = static_cast<AllocationBlock*>(pool->core.backup)->memory;
  } else {
    backupChunk = static_cast<SysAllocationBlock*>(pool->core.backup)->memory;
  }
  std::set<void*> seen{node};
  EXPECT_TRUE(inChunk(node, firstChunk));
  for (uint32_t i = 2; i <= Pool::kNodesPerChunk; ++i) {
    node = Pool::alloc();
    ASSERT_TRUE(inChunk(node, firstChunk)) << "node " << i;
    ASSERT_TRUE(seen.insert(node).second);
  }
  EXPECT_EQ(Pool::kNodesPerChunk, 10921u);
  node = Pool::alloc();
  EXPECT_TRUE(inChunk(node, backupChunk)) << "the 10922nd node carves the backup";
  EXPECT_NE(pool->core.backup, nullptr) << "and a new backup is prepared";
}

TEST_F(PoolTest, The10922ndNodeOfA24BytePoolCarvesTheBackup) {
  checkFirstChunkThenBackup<HeapPool24>("heap family");
  checkFirstChunkThenBackup<SysPool24>("system family");
}

TEST_F(PoolTest, ReleasedNodesAreTakenAgainAndAlignedPoolsAlignTheirNodes) {
  auto* a = QueuePool::alloc();
  auto* b = QueuePool::alloc();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  QueuePool::release(a);
  EXPECT_EQ(QueuePool::alloc(), a) << "the free list is last in, first out";
  QueuePool::release(a);
  QueuePool::release(b);
}

// The lists of tasks and sync objects are changed by the dispatcher, where the
// heap must not be asked: a node they free goes back to their own pool, and
// that pool hands the same node out next.
template <typename List, typename Pool>
void expectNodesFromPool(const char* name) {
  SCOPED_TRACE(name);
  List list;
  list.append({});
  auto* node = list.begin().node();
  list.clear();
  auto* again = Pool::alloc();
  EXPECT_EQ(static_cast<void*>(again), static_cast<void*>(node));
  Pool::release(again);
}

TEST_F(PoolTest, TaskAndSyncObjectListsTakeTheirNodesFromTheirPools) {
  expectNodesFromPool<decltype(Task::relations), _TaskChainNodePool>("task chains");
  expectNodesFromPool<decltype(Task::syncList), _TaskSyncObjectNodePool>("a task's sync objects");
  expectNodesFromPool<decltype(SyncObject::entries), _SyncNodePool>("a sync object's owners and waiters");
}

// A system allocation routine that holds calls from other threads until the
// test opens the gate: it keeps the Windows-side renewal from running before
// the test has looked.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::thread::id owner;
  SysAllocRoutine next = nullptr;
};
Gate* gate = nullptr;

void* gatedRoutine(int32_t node, uint64_t size, uint32_t tag, bool map) {
  if (std::this_thread::get_id() != gate->owner) {
    std::unique_lock<std::mutex> guard(gate->lock);
    gate->opened.wait(guard, [] { return gate->open; });
  }
  return gate->next(node, size, tag, map);
}

TEST_F(PoolTest, AtInterruptLevelTheBackupIsCarvedAndItsRenewalWaitsForWindows) {
  LevelPool::alloc();  // creates the pool and its backup at Windows level
  auto* pool = LevelPool::existing();
  for (uint32_t i = 1; i < LevelPool::kNodesPerChunk; ++i) LevelPool::alloc();
  ASSERT_NE(pool->core.backup, nullptr);

  Gate g;
  g.owner = std::this_thread::get_id();
  g.next = _sysAllocRoutine;
  gate = &g;
  _sysAllocRoutine = &gatedRoutine;
  onDedicated(kLevelDispatcher, nullptr, [&] {
    void* carved = LevelPool::alloc();
    EXPECT_NE(carved, nullptr);
    EXPECT_EQ(pool->core.backup, nullptr) << "the renewal waits for Windows context";
    // The carved chunk serves the next request without Windows.
    void* next = LevelPool::alloc();
    EXPECT_NE(next, nullptr);
    // Exhausting the carved chunk before the renewal ran leaves no backup.
    for (uint32_t i = 2; i < LevelPool::kNodesPerChunk; ++i) LevelPool::alloc();
    EXPECT_EQ(pool->core.backup, nullptr);
  });
  NTSTATUS raised = SehGuard([] { LevelPool::alloc(); });
  EXPECT_EQ(raised, 0x101A0000);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_STREQ(e.message, "Exception occurred: Kernel memory requested before backup available!");
  EXPECT_STREQ(e.sourceFile, "hdr\\kalloc");
  EXPECT_EQ(e.line, 183);
  {
    std::lock_guard<std::mutex> guard(g.lock);
    g.open = true;
  }
  g.opened.notify_all();
  KeFlushQueuedDpcs();
  _sysAllocRoutine = g.next;
  gate = nullptr;
  EXPECT_NE(pool->core.backup, nullptr) << "the renewal ran in Windows context";
  EXPECT_NE(LevelPool::alloc(), nullptr);
}

TEST_F(PoolTest, HeapFamilyWithoutBackupRaisesFromItsOwnLine) {
  auto* node = HeapPool24::alloc();
  auto* pool = HeapPool24::existing();
  // Take the backup away as a failed preparation would leave it.
  auto* backup = static_cast<AllocationBlock*>(pool->core.backup);
  pool->core.backup = nullptr;
  for (uint32_t i = 1; i < HeapPool24::kNodesPerChunk; ++i) HeapPool24::alloc();
  NTSTATUS raised = SehGuard([] { HeapPool24::alloc(); });
  EXPECT_EQ(raised, 0x101A0000);
  ReportedError e = ReportedErrors::recent(0);
  EXPECT_STREQ(e.message, "Exception occurred: Kernel memory requested before backup available!");
  EXPECT_EQ(e.line, 370);
  pool->core.backup = backup;
  EXPECT_TRUE(inChunk(HeapPool24::alloc(), backup->memory)) << "the pool lock was given back";
  (void)node;
}

TEST_F(PoolTest, ConcurrentTakersNeverShareANode) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;  // several chunks' worth in all
  std::vector<std::vector<TestStressNode*>> taken(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      machine::attachCurrentThread(uint32_t(t % 2));
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        auto* n = StressPool::alloc();
        n->words[0] = uint64_t(t) << 32 | uint32_t(i);
        taken[t].push_back(n);
        if (i % 3 == 2) {
          // Give one back now and then, so that pops and pushes interleave.
          TestStressNode* back = taken[t][taken[t].size() - 2];
          taken[t].erase(taken[t].end() - 2);
          StressPool::release(back);
        }
      }
      machine::detachCurrentThread();
    });
  }
  for (auto& th : threads) th.join();
  std::set<TestStressNode*> all;
  for (int t = 0; t < kThreads; ++t) {
    for (TestStressNode* n : taken[t]) {
      ASSERT_TRUE(all.insert(n).second) << "a node handed out twice";
      ASSERT_EQ(n->words[0] >> 32, uint64_t(t)) << "a node written by another taker";
    }
  }
}

struct StockValue {
  uint64_t v;
};

// A memory teardown destroys the pools and frees their chunks; a thread's
// stock of queue nodes taken from such a pool must then be dropped without
// being touched, never handed to the pool that replaces it.
TEST_F(PoolTest, AThreadsQueueNodesOfAPoolThatWentAwayAreDropped) {
  using Q = _LockFreeQueue<StockValue>;
  {
    Q q;
    for (uint64_t i = 0; i < 40; ++i) q.push(StockValue{i});
    while (q.pop()) {
    }
  }
  ASSERT_GT(Q::NodeCache::heldByThisThread(), 0u);
  auto* first = Q::Pool::existing();
  const uint64_t firstSerial = first->serial;
  _dropLog();
  _teardownMemory(root_);
  root_ = _bootMemory();
  EXPECT_EQ(Q::Pool::existing(), nullptr) << "the teardown took the pool";
  {
    Q q;
    q.push(StockValue{7});
    auto* second = Q::Pool::existing();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second->serial, firstSerial);
    StockValue out{};
    ASSERT_TRUE(q.pop(&out));
    EXPECT_EQ(out.v, 7u);
    Q::returnThreadNodes();
    // Every node of the new pool is on its free list but the dummy: none of
    // the old pool's joined it.
    int64_t free = 0;
    for (void* n = second->core.freeList.pointer; n != nullptr; n = *static_cast<void**>(n)) {
      ASSERT_TRUE(inChunk(n, second->memory)) << "a node of the old pool on the new free list";
      ++free;
    }
    EXPECT_EQ(free, int64_t(Q::Pool::kNodesPerChunk) - 1);
  }
}

}  // namespace
}  // namespace QXC
