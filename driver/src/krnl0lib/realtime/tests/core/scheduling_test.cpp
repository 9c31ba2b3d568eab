// Scheduling on two dedicated CPUs: FIFO among equal priorities, yield,
// preemption from interrupts, priority inheritance along a chain of mutexes
// and its undoing, time-outs racing wake-ups, join, kill from another CPU and
// the switch trace.
#include "realtime_fixture.h"

#include "../clock/set_clock_fixture.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/realtime/taskapi.h"
#include "nt/process.h"

namespace QXC {
namespace {

void yieldTask() {
  Task* self = Task::current();
  self->requeue = 1;
  self->reschedule();
}

TEST_F(RealTimeFixture, EqualPrioritiesRunInReadyOrderAndAYieldGoesBehindThem) {
  Journal journal;
  RealTimeTask* t1 = task(100, [&] {
    journal.add(1);
    yieldTask();
    journal.add(11);
  });
  RealTimeTask* t2 = task(100, [&] { journal.add(2); });
  RealTimeTask* t3 = task(100, [&] { journal.add(3); });
  // A higher task makes all three ready before any of them runs.
  RealTimeTask* starter = task(200, [&] {
    t1->trigger();
    t2->trigger();
    t3->trigger();
    journal.add(0);
  });
  starter->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 5; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{0, 1, 2, 3, 11}));
  EXPECT_TRUE(idle(kCpuA));
  EXPECT_GE(dispatcher(kCpuA)->cooperativeSwitches, 5u);
}

TEST_F(RealTimeFixture, IdleTaskStaysQueuedAtPriorityZero) {
  EXPECT_EQ(dispatcher(kCpuA)->bitmap[0] & 1u, 1u);
  Journal journal;
  RealTimeTask* t = task(7, [&] { journal.add(dispatcher(kCpuA)->bitmap[0] & 0x81); });
  t->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(journal.entries()[0], 0x81) << "its own list and the idle list are marked while it runs";
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(dispatcher(kCpuA)->bitmap[0], 1u);
}

TEST_F(RealTimeFixture, TimerWakesHigherTaskThatPreemptsABusyLowerOne) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> spins{0};
  Journal journal;
  RealTimeTask* low = task(100, [&] {
    journal.add(1);
    while (!stop) spins++;
    journal.add(3);
  });
  RealTimeTask* high = task(101, [&] {
    journal.add(spins > 0 ? 2 : -2);
    stop = true;
  });
  low->trigger();
  ASSERT_TRUE(eventually([&] { return spins > 1000; }));
  high->startTimer(-50000, 0);  // 5 ms from now
  ASSERT_TRUE(armed(kCpuA));
  EXPECT_EQ(journal.size(), 1);
  advance(49999);
  EXPECT_FALSE(stop) << "not before its due time";
  advance(1);
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));
  EXPECT_GE(dispatcher(kCpuA)->interruptSwitches, 1u);
}

TEST_F(RealTimeFixture, TaskReadiedOnAnotherCpuPreemptsThereThroughTheRescheduleVector) {
  std::atomic<bool> stop{false};
  std::atomic<int> ranOn{-1};
  RealTimeTask* busy = task(
      100, [&] {
        while (!stop) {
        }
      },
      kCpuB);
  RealTimeTask* high = task(
      150, [&] {
        ranOn = machine::currentCpuIndex();
        stop = true;
      },
      kCpuB);
  RealTimeTask* waker = task(50, [&] { high->trigger(); });
  busy->trigger();
  ASSERT_TRUE(eventually([&] { return dispatcher(kCpuB)->getCurrentTask() == busy; }));
  waker->trigger();
  ASSERT_TRUE(eventually([&] { return stop.load(); }));
  EXPECT_EQ(ranOn, kCpuB);
  EXPECT_TRUE(idle(kCpuB));
}

TEST_F(RealTimeFixture, LoweredPriorityLosesTheCpuAtItsRequeue) {
  Journal journal;
  RealTimeTask* other = task(50, [&] { journal.add(2); });
  RealTimeTask* t = task(100, [&] {
    other->trigger();
    journal.add(1);
    EXPECT_EQ(Task::current()->setPriority(10), 0);
    journal.add(3);
  });
  t->trigger();
  ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));
}

TEST_F(RealTimeFixture, PriorityOutsideTheTaskRangeIsRefused) {
  RealTimeTask* t = task(10, [] {});
  struct Case {
    int32_t priority;
    int32_t result;
  } cases[] = {{-1, QXERROR_BAD_PARAMETER}, {255, QXERROR_BAD_PARAMETER}, {0x7FFFFFFF, QXERROR_BAD_PARAMETER},
               {254, 0}, {0, 0}, {33, 0}};
  int32_t base = 10;
  for (const Case& c : cases) {
    EXPECT_EQ(t->setPriority(c.priority), c.result) << c.priority;
    if (c.result == 0) base = c.priority;
    EXPECT_EQ(t->basePriority, base) << "a refused priority changes nothing";
  }
  EXPECT_EQ(t->effectivePriority, 33);
}

TEST_F(RealTimeFixture, RelativePriorityFollowsItsReferenceAndStopsAt254) {
  RealTimeTask* reference = task(250, [] {});
  RealTimeTask* follower = task(10, [] {});
  RealTimeTask* second = task(10, [] {});
  EXPECT_EQ(follower->setPriorityRelative(reference, 5), 0);
  EXPECT_EQ(follower->relativePriority, 254);
  EXPECT_EQ(follower->effectivePriority, 254);
  EXPECT_EQ(second->setPriorityRelative(reference, -100), 0);
  EXPECT_EQ(second->effectivePriority, 150);
  reference->setPriority(20);
  EXPECT_EQ(follower->effectivePriority, 25) << "followers recompute when the reference changes";
  EXPECT_EQ(second->effectivePriority, 10) << "never below its own base";
}

// T1 (10) owns M1; T2 (20) owns M2 and waits for M1; T3 (30) owns M3 and
// waits for M2; T4 (200) waits for M3. Each owner runs at 200 until it lets
// go, then falls back.
TEST_F(RealTimeFixture, InheritanceFlowsAlongAChainOfThreeMutexesAndIsUndone) {
  TaskMutex m1, m2, m3;
  TaskEvent go(true);
  Journal journal;
  std::atomic<int> stage{0};
  RealTimeTask* t1 = task(10, [&] {
    EXPECT_EQ(m1.request(0), 0);
    stage = 1;
    go.wait(0);
    journal.add(Task::current()->effectivePriority);  // 200 while holding M1
    m1.release();
    journal.add(Task::current()->effectivePriority);  // back to 10
  });
  RealTimeTask* t2 = task(20, [&] {
    EXPECT_EQ(m2.request(0), 0);
    stage = 2;
    EXPECT_EQ(m1.request(0), 0);
    journal.add(100 + Task::current()->effectivePriority);
    m1.release();
    m2.release();
    journal.add(100 + Task::current()->effectivePriority);
  });
  RealTimeTask* t3 = task(30, [&] {
    EXPECT_EQ(m3.request(0), 0);
    stage = 3;
    EXPECT_EQ(m2.request(0), 0);
    journal.add(300 + Task::current()->effectivePriority);
    m2.release();
    m3.release();
    journal.add(300 + Task::current()->effectivePriority);
  });
  RealTimeTask* t4 = task(200, [&] {
    EXPECT_EQ(m3.request(0), 0);
    journal.add(400 + Task::current()->effectivePriority);
    m3.release();
  });
  t1->trigger();
  ASSERT_TRUE(eventually([&] { return stage == 1 && idle(kCpuA); }));
  t2->trigger();
  ASSERT_TRUE(eventually([&] { return stage == 2 && idle(kCpuA); }));
  EXPECT_EQ(t1->effectivePriority, 20);
  t3->trigger();
  ASSERT_TRUE(eventually([&] { return stage == 3 && idle(kCpuA); }));
  EXPECT_EQ(t1->effectivePriority, 30);
  EXPECT_EQ(t2->effectivePriority, 30);
  t4->trigger();
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(t1->effectivePriority, 200);
  EXPECT_EQ(t2->effectivePriority, 200);
  EXPECT_EQ(t3->effectivePriority, 200);
  EXPECT_EQ(t4->effectivePriority, 200);

  go.set();
  ASSERT_TRUE(eventually([&] { return journal.size() == 7; }));
  // Each release hands the mutex to the waiter, which runs at once at 200;
  // the releaser resumes only after the chain above it finished.
  EXPECT_EQ(journal.entries(), (std::vector<int>{200, 300, 500, 600, 330, 120, 10}));
  for (RealTimeTask* t : {t1, t2, t3, t4}) EXPECT_EQ(t->effectivePriority, t->basePriority);
  EXPECT_EQ(m1.owner(), nullptr);
  EXPECT_EQ(m3.inheritedPriority, 0);
}

TEST_F(RealTimeFixture, WaitTimeOutsAndWakeUpsAtTheSameInstant) {
  TaskEvent event(false);
  TaskMutex mutex;
  std::atomic<int32_t> plain{1}, negative{1}, raced{1}, racedMutex{1};
  std::atomic<bool> ownerHolds{false};

  // Plain expiry, and a negative time-out that expires at the next timer
  // interrupt.
  RealTimeTask* waiter = task(50, [&] { plain = event.wait(10000); });
  RealTimeTask* negativeWaiter = task(50, [&] { negative = event.wait(-5); });
  waiter->trigger();
  negativeWaiter->trigger();
  ASSERT_TRUE(idle(kCpuA));
  advance(9999);
  ASSERT_TRUE(eventually([&] { return negative != 1; }));
  EXPECT_EQ(negative, QXERROR_TIMEOUT);
  EXPECT_EQ(plain, 1) << "still waiting";
  advance(1);
  ASSERT_TRUE(eventually([&] { return plain != 1; }));
  EXPECT_EQ(plain, QXERROR_TIMEOUT);
  EXPECT_FALSE(event.isWaiting(waiter));

  // The time-out and a wake-up fall due in one timer interrupt: the waker
  // (higher) runs first and finds the waiter still entered, so the wait
  // succeeds although its timer expired.
  RealTimeTask* racer = task(50, [&] { raced = event.wait(20000); });
  RealTimeTask* setter = task(60, [&] { event.set(); });
  racer->trigger();
  ASSERT_TRUE(idle(kCpuA));
  setter->startTimer(now() + 20000, 0);
  advance(20000);
  ASSERT_TRUE(eventually([&] { return raced != 1; }));
  EXPECT_EQ(raced, 0);
  EXPECT_EQ(event.signalled, 0) << "the auto-reset signal went to the waiter";

  // The same with a mutex handed over at the instant of the time-out.
  RealTimeTask* owner = task(60, [&] {
    mutex.request(0);
    ownerHolds = true;
    Task::current()->waitForWakeup(30000);
    mutex.release();
  });
  RealTimeTask* contender = task(50, [&] {
    racedMutex = mutex.request(30000);
    if (racedMutex == 0) mutex.release();
  });
  owner->trigger();
  ASSERT_TRUE(eventually([&] { return ownerHolds.load(); }));
  contender->trigger();
  ASSERT_TRUE(idle(kCpuA));
  advance(30000);
  ASSERT_TRUE(eventually([&] { return racedMutex != 1; }));
  EXPECT_EQ(racedMutex, 0) << "handed over as the wait expired: owned, not timed out";
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(mutex.owner(), nullptr);
}

TEST_F(RealTimeFixture, JoinReturnsWhenTheActivationEnds) {
  TaskEvent release(true);
  std::atomic<int32_t> joined{1}, dormantJoin{1}, timedJoin{1};
  RealTimeTask* worker = task(40, [&] { release.wait(0); }, kCpuB);
  RealTimeTask* never = task(40, [] {});
  RealTimeTask* joiner = task(50, [&] {
    dormantJoin = never->join(0);
    timedJoin = worker->join(10000);
    joined = worker->join(0);
  });
  worker->trigger();
  ASSERT_TRUE(idle(kCpuB));
  joiner->trigger();
  ASSERT_TRUE(eventually([&] { return dormantJoin != 1 && idle(kCpuA); }));
  EXPECT_EQ(timedJoin, 1);
  advance(10000);
  ASSERT_TRUE(eventually([&] { return timedJoin != 1 && idle(kCpuA); }));
  EXPECT_EQ(dormantJoin, 0) << "a task never triggered is dormant";
  EXPECT_EQ(timedJoin, QXERROR_TIMEOUT);
  EXPECT_EQ(joined, 1);
  release.set();
  ASSERT_TRUE(eventually([&] { return joined != 1; }));
  EXPECT_EQ(joined, 0);
}

TEST_F(RealTimeFixture, KillFromAnotherCpuReturnsOnceTheTaskLeftItsCpu) {
  TaskMutex mutex;
  std::atomic<uint64_t> spins{0};
  std::atomic<bool> killed{false}, holds{false};
  std::atomic<int32_t> afterwards{1};
  RealTimeTask* victim = task(
      100, [&] {
        mutex.request(0);  // taken without contention: no record of it
        holds = true;
        while (true) spins++;
      },
      kCpuB);
  RealTimeTask* killer = task(100, [&] {
    victim->kill(77);
    killed = true;
  });
  RealTimeTask* contender = task(90, [&] { afterwards = mutex.request(-1) == 0 ? 0 : mutex.request(0); }, kCpuB);
  victim->trigger();
  ASSERT_TRUE(eventually([&] { return holds && spins > 1000; }));
  killer->trigger();
  // The killer polls on its task timer: time moves on once the victim's CPU
  // has saved its context. The CPU selects another task before the switch
  // saves it: time passing from that selection on could outlast the
  // killer's patience on a host that holds the CPU's thread back.
  ASSERT_TRUE(eventually([&] {
    if (!victim->isActive()) advance(10000);
    return killed.load();
  }));
  EXPECT_TRUE(victim->state & TASK_TERMINATED);
  EXPECT_FALSE(victim->isActive()) << "kill waited until the frame was saved";
  EXPECT_EQ(victim->exitCode, 77u);
  const uint64_t frozen = spins;
  ASSERT_TRUE(idle(kCpuB));
  EXPECT_EQ(spins, frozen);
  victim->kill(5);
  EXPECT_EQ(victim->exitCode, 77u) << "a second kill changes nothing";

  // The mutex the victim took without contention is not lost with it.
  contender->trigger();
  ASSERT_TRUE(eventually([&] { return afterwards != 1; }));
  EXPECT_EQ(afterwards, 0);
  // The contender gives the mutex back as its activation ends: the mutex
  // on this stack must outlive that.
  ASSERT_TRUE(idle(kCpuB));
}

// The second dedicated CPU has its dispatcher prepared but never runs it.
class UnservedCpuFixture : public RealTimeFixture {
 protected:
  bool serves(int index) override { return index != kCpuB; }
};

std::atomic<int> reschedulesSent{0};

// A processor that serves none of its dispatcher's contexts is on none of
// its tasks' stacks: the deletion of a task made for it does not ask it
// again and again for a decision that never comes.
TEST_F(UnservedCpuFixture, ATaskOfAProcessorServingNoContextGoesWithoutWaitingForItsDecision) {
  auto* unserved = new RealTimeTask([] {}, 100, 0x10000, nullptr, dispatcher(kCpuB));
  reschedulesSent = 0;
  RealTimeDispatcher::_sendIpi = [](uint32_t, uint8_t vector) {
    if (vector == kVectorReschedule) ++reschedulesSent;
  };
  whileAdvancing([&] { delete unserved; });
  RealTimeDispatcher::_sendIpi = nullptr;
  EXPECT_LT(reschedulesSent.load(), 100) << "reschedules sent to a processor outside its dispatcher";
}

TEST_F(RealTimeFixture, ATriggerDuringAnActivationLeavesTheNextOneMarkedActive) {
  std::atomic<int> activations{0};
  std::atomic<bool> release{false};
  RealTimeTask* t = nullptr;
  t = task(100, [&] {
    if (++activations == 1) {
      while (!release.load()) {
      }
      return;
    }
    // The second activation waits; a stop would find it not on its CPU.
    Task::current()->waitForWakeup(-1);
  });
  t->trigger();
  ASSERT_TRUE(eventually([&] { return activations.load() == 1; }));
  t->trigger();  // pending: the first activation still runs
  release = true;
  ASSERT_TRUE(eventually([&] { return activations.load() == 2 && !t->isActive(); }));
  EXPECT_EQ(t->dormant, 0) << "the running activation was marked dormant";
  stopTasks();
}

TEST_F(RealTimeFixture, KillWaitsPastItsFirstPollForAProcessorThatHasNotSwitchedYet) {
  std::atomic<bool> masked{false}, release{false}, killed{false};
  // With interrupts off the victim's processor holds the reschedule back.
  RealTimeTask* victim = task(
      100, [&] {
        machine::disableInterrupts();
        masked = true;
        while (!release.load()) {
        }
        machine::enableInterrupts();
        while (true) {
        }
      },
      kCpuB);
  RealTimeTask* killer = task(100, [&] {
    victim->kill(7);
    killed = true;
  });
  victim->trigger();
  ASSERT_TRUE(eventually([&] { return masked.load(); }));
  killer->trigger();
  // Half a second of the clock goes by: the victim still runs, so whatever
  // the killer would free next it could still use. The clock is no bound.
  for (int i = 0; i < 50; ++i) {
    advance(10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(killed.load()) << "kill returned while the task still ran";
  release = true;
  ASSERT_TRUE(eventually([&] {
    if (!victim->isActive()) advance(10000);
    return killed.load();
  }));
  EXPECT_FALSE(victim->isActive());
  EXPECT_EQ(victim->exitCode, 7u);
  ASSERT_TRUE(idle(kCpuB));
}

TEST_F(RealTimeFixture, TriggersDuringAnActivationGiveOneMoreActivation) {
  TaskEvent gate(true);
  std::atomic<int> runs{0};
  RealTimeTask* t = task(30, [&] {
    runs++;
    gate.wait(0);
  });
  t->trigger();
  ASSERT_TRUE(eventually([&] { return runs == 1 && idle(kCpuA); }));
  t->trigger();
  t->trigger();
  gate.set();
  ASSERT_TRUE(eventually([&] { return runs == 2 && idle(kCpuA); }));
  EXPECT_TRUE(t->dormant);
  EXPECT_EQ(runs, 2);
}

TEST_F(RealTimeFixture, PeriodicTriggerCountsFromTheFirstExpiryAndSkipsOverruns) {
  Journal journal;
  std::atomic<bool> overrun{false};
  RealTimeTask* t = task(30, [&] {
    journal.add(int(now() / 10000));  // ms
    if (overrun.exchange(false)) Task::current()->waitForWakeup(25000);  // 2.5 periods
  });
  const int64_t start = now();
  t->startTimer(-50000, 10000);
  ASSERT_TRUE(armed(kCpuA));
  advance(50000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1 && idle(kCpuA); }));
  advance(10000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 2 && idle(kCpuA); }));
  overrun = true;
  advance(10000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 3 && idle(kCpuA); }));
  advance(25000);
  ASSERT_TRUE(eventually([&] { return t->triggerTimer->inQueue && idle(kCpuA); }));
  advance(4999);
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(journal.size(), 3);
  advance(1);
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  t->stopTimer();
  const int base = int(start / 10000);
  // 5, 6 and 7 ms; the activation at 7 ms runs until 9.5 ms, so 8 and 9 are
  // lost and the next falls on 10 ms.
  EXPECT_EQ(journal.entries(), (std::vector<int>{base + 5, base + 6, base + 7, base + 10}));
}

// A master clock at 1 GHz standing still: its raw reading is 100 times its
// time in 100 ns units, so a record stamped in the wrong unit shows.
struct RawMasterClock {
  explicit RawMasterClock(int64_t ticks) : clocks(nullptr, nullptr, nullptr, nullptr), clock(0, 1'000'000'000) {
    clock.value = ticks;
    clocks.master = &clock;
    Clocks::_instance = &clocks;
  }
  ~RawMasterClock() {
    Clocks::_instance = nullptr;
    clocks.master = nullptr;
  }
  Clocks clocks;
  SetClock clock;
};

TEST_F(RealTimeFixture, DispatchTraceRecordsEverySwitchAndAFullRingStopsTracing) {
  ParcelRecord records[16] = {};
  ParcelRing ring{0, 0, records, 4};
  // The capture converts every record but the timer's from raw ticks.
  RawMasterClock master(123456700);
  _parcelRing = &ring;
  RealTimeTask* high = task(200, [] {});
  RealTimeTask* low = task(100, [&] { high->trigger(); });
  low->trigger();
  ASSERT_TRUE(eventually([&] { return ring.writeCounter == 4; }));
  ASSERT_TRUE(idle(kCpuA));
  struct Expected {
    uint32_t head;
  } expected[] = {
      {9 | (kCpuA << 16)},   // low selected
      {9 | (kCpuA << 16)},   // high preempts it inside the trigger
      {9 | (kCpuA << 16)},   // low again when high ended
      {10 | (kCpuA << 16)},  // idle
  };
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].head, expected[i].head) << i;
    EXPECT_EQ(records[i].value, 0u);
    EXPECT_EQ(records[i].timestamp, 123456700u) << "the raw master-clock reading";
  }
  EXPECT_EQ(_parcelRing, &ring);

  // Sixteen records fill the ring; the next post finds a used slot.
  ParcelRecord small[2] = {{1, 0, 0}, {0, 0, 0}};
  ParcelRing full{0, 0, small, 1};
  _parcelRing = &full;
  low->trigger();
  ASSERT_TRUE(eventually([&] { return _parcelRing == nullptr; }));
  ASSERT_TRUE(idle(kCpuA));
  EXPECT_EQ(small[0].head, 1u) << "the unconsumed record stays";
}

}  // namespace
}  // namespace QXC

namespace QXC {
namespace {

// A task made by a Windows thread on behalf of an application takes the
// thread's settings: its process (so its objects close with the process and
// its faults reach it), its stack-size default and target processor; a task
// made by that task inherits them in turn.
TEST_F(RealTimeFixture, TasksTakeTheOwnerAndDefaultsOfTheCreatingThread) {
  std::unique_ptr<Process> process(new Process());
  const uint64_t thread = uint64_t(PsGetCurrentThreadId());
  _setThreadTaskProcess(thread, process.get());
  ASSERT_EQ(_setTaskStackSize(0x20000), 0);
  std::atomic<RealTimeTask*> child{nullptr};
  RealTimeTask* parent = task(100, [&] {
    child = new RealTimeTask([] {}, 90, 0, nullptr, nullptr);
  });
  EXPECT_EQ(parent->owner, process.get());
  EXPECT_EQ(static_cast<void*>(parent->descriptor.owner), process.get());  // packed: by value
  EXPECT_EQ(parent->defaultStackSize, 0x20000);
  EXPECT_EQ(parent->targetProcessor, int32_t(kDefaultRealTimeCpu));
  parent->trigger();
  ASSERT_TRUE(eventually([&] { return child.load() != nullptr; }));
  ASSERT_TRUE(idle(kCpuA));
  tasks_.emplace_back(child.load());
  EXPECT_EQ(child.load()->owner, process.get());
  EXPECT_EQ(static_cast<void*>(child.load()->descriptor.owner), process.get());  // packed: by value
  EXPECT_EQ(child.load()->defaultStackSize, 0x20000);
  _clearTaskSettings();
  // The tasks go before their process.
  stopTasks();
  whileAdvancing([this] { tasks_.clear(); });
}

}  // namespace
}  // namespace QXC
