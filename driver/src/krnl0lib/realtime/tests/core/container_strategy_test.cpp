// Kernel containers under their real-time strategy on dedicated CPUs: writers
// that are tasks queue on the strategy's task mutex, Windows threads hand
// their change to the handler task; a writer never spins on a holder that
// its own processor would have to run.
#include "realtime_fixture.h"

#include "kernel/krnlcontainer.h"
#include "krnl0lib/frame/tests/objects/container_items.h"
#include "kernel/krnlobject.h"

namespace QXC {
namespace {

class ContainerStrategy : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    container_ = std::make_unique<Container>();
    Container::_onRealTimeMode(true, true);
  }
  void TearDown() override {
    stopTasks();
    // The handler tasks go while their dispatcher is still there.
    whileAdvancing([] { Container::_onRealTimeMode(false, false); });
    _clearRealTimeModeListeners();
    container_.reset();
    RealTimeFixture::TearDown();
  }
  std::unique_ptr<Container> container_;
  Adapter a_{1}, b_{2}, c_{3};
};

TEST_F(ContainerStrategy, HandlersAreTasksBoundToTheStrategy) {
  ASSERT_NE(Container::strategy, nullptr);
  for (auto* handler : {Container::addHandler, Container::removeHandler}) {
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->taskMutex, &Container::strategy->taskMutex);
    EXPECT_EQ(handler->windowsMutex, &Container::strategy->winMutex);
    EXPECT_EQ(handler->basePriority, 1);
    EXPECT_EQ(handler->stackSize(), 0x10000);
    EXPECT_EQ(handler->dispatcher, dispatcher(kCpuA)) << "the creating context's target";
  }
  EXPECT_EQ(Container::winMutex, nullptr);
}

// The changes of a Windows thread, through the handler tasks.
TEST_F(ContainerStrategy, ChangesThroughTheHandlerTasks) {
  Container& c = *container_;
  c.add(&a_);
  c.add(&b_);
  c.add(&a_);
  EXPECT_EQ(ids(c.published()), (std::vector<int>{1, 2, 1})) << "a duplicate is kept";
  const Container::List* before = c.published();
  c.remove(&c_);
  EXPECT_NE(c.published(), before) << "removing an absent element still publishes a copy";
  c.remove(&a_);
  EXPECT_EQ(ids(c.published()), (std::vector<int>{2})) << "every occurrence goes";
  c.remove(&b_);
  EXPECT_TRUE(c.published()->empty());
  EXPECT_EQ(ReportedErrors::count(), 0);
}

TEST_F(ContainerStrategy, TheStrategyFollowsTheAnnouncedMode) {
  ASSERT_TRUE(Container::listening);
  EXPECT_TRUE(Container::mode);
  _KrnlContainerStrategy* realTimeStrategy = Container::strategy;
  ASSERT_NE(realTimeStrategy, nullptr);
  // The same mode again changes nothing.
  _notifyRealTimeModeListeners(true, true);
  EXPECT_EQ(Container::strategy, realTimeStrategy);

  // A task changes the list without touching Windows.
  std::atomic<bool> done{false};
  task(100, [&] {
    container_->add(&a_);
    done = true;
  })->trigger();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(ReportedErrors::count(), 0);
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1}));

  // Real time off: a Windows mutex, which a task may not take; the change is
  // made all the same and the refusal reported.
  whileAdvancing([] { _notifyRealTimeModeListeners(false, true); });
  EXPECT_EQ(Container::strategy, nullptr);
  EXPECT_EQ(Container::addHandler, nullptr);
  ASSERT_NE(Container::winMutex, nullptr);
  done = false;
  task(100, [&] {
    container_->add(&b_);
    done = true;
  })->trigger();
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(reportedText(0x103C0000, "Mutex cannot be used from task context"));
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{1, 2}));

  // Shutdown clears every part of the strategy.
  _notifyRealTimeModeListeners(false, false);
  EXPECT_EQ(Container::winMutex, nullptr);
  EXPECT_EQ(Container::addOperation, nullptr);
  EXPECT_EQ(Container::removeOperation, nullptr);
  EXPECT_FALSE(Container::listening);
}

// A low task holds the writers' lock and is preempted on its CPU by a higher
// writer: the writer blocks on the task mutex (lending its priority) instead
// of spinning on a CPU the holder needs; a Windows writer meanwhile waits for
// the handler task. All changes are published once the holder lets go.
TEST_F(ContainerStrategy, AWriterWaitsForAPreemptedHolderOfItsOwnCpu) {
  TaskEvent letGo(true);
  std::atomic<bool> holding{false};
  std::atomic<bool> highDone{false};
  RealTimeTask* holder = task(10, [&] {
    ASSERT_EQ(Container::strategy->taskMutex.request(0), 0);
    holding = true;
    letGo.wait(0);
    Container::strategy->taskMutex.release();
  });
  RealTimeTask* writer = task(200, [&] {
    container_->add(&a_);
    highDone = true;
  });
  holder->trigger();
  ASSERT_TRUE(eventually([&] { return holding.load() && idle(kCpuA); }));
  writer->trigger();
  ASSERT_TRUE(idle(kCpuA)) << "the writer blocks instead of spinning on its CPU";
  EXPECT_FALSE(highDone.load());
  EXPECT_TRUE(container_->published()->empty());
  EXPECT_EQ(holder->effectivePriority, 200) << "the holder runs with the writer's priority";

  std::atomic<bool> windowsDone{false};
  std::thread windowsWriter([&] {
    machine::ThreadAttachment attachment(0);
    container_->add(&b_);
    windowsDone = true;
  });
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_FALSE(windowsDone.load()) << "the handler task waits for the holder as well";

  letGo.set();
  ASSERT_TRUE(eventually([&] { return highDone.load() && windowsDone.load(); }));
  windowsWriter.join();
  std::vector<int> published = ids(container_->published());
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, (std::vector<int>{1, 2}));

  // A Windows thread's removal runs through the other handler.
  container_->remove(&a_);
  EXPECT_EQ(ids(container_->published()), (std::vector<int>{2}));
}

// Writers from several tasks on both CPUs and from Windows threads: one
// writer at a time, so no change is lost.
TEST_F(ContainerStrategy, WritersOfEveryKindLoseNoChange) {
  constexpr int kPerWriter = 40;
  std::vector<Adapter> adapters(4 * kPerWriter);
  for (size_t i = 0; i < adapters.size(); ++i) adapters[i].id = int(i);
  std::atomic<int> finished{0};
  auto write = [&](int w) {
    for (int i = 0; i < kPerWriter; ++i) container_->add(&adapters[size_t(w * kPerWriter + i)]);
    for (int i = 0; i < kPerWriter; i += 2) container_->remove(&adapters[size_t(w * kPerWriter + i)]);
    ++finished;
  };
  task(50, [&] { write(0); }, kCpuA)->trigger();
  task(60, [&] { write(1); }, kCpuB)->trigger();
  std::vector<std::thread> threads;
  for (int w = 2; w < 4; ++w) {
    threads.emplace_back([&, w] {
      machine::ThreadAttachment attachment(0);
      write(w);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return finished.load() == 4; }));
  std::vector<int> left = ids(container_->published());
  std::sort(left.begin(), left.end());
  std::vector<int> expected;
  for (int i = 1; i < 4 * kPerWriter; i += 2) expected.push_back(i);
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace QXC
