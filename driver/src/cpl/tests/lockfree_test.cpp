// Lock-free stack and queues: single-threaded edge cases, node accounting,
// and multi-producer multi-consumer stress where every value must arrive
// exactly once and in order per producer.
#include "klockfree.h"

#include "kclosure.h"
#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "qxerror.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Each test uses its own value type, so that it owns its node pool and can
// account for every node.
template <int N>
struct Value {
  uint64_t v;
};

template <typename Pool>
int64_t freeNodes(Pool* pool) {
  int64_t n = 0;
  for (void* p = pool->core.freeList.pointer; p != nullptr; p = *static_cast<void**>(p)) ++n;
  return n;
}

// Nodes carved from the pool's chunks (the backup is not carved yet) that are
// not on its free list: the nodes the queues hold. Meaningful only while no
// queue of the type is in use by another thread. This thread's stock of
// nodes goes back to the pool first; other threads' went back as they ended.
template <typename Q>
int64_t nodesOutsideTheFreeList() {
  Q::returnThreadNodes();
  auto* pool = Q::Pool::existing();
  if (pool == nullptr) return 0;
  int64_t carvedChunks = int64_t(pool->core.chunks) - (pool->core.backup != nullptr ? 1 : 0);
  return carvedChunks * Q::Pool::kNodesPerChunk - freeNodes(pool);
}

TEST(LockFreeQueue, PopOnEmptyLeavesTheDummy) {
  using Q = QXC::_LockFreeQueue<Value<1>>;
  Q q;
  void* dummy = q.head.pointer;
  Value<1> out{42};
  EXPECT_FALSE(q.pop(&out));
  EXPECT_EQ(out.v, 42u);
  EXPECT_EQ(q.head.pointer, dummy);
  EXPECT_EQ(q.tail.pointer, dummy);
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 1) << "only the dummy";
}

TEST(LockFreeQueue, FifoAndNodesReturnToThePool) {
  using Q = QXC::_LockFreeQueue<Value<2>>;
  {
    Q q;
    for (uint64_t i = 0; i < 100; ++i) q.push(Value<2>{i});
    EXPECT_EQ(q.size(), 100);
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 101);
    for (uint64_t i = 0; i < 60; ++i) {
      Value<2> out{};
      ASSERT_TRUE(q.pop(&out));
      ASSERT_EQ(out.v, i);
    }
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 41);
  }
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0) << "a destroyed queue with elements gives back every node";
  static_assert(sizeof(Q::Node) == 32, "pointer-sized values make 32-byte nodes");
}

struct alignas(8) Packet {
  uintptr_t spare = 0;  // the element's spare queue node
  int id = 0;
};

TEST(LockFreeQueueEx, AnElementKeepsItsNodeAcrossQueues) {
  using Q = QXC::_LockFreeQueueEx<Packet>;
  Packet p;
  p.id = 1;
  {
    Q a, b;
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 2) << "the two dummies";
    a.push(&p);
    EXPECT_EQ(a.pop(), &p);
    ASSERT_NE(p.spare, 0u) << "the old dummy went into the element";
    uintptr_t spare = p.spare;
    int64_t freeBefore = freeNodes(Q::Pool::existing());
    b.push(&p);
    EXPECT_EQ(p.spare, 0u) << "the spare node was taken";
    EXPECT_EQ(b.tail.pointer, reinterpret_cast<void*>(spare)) << "and linked as the new last node";
    EXPECT_EQ(freeNodes(Q::Pool::existing()), freeBefore) << "the pool was not touched";
    EXPECT_EQ(b.pop(), &p);
    EXPECT_EQ(b.pop(), nullptr);
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 3) << "one node beyond the two dummies, held by the element";
    b.push(&p);  // destroyed while holding it
  }
  // Every node is in the pool again, except the one the element still holds.
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), p.spare ? 1 : 0);
  if (p.spare) Q::Pool::release(reinterpret_cast<Q::Node*>(p.spare));
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0);
}

TEST(LockFreeQueue, DelegatesMoveThroughTheQueueIntact) {
  using Q = QXC::_LockFreeQueue<QXC::_Delegate<int()>>;
  Q::Pool::pool();  // the pool's chunks are no concern of this test
  long live = QXC::BlockAllocTesting::liveBlocks();
  {
    Q q;
    for (int i = 0; i < 50; ++i) q.push(QXC::_Delegate<int()>([i] { return i * 3; }));
    for (int i = 0; i < 25; ++i) {
      QXC::_Delegate<int()> d;
      ASSERT_TRUE(q.pop(&d));
      EXPECT_EQ(d(), i * 3);
    }
    // The other 25 are destroyed with the queue.
  }
  EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live) << "every lambda copy is freed";
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0);
}

// An exhausted pool: its free list taken away and no backup, as a failed
// preparation leaves it. The push raises and the queue stays as it was.
TEST(LockFreeQueue, NodeRequestOnAnExhaustedPoolLeavesTheQueueUnchanged) {
  using Q = QXC::_LockFreeQueue<Value<3>>;
  Q q;
  q.push(Value<3>{1});
  auto* pool = Q::Pool::existing();
  ASSERT_NE(pool, nullptr);
  Q::returnThreadNodes();
  std::vector<void*> taken;
  while (void* node = QXC::_LockFreeStack::pop(&pool->core.freeList)) taken.push_back(node);
  void* backup = pool->core.backup;
  pool->core.backup = nullptr;
  QXC::ReportedErrors::clear();
  NTSTATUS status = SehGuard([&] { q.push(Value<3>{2}); });
  pool->core.backup = backup;
  for (void* node : taken) QXC::_LockFreeStack::push(&pool->core.freeList, node);
  EXPECT_EQ(status, QXERROR_BUFFER_FULL);
  ASSERT_GE(QXC::ReportedErrors::count(), 1);
  EXPECT_STREQ(QXC::ReportedErrors::recent(0).message,
               "Exception occurred: Kernel memory requested before backup available!");
  EXPECT_EQ(q.size(), 1);
  Value<3> out{};
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out.v, 1u);
  EXPECT_FALSE(q.pop(&out));
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 1) << "only the dummy";
}

// The first node request of a type creates its pool; a general allocator that
// fails then raises and the queue stays as it was.
TEST(LockFreeQueue, FailedPoolCreationLeavesTheQueueUnchanged) {
  using Q = QXC::_LockFreeQueue<Value<5>>;
  ASSERT_EQ(Q::Pool::existing(), nullptr);
  QXC::BlockAllocTesting::failAfter(0);
  NTSTATUS status = SehGuard([&] { Q q; });
  QXC::BlockAllocTesting::allowAll();
  EXPECT_EQ(status, QXERROR_BUFFER_FULL);
  EXPECT_EQ(Q::Pool::existing(), nullptr);
  Q q;
  EXPECT_EQ(q.size(), 0);
  static_assert(Q::Pool::kNodesPerChunk == 0x40000 / 32 - 1, "8191 nodes of 32 bytes per chunk");
}

// Producers tag each value with their index and a sequence number.
constexpr uint64_t encode(uint64_t producer, uint64_t seq) { return producer << 40 | seq; }

void runStress(int producers, int consumers, uint64_t perProducer) {
  using Q = QXC::_LockFreeQueue<Value<4>>;
  std::vector<std::vector<uint64_t>> seen(consumers);
  {
    Q q;
    std::atomic<int> producing{producers};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        while (!go.load()) {
        }
        for (uint64_t s = 0; s < perProducer; ++s) q.push(Value<4>{encode(p, s)});
        producing.fetch_sub(1);
      });
    }
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&, c] {
        while (!go.load()) {
        }
        Value<4> out{};
        for (;;) {
          if (q.pop(&out)) {
            seen[c].push_back(out.v);
          } else if (producing.load() == 0) {
            if (!q.pop(&out)) break;
            seen[c].push_back(out.v);
          } else {
            std::this_thread::yield();
          }
        }
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 1) << "nodes conserved: only the dummy is out";
  }
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0);
  // Every value exactly once, and each consumer sees each producer's values
  // in the order they were pushed.
  std::vector<uint64_t> all;
  for (auto& s : seen) {
    std::vector<int64_t> last(producers, -1);
    for (uint64_t v : s) {
      uint64_t p = v >> 40, seq = v & ((uint64_t(1) << 40) - 1);
      ASSERT_LT(p, static_cast<uint64_t>(producers));
      ASSERT_GT(static_cast<int64_t>(seq), last[p]) << "FIFO per producer broken";
      last[p] = static_cast<int64_t>(seq);
    }
    all.insert(all.end(), s.begin(), s.end());
  }
  ASSERT_EQ(all.size(), producers * perProducer);
  std::sort(all.begin(), all.end());
  for (int p = 0; p < producers; ++p) {
    for (uint64_t s = 0; s < perProducer; ++s) ASSERT_EQ(all[p * perProducer + s], encode(p, s));
  }
}

TEST(LockFreeQueue, EightThreadStressEveryValueOnceInOrderPerProducer) {
  struct Case {
    int producers, consumers;
  };
  // One producer before seven consumers keeps the queue at its last element:
  // the consumers race for it while its push may not have swung the tail.
  for (Case c : {Case{4, 4}, Case{2, 6}, Case{6, 2}, Case{1, 7}}) runStress(c.producers, c.consumers, 20000);
}

// A push stopped between its two exchanges: its node is linked behind the
// dummy, the tail still names the dummy. A pop that takes that node must move
// the tail off the old dummy before recycling it, or the next push would
// link onto a node outside the queue and its value would be lost.
template <int N>
struct LaggingTailQueue : QXC::_LockFreeQueue<Value<N>> {
  using Base = QXC::_LockFreeQueue<Value<N>>;
  void linkWithoutSwingingTheTail(uint64_t v) {
    auto* node = Base::_newNode();
    __atomic_store_n(reinterpret_cast<uint64_t*>(node->value), v, __ATOMIC_RELAXED);
    auto* last = static_cast<typename Base::Node*>(this->tail.pointer);
    QXC::_TaggedPtr link = QXC::_loadTagged(&last->next);
    ASSERT_EQ(link.pointer, nullptr);
    ASSERT_TRUE(QXC::_casTagged(&last->next, link, node, link.counter + 1));
  }
};

TEST(LockFreeQueue, APopPastATailLeftBehindByAPushMovesTheTailOn) {
  using Q = LaggingTailQueue<9>;
  {
    Q q;
    void* dummy = q.head.pointer;
    q.linkWithoutSwingingTheTail(7);
    ASSERT_EQ(q.tail.pointer, dummy);
    Value<9> out{};
    ASSERT_TRUE(q.pop(&out));
    EXPECT_EQ(out.v, 7u);
    EXPECT_EQ(q.tail.pointer, q.head.pointer) << "the tail still names the recycled dummy";
    EXPECT_EQ(q.size(), 0);
    for (uint64_t i = 1; i <= 3; ++i) q.push(Value<9>{i});
    EXPECT_EQ(q.size(), 3);
    for (uint64_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(q.pop(&out)) << "value " << i << " lost";
      EXPECT_EQ(out.v, i);
    }
    EXPECT_FALSE(q.pop(&out));
  }
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0);
}

// With two elements behind a tail that lags, the pop of the first leaves the
// tail to the push under way (a producer or the next pop swings it).
TEST(LockFreeQueue, APopAheadOfALaggingTailLeavesItToTheProducers) {
  using Q = LaggingTailQueue<10>;
  Q q;
  q.push(Value<10>{1});
  void* first = q.tail.pointer;
  q.linkWithoutSwingingTheTail(2);
  Value<10> out{};
  ASSERT_TRUE(q.pop(&out));
  EXPECT_EQ(out.v, 1u);
  EXPECT_EQ(q.tail.pointer, first) << "the tail names the new dummy, which stays in the queue";
  EXPECT_EQ(q.head.pointer, first);
  q.push(Value<10>{3});  // helps the tail past 2 first
  for (uint64_t i = 2; i <= 3; ++i) {
    ASSERT_TRUE(q.pop(&out));
    EXPECT_EQ(out.v, i);
  }
  EXPECT_FALSE(q.pop(&out));
  EXPECT_EQ(q.size(), 0);
}

// Eight threads, each pushing and then popping, over and over, as the
// benchmark does: the nodes then circulate through every thread's stock and
// between the stocks and the pool. Every value pushed is popped exactly once.
TEST(LockFreeQueue, EightThreadsPushingAndPoppingSeeEveryValueOnce) {
  using Q = QXC::_LockFreeQueue<Value<6>>;
  constexpr int kThreads = 8;
  constexpr uint64_t kPerThread = 20000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  {
    Q q;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        Value<6> out{};
        for (uint64_t s = 0; s < kPerThread; ++s) {
          q.push(Value<6>{encode(t, s)});
          // Sometimes a second one, so that the queue holds several.
          if (s % 7 == 0 && s + 1 < kPerThread) q.push(Value<6>{encode(t, ++s)});
          while (!q.pop(&out)) std::this_thread::yield();
          seen[t].push_back(out.v);
        }
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    Value<6> out{};
    while (q.pop(&out)) seen[0].push_back(out.v);
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 1) << "every thread's stock went back when it ended";
  }
  std::vector<uint64_t> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kThreads * kPerThread);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a value popped twice";
  for (int t = 0; t < kThreads; ++t) {
    for (uint64_t s = 0; s < kPerThread; ++s) ASSERT_EQ(all[t * kPerThread + s], encode(t, s));
  }
}

// Elements that carry their spare node pass between two queues on eight
// threads: spare nodes, thread stocks and the pool exchange nodes all the
// time, and every element is in exactly one place at the end.
TEST(LockFreeQueueEx, EightThreadsMovingElementsBetweenTwoQueuesLoseNone) {
  using Q = QXC::_LockFreeQueueEx<Packet>;
  constexpr int kThreads = 8;
  constexpr int kElements = 64;
  std::vector<Packet> packets(kElements);
  {
    Q from, to;
    for (int i = 0; i < kElements; ++i) {
      packets[i].id = i;
      from.push(&packets[i]);
    }
    std::atomic<bool> go{false};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        for (int round = 0; round < 20000; ++round) {
          Q& a = (round + t) % 2 ? from : to;
          Q& b = (round + t) % 2 ? to : from;
          if (Packet* p = a.pop()) {
            if (p->id < 0 || p->id >= kElements) lost.fetch_add(1);
            b.push(p);
          }
        }
      });
    }
    go.store(true);
    for (auto& th : threads) th.join();
    EXPECT_EQ(lost.load(), 0);
    std::vector<int> ids;
    while (Packet* p = from.pop()) ids.push_back(p->id);
    while (Packet* p = to.pop()) ids.push_back(p->id);
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids.size(), size_t(kElements));
    for (int i = 0; i < kElements; ++i) EXPECT_EQ(ids[i], i);
    EXPECT_EQ(from.size(), 0);
    EXPECT_EQ(to.size(), 0);
  }
  for (Packet& p : packets) {
    if (p.spare) Q::Pool::release(reinterpret_cast<Q::Node*>(p.spare));
    p.spare = 0;
  }
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 0) << "spare nodes, stocks and dummies all came back";
}

// A thread keeps a bounded stock of nodes: popping many values in a row
// gives the older half back to the pool each time the stock is full.
TEST(LockFreeQueue, AThreadsStockOfNodesIsBounded) {
  using Q = QXC::_LockFreeQueue<Value<7>>;
  Q q;
  for (uint64_t i = 0; i < 200; ++i) q.push(Value<7>{i});
  for (uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(q.pop());
    ASSERT_LE(Q::NodeCache::heldByThisThread(), Q::NodeCache::kMostNodes);
  }
  EXPECT_GT(Q::NodeCache::heldByThisThread(), 0u);
  EXPECT_EQ(nodesOutsideTheFreeList<Q>(), 1) << "only the dummy, once the stock went back";
  EXPECT_EQ(Q::NodeCache::heldByThisThread(), 0u);
  q.push(Value<7>{1});
  EXPECT_EQ(Q::NodeCache::heldByThisThread(), Q::NodeCache::kMostNodes / 2 - 1)
      << "an empty stock takes half its bound from the pool in one exchange";
}

TEST(LockFreeQueue, SizeCountsPushesAndPopsThroughTheEndsCounters) {
  using Q = QXC::_LockFreeQueue<Value<8>>;
  Q q;
  EXPECT_EQ(q.size(), 0);
  for (uint64_t i = 0; i < 5; ++i) q.push(Value<8>{i});
  EXPECT_EQ(q.size(), 5);
  ASSERT_TRUE(q.pop());
  ASSERT_TRUE(q.pop());
  EXPECT_EQ(q.size(), 3);
  while (q.pop()) {
  }
  EXPECT_EQ(q.size(), 0);
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.size(), 0) << "a pop of an empty queue changes nothing";
  // The ends lie on separate cache lines.
  EXPECT_GE(reinterpret_cast<uintptr_t>(&q.tail) - reinterpret_cast<uintptr_t>(&q.head), 64u);
}

struct StackNode {
  StackNode* link;
  int id;
};

// Numbers the nodes by their place and pushes each onto the stack.
void pushNumbered(volatile QXC::_TaggedPtr* head, std::vector<StackNode>& nodes) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = int(i);
    QXC::_LockFreeStack::push(head, &nodes[i]);
  }
}

TEST(LockFreeStack, ConcurrentPushPopLosesAndDuplicatesNothing) {
  constexpr int kNodes = 64;
  std::vector<StackNode> nodes(kNodes);
  alignas(16) volatile QXC::_TaggedPtr head{};
  pushNumbered(&head, nodes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::vector<void*> mine;
      for (int round = 0; round < 20000; ++round) {
        if (void* n = QXC::_LockFreeStack::pop(&head)) mine.push_back(n);
        if (!mine.empty() && (round & 1)) {
          QXC::_LockFreeStack::push(&head, mine.back());
          mine.pop_back();
        }
      }
      for (void* n : mine) QXC::_LockFreeStack::push(&head, n);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> ids;
  while (void* n = QXC::_LockFreeStack::pop(&head)) ids.push_back(static_cast<StackNode*>(n)->id);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), static_cast<size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(QXC::_LockFreeStack::pop(&head), nullptr);
}

// A chunk record keeps its stack link in a member word.
struct ChunkRecord {
  virtual ~ChunkRecord() = default;
  uint64_t link = 0;
  int id = 0;
};

TEST(LockFreeStackEx, RecordsStackThroughTheirLinkWord) {
  alignas(16) volatile QXC::_TaggedPtr head{};
  ChunkRecord records[3];
  for (int i = 0; i < 3; ++i) {
    records[i].id = i;
    QXC::_LockFreeStackEx<ChunkRecord>::push(&head, &records[i]);
  }
  EXPECT_EQ(records[0].link, 0u);
  EXPECT_EQ(records[1].link, reinterpret_cast<uint64_t>(&records[0]));
  EXPECT_EQ(head.counter, 3u) << "every change counts";
  for (int i = 2; i >= 0; --i) EXPECT_EQ(QXC::_LockFreeStackEx<ChunkRecord>::pop(&head), &records[i]);
  EXPECT_EQ(QXC::_LockFreeStackEx<ChunkRecord>::pop(&head), nullptr);
  EXPECT_EQ(head.counter, 6u);
}

TEST(LockFreeStack, ChainsGoOnAndComeOffInOneExchange) {
  StackNode nodes[5];
  alignas(16) volatile QXC::_TaggedPtr head{};
  for (int i = 0; i < 5; ++i) nodes[i].id = i;
  QXC::_LockFreeStack::push(&head, &nodes[4]);
  // 0 -> 1 -> 2 pushed as one chain on top of 4.
  nodes[0].link = &nodes[1];
  nodes[1].link = &nodes[2];
  QXC::_LockFreeStack::pushChain(&head, &nodes[0], &nodes[2]);
  EXPECT_EQ(head.counter, 2u) << "one exchange for the chain";
  EXPECT_EQ(nodes[2].link, &nodes[4]);
  uint32_t taken = 0;
  void* chain = QXC::_LockFreeStack::popChain(&head, 2, &taken);
  EXPECT_EQ(taken, 2u);
  EXPECT_EQ(chain, &nodes[0]);
  EXPECT_EQ(nodes[1].link, nullptr) << "the chain ends with its last node";
  EXPECT_EQ(head.pointer, &nodes[2]);
  chain = QXC::_LockFreeStack::popChain(&head, 10, &taken);
  EXPECT_EQ(taken, 2u) << "no more than the stack holds";
  EXPECT_EQ(chain, &nodes[2]);
  EXPECT_EQ(head.pointer, nullptr);
  EXPECT_EQ(QXC::_LockFreeStack::popChain(&head, 4, &taken), nullptr);
  EXPECT_EQ(taken, 0u);
}

// Chains pushed and popped on eight threads beside single pushes and pops:
// nothing lost, nothing twice.
TEST(LockFreeStack, ConcurrentChainsLoseAndDuplicateNothing) {
  constexpr int kNodes = 256;
  std::vector<StackNode> nodes(kNodes);
  alignas(16) volatile QXC::_TaggedPtr head{};
  pushNumbered(&head, nodes);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20000; ++round) {
        if (t % 2 == 0) {
          uint32_t taken = 0;
          void* chain = QXC::_LockFreeStack::popChain(&head, 1 + round % 7, &taken);
          if (chain == nullptr) continue;
          void* last = chain;
          for (uint32_t i = 1; i < taken; ++i) last = static_cast<StackNode*>(last)->link;
          QXC::_LockFreeStack::pushChain(&head, chain, last);
        } else if (void* n = QXC::_LockFreeStack::pop(&head)) {
          QXC::_LockFreeStack::push(&head, n);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> ids;
  while (void* n = QXC::_LockFreeStack::pop(&head)) ids.push_back(static_cast<StackNode*>(n)->id);
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), static_cast<size_t>(kNodes));
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(ids[i], i);
}

struct Job {
  void* link;
  int id;
};
struct JobTag {};

TEST(UnLockedQueue, FifoThroughTheElementsOwnLinks) {
  QXC::_UnLockedQueueEx<Job, JobTag> q;
  EXPECT_EQ(q.pop(), nullptr);
  Job jobs[3] = {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}};
  for (Job& j : jobs) q.push(&j);
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(q.pop(), &jobs[0]);
  EXPECT_EQ(q.pop(), &jobs[1]);
  q.push(&jobs[0]);
  EXPECT_EQ(q.pop(), &jobs[2]);
  EXPECT_EQ(q.pop(), &jobs[0]);
  EXPECT_EQ(q.pop(), nullptr);
  EXPECT_EQ(q.tail, nullptr);
  EXPECT_EQ(q.count, 0);
}

}  // namespace
