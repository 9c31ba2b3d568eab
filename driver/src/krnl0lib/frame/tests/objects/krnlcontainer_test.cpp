// Kernel containers: copy-on-write changes that readers never see half
// done, and the writer strategy that follows the real-time mode.
#include "kernel/krnlcontainer.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace QXC {
namespace {

struct Adapter {
  int id;
};
using Container = _KrnlContainer<Adapter, _OldList<Adapter*, _Allocator<Adapter*>>>;

std::vector<int> ids(const Container::List* list) {
  std::vector<int> out;
  for (Adapter* a : *list) out.push_back(a->id);
  return out;
}

class KrnlContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initPerCpuStorage());
    ReportedErrors::clear();
    container_ = std::make_unique<Container>();
    // As the owner of the container does when it is built.
    Container::_onRealTimeMode(false, true);
  }
  void TearDown() override {
    container_.reset();
    Container::_onRealTimeMode(false, false);
    _clearRealTimeModeListeners();
    _exitPerCpuStorage();
  }
  machine::Machine machine_{machine::MachineConfig::standard(2, 0)};
  nt::Windows windows_;
  machine::ThreadAttachment attachment_{0};
  std::unique_ptr<Container> container_;
  Adapter a_{1}, b_{2}, c_{3};
};

TEST_F(KrnlContainerTest, ChangesInBothModes) {
  for (bool realTime : {false, true}) {
    SCOPED_TRACE(realTime ? "real time on" : "real time off");
    container_ = std::make_unique<Container>();
    _notifyRealTimeModeListeners(realTime, true);
    Container& c = *container_;
    c.add(&a_);
    c.add(&b_);
    c.add(&a_);
    EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 1})) << "a duplicate is kept";
    const Container::List* before = c.published();
    c.remove(&c_);
    EXPECT_NE(c.published(), before) << "removing an absent element still publishes a copy";
    EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 1}));
    c.remove(&a_);
    EXPECT_EQ(ids(c.published()), (std::vector<int>{2})) << "every occurrence goes";
    c.remove(&b_);
    EXPECT_TRUE(c.published()->empty());
  }
}

TEST_F(KrnlContainerTest, AReaderKeepsItsListWhileOneFurtherChangeIsPublished) {
  Container& c = *container_;
  c.add(&a_);
  c.add(&b_);
  const Container::List* reader = c.published();
  c.add(&c_);
  EXPECT_EQ(ids(reader), (std::vector<int>{1, 2})) << "the reader's list is not the one that changed";
  EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 3}));
}

TEST_F(KrnlContainerTest, TheStrategyFollowsTheAnnouncedMode) {
  ASSERT_TRUE(Container::listening);
  Mutex* windowsMutex = Container::winMutex;
  ASSERT_NE(windowsMutex, nullptr);
  EXPECT_EQ(Container::strategy, nullptr);

  // The same mode again changes nothing.
  _notifyRealTimeModeListeners(false, true);
  EXPECT_EQ(Container::winMutex, windowsMutex);

  // Real time on: task handlers, no Windows mutex.
  _notifyRealTimeModeListeners(true, true);
  EXPECT_EQ(Container::winMutex, nullptr);
  ASSERT_NE(Container::strategy, nullptr);
  ASSERT_NE(Container::addHandler, nullptr);
  EXPECT_EQ(Container::addHandler->strategy, Container::strategy);
  EXPECT_TRUE(Container::mode);
  _KrnlContainerStrategy* realTimeStrategy = Container::strategy;
  _notifyRealTimeModeListeners(true, true);
  EXPECT_EQ(Container::strategy, realTimeStrategy);

  // A task may change the list now without touching Windows.
  {
    _ContextPush task(kLevelTask);
    container_->add(&a_);
  }
  EXPECT_EQ(ReportedErrors::count(), 0);
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1}));

  // Back off: a Windows mutex again, which a task may not take; the change is
  // made all the same and the refusal reported.
  _notifyRealTimeModeListeners(false, true);
  EXPECT_EQ(Container::strategy, nullptr);
  EXPECT_EQ(Container::addHandler, nullptr);
  ASSERT_NE(Container::winMutex, nullptr);
  {
    _ContextPush task(kLevelTask);
    container_->add(&b_);
  }
  ASSERT_GE(ReportedErrors::count(), 1);
  EXPECT_STREQ(ReportedErrors::recent(0).message, "Mutex cannot be used from task context");
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1, 2}));

  // Shutdown clears every part of the strategy.
  _notifyRealTimeModeListeners(false, false);
  EXPECT_EQ(Container::winMutex, nullptr);
  EXPECT_EQ(Container::addOperation, nullptr);
  EXPECT_EQ(Container::removeOperation, nullptr);
  EXPECT_FALSE(Container::listening);
}

// A driver load that ends without deactivation drops the listeners; the
// type-wide strategy must go with them, or the next load would take a mutex
// in memory the first load gave back.
TEST_F(KrnlContainerTest, DroppingTheListenersEndsTheStrategy) {
  ASSERT_TRUE(Container::listening);
  ASSERT_NE(Container::winMutex, nullptr);
  _clearRealTimeModeListeners();
  EXPECT_EQ(Container::winMutex, nullptr);
  EXPECT_EQ(Container::addOperation, nullptr);
  EXPECT_FALSE(Container::listening);
  // The next load registers afresh and works.
  Container::_onRealTimeMode(false, true);
  ASSERT_TRUE(Container::listening);
  container_->add(&a_);
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1}));
  container_->remove(&a_);
}

// Writers from several threads under the real-time strategy: one writer at
// a time, so no change is lost.
TEST_F(KrnlContainerTest, ConcurrentWritersLoseNoChange) {
  _notifyRealTimeModeListeners(true, true);
  constexpr int kWriters = 4, kPerWriter = 200;
  std::vector<Adapter> adapters(kWriters * kPerWriter);
  for (size_t i = 0; i < adapters.size(); ++i) adapters[i].id = int(i);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      machine::attachCurrentThread(1);
      {
        _ContextPush task(kLevelTask);
        for (int i = 0; i < kPerWriter; ++i) container_->add(&adapters[w * kPerWriter + i]);
        for (int i = 0; i < kPerWriter; i += 2) container_->remove(&adapters[w * kPerWriter + i]);
      }
      machine::detachCurrentThread();
    });
  }
  for (auto& t : writers) t.join();
  std::vector<int> left = ids(container_->published());
  std::sort(left.begin(), left.end());
  std::vector<int> expected;
  for (int i = 1; i < kWriters * kPerWriter; i += 2) expected.push_back(i);
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace QXC
