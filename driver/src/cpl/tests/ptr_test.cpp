// Counted pointers, owning holders and shared-object masters.
#include "kptr.h"

#include "cpl/blockalloc.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Destruction adds one to a counter owned by the test, which can still be read after the node is
// gone. Through next, a node can be the only holder of another.
struct Node : QXC::SmartObj {
  explicit Node(int* deaths) : deaths(deaths) {}
  ~Node() override { ++*deaths; }
  int* deaths;
  QXC::_Ptr<Node> next;
};

TEST(Ptr, CountsFromZeroAndDeletesAtTheLastDrop) {
  int deaths = 0;
  Node* raw = new Node(&deaths);
  // A new object has no holder yet, so the first _Ptr brings the count to 1, and the drop from 1
  // to 0 deletes the object.
  EXPECT_EQ(raw->refCount, 0);
  {
    QXC::_Ptr<Node> a(raw);
    EXPECT_EQ(raw->refCount, 1);
    QXC::_Ptr<Node> b = a;
    EXPECT_EQ(raw->refCount, 2);
    b = a;  // same pointer: nothing happens
    EXPECT_EQ(raw->refCount, 2);
    b.reset();
    EXPECT_EQ(raw->refCount, 1);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
  QXC::_Ptr<Node> empty;
  empty.reset();  // a null pointer drops nothing
}

TEST(Ptr, AssigningAnObjectHeldOnlyByTheOldTarget) {
  // head -> n1 -> n2, and n2 is referenced only by n1: head = head->next must
  // not delete n2 on the way.
  int deaths = 0;
  QXC::_Ptr<Node> head(new Node(&deaths));
  head->next = new Node(&deaths);
  head->next->next = new Node(&deaths);
  // The right-hand side lives inside n1, the very object this assignment releases. n2 must go from
  // 1 to 2 before n1 is dropped, whose destructor takes it back to 1; dropping n1 first would
  // delete n2.
  head = head->next;
  EXPECT_EQ(deaths, 1);
  ASSERT_TRUE(head->next);
  EXPECT_EQ(head->next->refCount, 1);
  head = head->next;
  EXPECT_EQ(deaths, 2);
  head.reset();
  EXPECT_EQ(deaths, 3);
}

TEST(Ptr, CopiesOnManyThreadsDeleteExactlyOnce) {
  int deaths = 0;
  QXC::_Ptr<Node> shared(new Node(&deaths));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Capturing by value gives each closure its own reference. The outer shared keeps one
    // throughout, so no thread brings the count to zero, and the plain int deaths is written only
    // by the final reset.
    threads.emplace_back([shared] {
      for (int i = 0; i < 20000; ++i) {
        QXC::_Ptr<Node> copy = shared;
        QXC::_Ptr<Node> other;
        other = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->refCount, 1);
  shared.reset();
  EXPECT_EQ(deaths, 1);
}

struct Box {
  explicit Box(int* deaths) : deaths(deaths) {}
  virtual ~Box() { ++*deaths; }
  int* deaths;
};

TEST(Owned, CopyingMovesOwnershipAndResetDeletesTheOld) {
  int deaths = 0;
  {
    QXC::_Owned<Box> a;
    a.reset(new Box(&deaths));
    EXPECT_EQ(a.owned, 1);
    QXC::_Owned<Box> b(a);
    // The source keeps its pointer and loses only the flag, so owned, not a null test, decides who
    // deletes.
    EXPECT_EQ(a.owned, 0) << "the source gives up ownership";
    EXPECT_EQ(b.owned, 1);
    EXPECT_EQ(a.pointer, b.pointer);
    b.reset(new Box(&deaths));
    EXPECT_EQ(deaths, 1) << "reset deletes what it owned";
    QXC::_Owned<Box> c;
    c = b;
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 2) << "only the owner deletes";
  // Plain blocks go back through the central free.
  long live = QXC::BlockAllocTesting::liveBlocks();
  {
    QXC::_Owned<void> block;
    block.reset(QXC::_allocBlock(64));
    EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live + 1);
  }
  EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live);
}

// Destructors take no arguments, so they reach the log through this global; it must be set before
// a Shared or RecordingLock dies.
std::vector<const char*>* order;

struct Shared : QXC::SmartObj {
  ~Shared() override { order->push_back("object"); }
};
struct RecordingLock {
  ~RecordingLock() { order->push_back("lock"); }
};

TEST(ShareMaster, LastReleaseDropsTheObjectThenTheLockThenFreesTheMaster) {
  std::vector<const char*> log;
  order = &log;
  long live = QXC::BlockAllocTesting::liveBlocks();
  using Master = QXC::_ShareMaster<Shared, RecordingLock>;
  {
    QXC::_Ptr<Master> a(Master::create(new Shared));
    QXC::_Ptr<Master> b = a;
    a.reset();
    EXPECT_TRUE(log.empty());
    // Another holder of the object itself keeps it alive past the master.
    QXC::_Ptr<Shared> object = b->object;
    b.reset();
    EXPECT_EQ(log, (std::vector<const char*>{"lock"}));
    // The Shared is still alive here, so the count shows that the master's own block was freed
    // without waiting for the object.
    EXPECT_EQ(QXC::BlockAllocTesting::liveBlocks(), live);
  }
  EXPECT_EQ(log, (std::vector<const char*>{"lock", "object"}));
  log.clear();
  {
    QXC::_Ptr<Master> only(Master::create(new Shared));
  }
  EXPECT_EQ(log, (std::vector<const char*>{"object", "lock"}));
  order = nullptr;
}

}  // namespace
