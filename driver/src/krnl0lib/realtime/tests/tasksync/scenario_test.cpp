// The task synchronisation functions called by tasks on dedicated CPUs in
// virtual time: producer and consumer over semaphores, give and take of held
// units, a read-write lock with readers and a writer, mutexes passed between
// tasks, the refused releases, time-outs, the task signal, the task timer and
// the removal of an object that tasks wait on.
#include "cpl/errorreport.h"
#include "kernel/handle.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/realtime/tasksyncapi.h"
#include "krnl0lib/realtime/tests/core/task_object_fixture.h"

#include <atomic>
#include <functional>
#include <string>

namespace QXC {
namespace {

// Runs the synchronisation functions inside tasks on two dedicated CPUs and follows them through
// journals, atomics and the reported errors. A test creates objects through the helpers of the
// fixture, triggers its tasks, and waits with eventually() and idle() until they have reached a
// known point before it takes the next step. A flag set just before a blocking call, together with
// an idle CPU, means that the task is now waiting. In the calls below a time-out of 0 waits
// without limit, -1 does not wait, and a positive value is a span of virtual time.
constexpr int32_t kQuiet = 0x40000000;

class TaskSyncScenario : public TaskObjectFixture {
 protected:
  void TearDown() override {
    // Tasks are stopped before anything they use is closed, and the base class comes last because
    // handles_ is still needed in the loop.
    stopTasks();
    // The sync objects go after every task that could wait on them.
    closeObjects();
    for (int32_t handle : syncHandles_) {
      // A test may have removed the object already; the lookup then gives null and the handle is
      // skipped. The reference lives until the close has returned.
      if (_HandleRef held = handles_->reference(handle); held.get() != nullptr) _close(held.get(), true);
    }
    TaskObjectFixture::TearDown();
  }

  // A task handle object whose task runs body once per trigger.
  KrnlTask* krnlTask(Body* body, int32_t priority, int cpu = kCpuA) {
    Ring0CallBack* callBack = nullptr;
    // The body is handed over as a bare pointer, so it has to outlive any run of the task.
    EXPECT_EQ(_allocHandle(&callBack, _string<char>(), 0u, &_runBody, static_cast<void*>(body)), 0);
    keep(callBack);
    KrnlTask* object = nullptr;
    EXPECT_EQ(_allocHandle(&object, _string<char>(), 0u, static_cast<KrnlCallBack*>(callBack), priority,
                           int32_t(0x10000), dispatcher(cpu)),
              0);
    return keep(object);
  }
  // Notes the handle for TearDown() and passes it through, so that the helpers below can return it
  // directly.
  int32_t sync(int32_t handle) {
    syncHandles_.push_back(handle);
    return handle;
  }
  int32_t event(bool manual) {
    int32_t h = 0;
    EXPECT_EQ(QX_createTaskEvent(&h, nullptr, manual ? int32_t(kTaskEventManualReset) : 0), 0);
    return sync(h);
  }
  int32_t mutex(bool readWrite) {
    int32_t h = 0;
    EXPECT_EQ(QX_createTaskMutex(&h, nullptr, readWrite ? int32_t(kTaskMutexReadWrite) : 0), 0);
    return sync(h);
  }
  int32_t semaphore(int32_t maximum, int32_t initial, bool simple) {
    int32_t h = 0;
    EXPECT_EQ(QX_createTaskSemaphore(&h, nullptr, maximum, initial, simple ? int32_t(kTaskSemaphoreSimple) : 0), 0);
    return sync(h);
  }

  std::vector<int32_t> syncHandles_;
};

TEST_F(TaskSyncScenario, ProducerAndConsumerOnTwoCpus) {
  constexpr int kItems = 40;
  constexpr int kSlots = 4;
  // Each unit of items is a filled place and each unit of slots a free one. The producer takes
  // from slots and gives to items, the consumer the other way round, so at most 4 entries are
  // unread.
  const int32_t items = semaphore(kSlots, 0, true);
  const int32_t slots = semaphore(kSlots, kSlots, true);
  int ring[kSlots] = {};
  Journal journal;
  std::atomic<int> failures{0};
  RealTimeTask* producer = task(20, [&] {
    for (int i = 1; i <= kItems; ++i) {
      if (QX_requestTaskSemaphore(slots, 1, 0, 0) != 0) failures++;
      // Item 5 goes to index 1, where item 1 was. The producer can only get there after the
      // consumer has read item 1 and returned its slot, so no unread entry is overwritten.
      __atomic_store_n(&ring[i % kSlots], i, __ATOMIC_RELEASE);
      if (QX_releaseTaskSemaphore(items, 1, 0) != 0) failures++;
    }
  });
  RealTimeTask* consumer = task(10, [&] {
    for (int i = 1; i <= kItems; ++i) {
      if (QX_requestTaskSemaphore(items, 1, 0, 0) != 0) failures++;
      journal.add(__atomic_load_n(&ring[i % kSlots], __ATOMIC_ACQUIRE));
      if (QX_releaseTaskSemaphore(slots, 1, 0) != 0) failures++;
    }
  }, kCpuB);
  // The consumer goes first and meets a semaphore without units, so the run also covers a request
  // that has to wait.
  consumer->trigger();
  producer->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == kItems; }));
  ASSERT_TRUE(idle(kCpuA) && idle(kCpuB));  // the last release is counted too
  std::vector<int> expected;
  for (int i = 1; i <= kItems; ++i) expected.push_back(i);
  EXPECT_EQ(journal.entries(), expected);
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(TaskSyncScenario, HeldUnitsAreGivenToAWaitingTaker) {
  const int32_t counted = semaphore(2, 2, false);
  const int32_t simple = semaphore(2, 2, true);
  // A direct reference to the object, for reading which task holds units; the API functions used
  // here do not tell.
  auto object = _referenceHandleAs<KrnlTaskSemaphore>(counted);
  Journal given, received;
  std::atomic<bool> taking{false};
  TaskEvent released(true);
  Body receiverBody{[&] {
    taking = true;
    received.add(QX_takeTaskSemaphore(counted, 2, 0, 0));
    received.add(object->semaphore->heldBy(Task::current()));
    released.wait(0);
    received.add(QX_releaseTaskSemaphore(counted, 2, 0));
  }};
  // The receiver needs a handle because the give names its target by one. The giver is never
  // named, so a plain task is enough.
  KrnlTask* receiver = krnlTask(&receiverBody, 40, kCpuB);
  ASSERT_NE(receiver, nullptr);
  RealTimeTask* giver = task(30, [&] {
    given.add(QX_requestTaskSemaphore(counted, 2, -1, 0));
    // Both units move straight to the waiting taker: the giver's holding goes from 2 to 0 and the
    // receiver's from 0 to 2, while no unit becomes free in between.
    given.add(QX_giveTaskSemaphore(counted, receiver->handle, 2, 0));
    // The units went with the give: nothing is left to release or give.
    given.add(QX_releaseTaskSemaphore(counted, 1, 0));
    given.add(QX_giveTaskSemaphore(counted, receiver->handle, 1, 0));
    // A simple semaphore has no hand-over channel.
    given.add(QX_giveTaskSemaphore(simple, receiver->handle, 1, 0));
    given.add(QX_takeTaskSemaphore(simple, 1, -1, 0));
  });
  receiver->getTask()->trigger();
  // The give must find the receiver already waiting, so the giver is not triggered before CPU B is
  // idle.
  ASSERT_TRUE(eventually([&] { return taking.load() && idle(kCpuB); }));
  ReportedErrors::clear();
  giver->trigger();
  // Two entries are all the receiver can add for now; it stays parked on released, so its holding
  // can be checked safely from here.
  ASSERT_TRUE(eventually([&] { return given.size() == 6 && received.size() == 2; }));
  EXPECT_EQ(given.entries(), (std::vector<int>{0, 0, 0x103C0000, 0x103C0000, 0x100A0000, 0x100A0000}));
  EXPECT_TRUE(reportedText(0x103C0000, "TaskSemaphore not owned by this task"));
  // The taker woke with 0 and holds the two units.
  EXPECT_EQ(received.entries(), (std::vector<int>{0, 2}));
  EXPECT_EQ(object->semaphore->heldBy(giver), 0);
  released.set();
  ASSERT_TRUE(eventually([&] { return received.size() == 3; }));
  EXPECT_EQ(received.entries(), (std::vector<int>{0, 2, 0}));
  // The third entry was added after the release had returned, so both units are back by now.
  EXPECT_EQ(object->semaphore->count, 2);
}

TEST_F(TaskSyncScenario, ReadWriteLockWithTwoReadersAndAWriter) {
  const int32_t lock = mutex(true);
  const int32_t shared = int32_t(kTaskMutexShared);
  Journal journal;
  TaskEvent readersGo(true), writerGo(true);
  std::atomic<int> reading{0};
  std::atomic<bool> writerWaits{false}, writerHolds{false};
  auto reader = [&](int id) {
    // id is captured by value because it is a parameter of the outer lambda and gone when the task
    // runs.
    return [&, id] {
      EXPECT_EQ(QX_requestTaskMutex(lock, 0, shared), 0);
      reading++;
      readersGo.wait(0);
      journal.add(id);
      EXPECT_EQ(QX_releaseTaskMutex(lock, 0), 0);
    };
  };
  RealTimeTask* first = task(20, reader(1));
  RealTimeTask* second = task(20, reader(2));
  RealTimeTask* writer = task(30, [&] {
    writerWaits = true;
    EXPECT_EQ(QX_requestTaskMutex(lock, 0, 0), 0);
    journal.add(100);
    // The writer nests twice more and must leave three times.
    EXPECT_EQ(QX_requestTaskMutex(lock, 0, 0), 0);
    // Time-out -1 succeeds here because the writer already owns the lock; the same call from the
    // intruder fails.
    EXPECT_EQ(QX_requestTaskMutex(lock, -1, 0), 0);
    writerHolds = true;
    writerGo.wait(0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(QX_releaseTaskMutex(lock, 0), 0);
    journal.add(101);
  }, kCpuB);
  RealTimeTask* intruder = task(10, [&] {
    // Shared and exclusive requests fail at once while the writer holds it;
    // a release by another task is refused.
    journal.add(QX_requestTaskMutex(lock, -1, shared));
    journal.add(QX_requestTaskMutex(lock, -1, 0));
    journal.add(QX_releaseTaskMutex(lock, 0));
  });
  first->trigger();
  second->trigger();
  // Both readers must hold the lock before the writer asks for it, otherwise the writer could get
  // in first.
  ASSERT_TRUE(eventually([&] { return reading.load() == 2 && idle(kCpuA); }));
  writer->trigger();
  ASSERT_TRUE(eventually([&] { return writerWaits.load() && idle(kCpuB); }));
  EXPECT_EQ(journal.size(), 0);  // the writer waits for both readers
  readersGo.set();
  ASSERT_TRUE(eventually([&] { return writerHolds.load(); }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 100}));
  ReportedErrors::clear();
  intruder->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 6; }));
  EXPECT_TRUE(reportedText(0x103C0000, "TaskReadWriteLock not owned by this task"));
  writerGo.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 100, 0x10190000, 0x10190000, 0x103C0000, 101}));
  // Free again: all units back, no writer.
  auto object = _referenceHandleAs<KrnlTaskMutex>(lock);
  // The writer adds 101 after its third release, so the lock is already in its final state.
  EXPECT_EQ(object->readWriteLock->semaphore.count, kReadWriteUnits);
  EXPECT_EQ(object->readWriteLock->writer, nullptr);
}

TEST_F(TaskSyncScenario, MutexPassesBetweenTasksAndOnlyItsOwnerReleasesIt) {
  const int32_t lock = mutex(false);
  Journal journal;
  TaskEvent go(true);
  std::atomic<bool> holds{false};
  RealTimeTask* owner = task(10, [&] {
    EXPECT_EQ(QX_requestTaskMutex(lock, 0, 0), 0);
    // The second request by the owner nests, so it takes two releases before another task can own
    // the mutex.
    EXPECT_EQ(QX_requestTaskMutex(lock, 0, 0), 0);
    holds = true;
    go.wait(0);
    journal.add(1);
    EXPECT_EQ(QX_releaseTaskMutex(lock, 0), 0);
    journal.add(2);  // still owned once
    EXPECT_EQ(QX_releaseTaskMutex(lock, 0), 0);
    // Handed over: the next release is refused.
    journal.add(QX_releaseTaskMutex(lock, 0));
  });
  RealTimeTask* other = task(50, [&] {
    journal.add(QX_requestTaskMutex(lock, -1, 0));
    // Refused because this task does not own the mutex, although another task does; the quiet bit
    // does not lift that rule.
    journal.add(QX_releaseTaskMutex(lock, kQuiet));
    EXPECT_EQ(QX_requestTaskMutex(lock, 0, 0), 0);
    journal.add(50);
    EXPECT_EQ(QX_releaseTaskMutex(lock, 0), 0);
  }, kCpuB);
  owner->trigger();
  ASSERT_TRUE(eventually([&] { return holds.load() && idle(kCpuA); }));
  ReportedErrors::clear();
  other->trigger();
  // Two entries and an idle CPU B mean that the other task is now blocked in its third call, so
  // the owner's last release has a waiter to hand over to.
  ASSERT_TRUE(eventually([&] { return journal.size() == 2 && idle(kCpuB); }));
  EXPECT_TRUE(reportedText(0x10190000, "Task mutex already owned"));
  go.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 6; }));
  const std::vector<int> entries = journal.entries();
  EXPECT_EQ(entries[0], 0x10190000);
  EXPECT_EQ(entries[1], 0x103C0000);
  // The owner's two releases come first; the waiter then owns it, so the
  // owner's third release is refused.
  EXPECT_EQ(std::vector<int>(entries.begin() + 2, entries.begin() + 4), (std::vector<int>{1, 2}));
  // From here the two tasks run on different CPUs, so the refused third release and the 50 may
  // come in either order. They are counted rather than compared by position.
  EXPECT_TRUE(std::count(entries.begin() + 4, entries.end(), 50) == 1 &&
              std::count(entries.begin() + 4, entries.end(), 0x103C0000) == 1);
  EXPECT_TRUE(reportedText(0x103C0000, "TaskMutex not owned by this task"));
}

TEST_F(TaskSyncScenario, WaitsEndAtTheirTimeOutInVirtualTime) {
  const int32_t ev = event(false);
  const int32_t lock = mutex(false);
  const int32_t counted = semaphore(1, 0, false);
  struct Case {
    const char* what;  // the function, named in the failure report
    std::function<int32_t()> wait;
  };
  // Each call meets an object that is not available: an event nobody sets, a semaphore without
  // units, a take without a giver and a task nobody signals.
  const Case cases[] = {
      {"QX_waitForTaskEvent", [&] { return QX_waitForTaskEvent(ev, 20000, 0); }},
      {"QX_requestTaskSemaphore", [&] { return QX_requestTaskSemaphore(counted, 1, 20000, 0); }},
      {"QX_takeTaskSemaphore", [&] { return QX_takeTaskSemaphore(counted, 1, 20000, 0); }},
      {"QX_waitForTaskSignal", [&] { return QX_waitForTaskSignal(20000, 0); }},
  };
  // The mutex is held by another task throughout.
  TaskEvent park(true);
  RealTimeTask* holder = task(5, [&] {
    QX_requestTaskMutex(lock, 0, 0);
    park.wait(0);
    QX_releaseTaskMutex(lock, 0);
  }, kCpuB);
  holder->trigger();
  // Once CPU B is idle the holder owns the mutex and is parked, so the request added below cannot
  // succeed.
  ASSERT_TRUE(idle(kCpuB));
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"QX_requestTaskMutex", [&] { return QX_requestTaskMutex(lock, 20000, 0); }});
  for (const Case& c : all) {
    // -1 marks a wait that has not returned; neither 0 nor the time-out code equals it.
    std::atomic<int32_t> result{-1};
    std::atomic<int64_t> started{0}, ended{0};
    RealTimeTask* waiter = task(40, [&] {
      started = now();
      const int32_t code = c.wait();
      ended = now();
      result = code;  // last: the test reads the times once it sees the result
    });
    ReportedErrors::clear();
    waiter->trigger();
    // The clock may move only after the time-out is armed. Otherwise the wait would count its
    // 20000 units from a later time and outlast both steps.
    ASSERT_TRUE(armed(kCpuA)) << c.what;
    ASSERT_TRUE(idle(kCpuA)) << c.what;
    EXPECT_EQ(result.load(), -1) << c.what;  // still waiting before the time passes
    // Half of the 20000 units: the wait must not end yet. The second step of 10000 reaches the
    // deadline.
    advance(10000);
    ASSERT_TRUE(idle(kCpuA)) << c.what;
    EXPECT_EQ(result.load(), -1) << c.what;
    advance(10000);
    ASSERT_TRUE(eventually([&] { return result.load() != -1; })) << c.what;
    EXPECT_EQ(result.load(), 0x10230000) << c.what;
    EXPECT_GE(ended.load() - started.load(), 20000) << c.what;
    // The report carries the name of the function that was called, which is why each case keeps
    // it.
    EXPECT_TRUE(reportedText(0x10230000, std::string(c.what) + " returned an error"))
        << c.what;
  }
  // Lets the holder release the mutex and finish.
  park.set();
}

TEST_F(TaskSyncScenario, WithoutWaitingTheUnavailableObjectIsReportedAtOnce) {
  const int32_t ev = event(true);
  const int32_t counted = semaphore(3, 0, false);
  const int32_t simple = semaphore(3, 0, true);
  Journal journal;
  RealTimeTask* caller = task(40, [&] {
    journal.add(QX_waitForTaskEvent(ev, -1, 0));
    journal.add(QX_requestTaskSemaphore(counted, 1, -1, 0));
    journal.add(QX_requestTaskSemaphore(simple, 1, -1, 0));
    // Units outside 1..maximum never reach the semaphore.
    journal.add(QX_requestTaskSemaphore(counted, 4, -1, 0));
    journal.add(QX_releaseTaskSemaphore(simple, -2, 0));
    // A take that finds no giver ends with the time-out code 0x10230000, even with -1, whereas a
    // request in the same state gives 0x10190000.
    journal.add(QX_takeTaskSemaphore(counted, 1, -1, 0));
    QX_setTaskEvent(ev, 0);
    journal.add(QX_waitForTaskEvent(ev, -1, 0));
    journal.add(QX_waitForTaskEvent(ev, -1, 0));  // manual reset stays signalled
  });
  caller->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 8; }));
  EXPECT_EQ(journal.entries(),
            (std::vector<int>{0x17090000, 0x10190000, 0x10190000, 0x10060000, 0x10060000, 0x10230000, 0, 0}));
  EXPECT_TRUE(reportedText(0x17090000, "Task event not signaled"));
  EXPECT_TRUE(reportedText(0x10190000, "Semaphore not free"));
  auto object = _referenceHandleAs<KrnlTaskSemaphore>(simple);
  // The release of -2 units was refused without changing the count.
  EXPECT_EQ(object->simple->count, 0);
}

TEST_F(TaskSyncScenario, SignalBeforeTheWaitAndSignalOfAWaitingTask) {
  Journal journal;
  TaskEvent go(true);
  std::atomic<bool> ready{false};
  Body body{[&] {
    ready = true;
    go.wait(0);
    journal.add(QX_waitForTaskSignal(0, 0));  // signalled before: at once
    // One signal ends one wait: the signal sent before the first call is used up by it, so this
    // call blocks until the next.
    journal.add(QX_waitForTaskSignal(0, 0));  // waits for the next signal
  }};
  KrnlTask* object = krnlTask(&body, 60);
  object->getTask()->trigger();
  // The task has to be parked on go when the first signal is sent, so that the signal arrives
  // before any wait for it.
  ASSERT_TRUE(eventually([&] { return ready.load() && idle(kCpuA); }));
  EXPECT_EQ(QX_signalTask(object->handle, 0), 0);
  go.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1 && idle(kCpuA); }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{0}));
  EXPECT_EQ(QX_signalTask(object->handle, 0), 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 0}));
}

TEST_F(TaskSyncScenario, TaskTimerTriggersEveryPeriodUntilStopped) {
  constexpr int32_t kPeriod = 10000;
  std::atomic<int> runs{0};
  Body body{[&] { runs++; }};
  KrnlTask* object = krnlTask(&body, 70);
  // A negative start time is a delay from now: -10000 makes the timer expire at 10000, 20000 and
  // so on, up to 50000 in the loop.
  const int64_t start = -kPeriod;  // first expiry one period from now
  ASSERT_EQ(QX_startTaskTimer(object->handle, &start, kPeriod, 0), 0);
  for (int period = 1; period <= 5; ++period) {
    // The clock moves one period at a time, and only once the timer is armed again, so each step
    // gives exactly one run.
    ASSERT_TRUE(armed(kCpuA));
    advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return runs.load() == period; })) << period;
    ASSERT_TRUE(idle(kCpuA));
  }
  ASSERT_EQ(QX_stopTaskTimer(object->handle, 0), 0);
  // Five more periods would have brought the count to 10 if the timer were still running.
  advance(5 * kPeriod);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(runs.load(), 5);
}

// Start times from the ends of the 64-bit range would overflow the due-time
// arithmetic (a delay of -INT64_MIN); they are refused and arm nothing.
TEST_F(TaskSyncScenario, TaskTimerStartTimesOutOfRangeAreRefused) {
  Body body{[] {}};
  KrnlTask* object = krnlTask(&body, 70);
  // The timer itself is watched, because a refused start must leave it inactive as well as return
  // the code.
  const ExternTaskTimer* timer = object->getTask()->triggerTimer;
  ASSERT_NE(timer, nullptr);
  // Both ends of the range, the value next to INT64_MIN, and the values one step beyond 2^62 in
  // either direction. The delay of exactly 2^62 is accepted further down.
  const int64_t starts[] = {INT64_MIN, INT64_MIN + 1, -(int64_t(1) << 62) - 1, (int64_t(1) << 62) + 1, INT64_MAX};
  for (const int64_t start : starts) {
    for (const int32_t flags : {0, kQuiet}) {
      EXPECT_EQ(QX_startTaskTimer(object->handle, &start, 10000, flags), 0x10062000) << start << " " << flags;
      EXPECT_EQ(timer->active, 0) << start;
    }
  }
  const int64_t longest = -(int64_t(1) << 62);
  EXPECT_EQ(QX_startTaskTimer(object->handle, &longest, 0, 0), 0) << "the longest delay is taken";
  EXPECT_EQ(timer->active, 1);
  // That start really armed the timer, so it is stopped again before the test ends.
  ASSERT_EQ(QX_stopTaskTimer(object->handle, 0), 0);
}

TEST_F(TaskSyncScenario, RemovingAnObjectWakesItsWaitersWithTheAbortResult) {
  const int32_t ev = event(false);
  const int32_t counted = semaphore(2, 0, false);
  Journal journal;
  std::atomic<int> waiting{0};
  // Three waiters on one event without manual reset show that a removal wakes them all.
  for (int i = 0; i < 3; ++i) {
    task(20 + i, [&] {
      waiting++;
      journal.add(QX_waitForTaskEvent(ev, 0, kQuiet));
    })->trigger();
  }
  task(10, [&] {
    waiting++;
    journal.add(QX_takeTaskSemaphore(counted, 1, 0, kQuiet));
  }, kCpuB)->trigger();
  // Each task counts itself just before its blocking call, so both CPUs must be idle too before
  // the objects are removed.
  ASSERT_TRUE(eventually([&] { return waiting.load() == 4 && idle(kCpuA) && idle(kCpuB); }));
  EXPECT_EQ(QX_removeTaskEvent(ev, 0), 0);
  EXPECT_EQ(QX_removeTaskSemaphore(counted, 0), 0);
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  // Every waiter learns that its object went away; a failed take is a time-out.
  std::vector<int> entries = journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), 0x10220000), 3);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), 0x10230000), 1);
  // The handle leads nowhere after the removal, and TearDown() skips it for the same reason.
  EXPECT_EQ(QX_setTaskEvent(ev, kQuiet), 0x10111000);
}

TEST_F(TaskSyncScenario, SpeedLoopTimerIsNeverMadeEvenForAValidCallback) {
  Body body{[] {}};
  Ring0CallBack* callBack = nullptr;
  ASSERT_EQ(_allocHandle(&callBack, _string<char>(), 0u, &_runBody, static_cast<void*>(&body)), 0);
  keep(callBack);
  for (int32_t flags : {0, kQuiet}) {
    ReportedErrors::clear();
    // A real callback handle passes the lookup, so this is the refusal of the function itself and
    // not the 0x10112000 of a wrong handle.
    EXPECT_EQ(QX_createSpeedLoopTimer(0, callBack->handle, 1000, flags), 0x10290000);
    // The quiet bit changes the report but not the result: the text appears with flags 0 and is
    // missing with kQuiet.
    EXPECT_EQ(reportedText(0x10290000, "QX_createSpeedLoopTimer returned an error"), flags == 0);
  }
}

}  // namespace
}  // namespace QXC
