// The synchronisation objects' own rules: recursion, hand-over to the best
// waiter with the inheritance that remains, unit accounting of the
// semaphores, event reset kinds, destruction with waiters and the refused
// calls.
#include "realtime_fixture.h"

#include <cstring>

namespace QXC {
namespace {

TEST_F(RealTimeFixture, MutexRequestedThreeTimesIsHandedOverAtTheThirdRelease) {
  TaskMutex mutex;
  Journal journal;
  std::atomic<bool> holds{false};
  TaskEvent go(true);
  RealTimeTask* owner = task(10, [&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mutex.request(0), 0);
    holds = true;
    go.wait(0);
    for (int i = 1; i <= 3; ++i) {
      mutex.release();
      journal.add(i);
    }
  });
  RealTimeTask* waiter = task(200, [&] {
    EXPECT_EQ(mutex.request(0), 0);
    journal.add(100);
    mutex.release();
  });
  owner->trigger();
  ASSERT_TRUE(eventually([&] { return holds && idle(kCpuA); }));
  waiter->trigger();
  ASSERT_TRUE(idle(kCpuA));
  go.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 100, 3}));
}

// A mutex taken without contention by a task that ends (its activation, or
// the task itself) is handed on at that end: a later requester neither
// finds it owned by a task that is gone nor looks at that task.
TEST_F(RealTimeFixture, MutexTakenWithoutContentionIsFreedWhenItsOwnerEnds) {
  TaskMutex mutex;
  std::atomic<int> result{-1};
  RealTimeTask* owner = task(100, [&] { EXPECT_EQ(mutex.request(0), 0); });
  owner->trigger();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_TRUE(owner->syncList.empty()) << "the end of the activation left the mutex";
  // The owner goes altogether: the fixture deletes tasks on its own clock.
  whileAdvancing([&] {
    tasks_.erase(std::find_if(tasks_.begin(), tasks_.end(), [&](auto& t) { return t.get() == owner; }));
  });
  RealTimeTask* next = task(100, [&] {
    result = mutex.request(-1);
    if (result == 0) mutex.release();
  });
  next->trigger();
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
}

TEST_F(RealTimeFixture, NewOwnerKeepsItsPriorityOverALowerRemainingWaiter) {
  TaskMutex mutex;
  TaskEvent go(true);
  Journal journal;
  std::atomic<bool> holds{false};
  RealTimeTask* owner = task(10, [&] {
    mutex.request(0);
    holds = true;
    go.wait(0);
    journal.add(Task::current()->effectivePriority);
    mutex.release();
    journal.add(Task::current()->effectivePriority);
  });
  RealTimeTask* high = task(200, [&] {
    mutex.request(0);
    journal.add(Task::current()->effectivePriority);
    mutex.release();
  });
  RealTimeTask* middle = task(100, [&] {
    mutex.request(0);
    journal.add(Task::current()->effectivePriority);
    mutex.release();
  });
  owner->trigger();
  ASSERT_TRUE(eventually([&] { return holds && idle(kCpuA); }));
  high->trigger();
  middle->trigger();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(owner->effectivePriority, 200);
  go.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{200, 200, 100, 10}));
}

TEST_F(RealTimeFixture, SemaphoreUnitsAndEventKinds) {
  Journal journal;
  SimpleTaskSemaphore simple(5, 4);
  TaskSemaphore counted(4, 2);
  TaskEvent autoReset(false), pulsed(true), park(true);
  std::atomic<int> phase{0};
  RealTimeTask* high = task(60, [&] {
    counted.request(1, 0);
    journal.add(60);
    park.wait(0);  // keeps its unit: an ending task gives its units back
  });
  RealTimeTask* low = task(50, [&] {
    counted.request(1, 0);
    journal.add(50);
  });
  RealTimeTask* holder = task(70, [&] {
    EXPECT_EQ(counted.request(2, 0), 0);
    EXPECT_EQ(counted.heldBy(Task::current()), 2);
    phase = 1;
    autoReset.wait(0);  // parked until the test sets it
    EXPECT_EQ(counted.release(2), 0);
    journal.add(70);
  });
  holder->trigger();
  ASSERT_TRUE(eventually([&] { return phase == 1 && idle(kCpuA); }));
  EXPECT_EQ(counted.count, 0);
  high->trigger();
  low->trigger();
  ASSERT_TRUE(idle(kCpuA));
  autoReset.set();
  // One release of two units serves only the higher waiter, although the
  // lower one's request would fit as well.
  ASSERT_TRUE(eventually([&] { return journal.size() == 2 && idle(kCpuA); }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{70, 60}));
  EXPECT_EQ(counted.count, 1);
  EXPECT_TRUE(counted.isWaiting(low));

  simple.release(3);
  EXPECT_EQ(simple.count, 5) << "capped at the maximum";

  // An auto-reset signal without a waiter lets exactly one wait through.
  std::atomic<int32_t> first{1}, second{1};
  autoReset.set();
  RealTimeTask* w1 = task(40, [&] { first = autoReset.wait(0); });
  RealTimeTask* w2 = task(40, [&] { second = autoReset.wait(0); });
  w1->trigger();
  w2->trigger();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1) << "still blocked";
  EXPECT_TRUE(autoReset.isWaiting(w2));

  pulsed.pulse();
  EXPECT_EQ(pulsed.signalled, 0);
  stopTasks();
}

TEST_F(RealTimeFixture, DestroyedEventAbortsEveryWaiter) {
  auto event = std::make_unique<TaskEvent>(true);
  std::atomic<int32_t> results[3] = {{1}, {1}, {1}};
  for (int i = 0; i < 3; ++i) task(30 + i, [&, i] { results[i] = event->wait(0); })->trigger();
  ASSERT_TRUE(idle(kCpuA));
  for (auto& t : tasks_) EXPECT_TRUE(event->isWaiting(t.get()));
  event.reset();
  ASSERT_TRUE(eventually([&] { return results[0] != 1 && results[1] != 1 && results[2] != 1; }));
  for (auto& r : results) EXPECT_EQ(r, QXERROR_ABORTED);
  for (auto& t : tasks_) EXPECT_TRUE(t->syncList.empty()) << "mirror entries went with the event";
}

TEST_F(RealTimeFixture, RefusedCallsReportTheirCodeAndChangeNothing) {
  TaskMutex mutex, freeMutex;
  SimpleTaskSemaphore simple(1, 0);
  TaskSemaphore counted(2, 0);
  TaskEvent event(false);
  volatile int64_t signalWord = 0;
  std::atomic<bool> holds{false};
  struct Case {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* text;
  };
  std::vector<Case> cases = {
      {"request of an owned mutex without waiting", [&] { return mutex.request(-1); }, QXERROR_ALREADY_IN_USE,
       "Task mutex already owned"},
      {"release of a free mutex", [&] { return freeMutex.release(); }, QXERROR_WRONG_CONTEXT, "TaskMutex not owned"},
      {"release by another task", [&] { return mutex.release(); }, QXERROR_WRONG_CONTEXT,
       "TaskMutex not owned by this task"},
      {"simple semaphore short of units", [&] { return simple.request(1, -1); }, QXERROR_ALREADY_IN_USE,
       "Semaphore not free"},
      {"semaphore short of units", [&] { return counted.request(1, -1); }, QXERROR_ALREADY_IN_USE,
       "Semaphore not free"},
      {"semaphore release without units", [&] { return counted.release(1); }, QXERROR_WRONG_CONTEXT,
       "TaskSemaphore not owned by this task"},
      {"event not signalled", [&] { return event.wait(-1); }, QXERROR_NOT_SIGNALED, "Task event not signaled"},
      {"second signal waiter", [&] { return TaskSignal::wait(&signalWord, -1); }, QXERROR_INTERNAL,
       "Only one task can wait for the TaskSignal"},
  };
  // The owner keeps the mutex by staying in its activation: its end would
  // hand the mutex on.
  TaskEvent keep(true);
  RealTimeTask* owner = task(20, [&] {
    mutex.request(0);
    holds = true;
    keep.wait(0);
  });
  owner->trigger();
  ASSERT_TRUE(eventually([&] { return holds && idle(kCpuA); }));
  signalWord = reinterpret_cast<int64_t>(owner);  // someone waits already

  std::vector<int32_t> results(cases.size(), 1);
  std::vector<std::string> texts(cases.size());
  RealTimeTask* caller = task(30, [&] {
    for (size_t i = 0; i < cases.size(); ++i) {
      results[i] = cases[i].call();
      texts[i] = ReportedErrors::recent(0).message;
    }
  });
  caller->trigger();
  ASSERT_TRUE(idle(kCpuA));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].code) << cases[i].what;
    EXPECT_NE(texts[i].find(cases[i].text), std::string::npos) << cases[i].what << ": " << texts[i];
  }
  EXPECT_EQ(mutex.owner(), owner);
  EXPECT_EQ(counted.count, 0);
  EXPECT_EQ(signalWord, reinterpret_cast<int64_t>(owner));

  // Outside a task the blocking operations have no caller.
  EXPECT_EQ(freeMutex.request(0), QXERROR_WRONG_CONTEXT);
  EXPECT_EQ(freeMutex.owner(), nullptr);
  keep.set();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(mutex.owner(), nullptr) << "the owner's end released it";
}

TEST_F(RealTimeFixture, SignalWordWakesItsOneWaiter) {
  volatile int64_t word = 0;
  std::atomic<int32_t> early{1}, waited{1};
  RealTimeTask* waiter = task(30, [&] { waited = TaskSignal::wait(&word, 0); });
  waiter->trigger();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(word, reinterpret_cast<int64_t>(waiter));
  TaskSignal::signal(&word);
  ASSERT_TRUE(eventually([&] { return waited != 1; }));
  EXPECT_EQ(waited, 0);
  // Signalled before anyone waits: the wait returns at once.
  RealTimeTask* late = task(30, [&] { early = TaskSignal::wait(&word, 0); });
  late->trigger();
  ASSERT_TRUE(eventually([&] { return early != 1; }));
  EXPECT_EQ(early, 0);
}

}  // namespace
}  // namespace QXC
