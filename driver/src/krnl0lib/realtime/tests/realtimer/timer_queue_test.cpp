// The timer queue of a dedicated CPU on the virtual clock: order of expiry
// (due time, then insertion), removal, re-insertion from inside an expiry,
// the 1-s reach of one programming, the latency margin, programming through
// the timer's own CPU, and task sleeps across two CPUs.
#include "../core/realtime_fixture.h"

#include "krnl0lib/realtime/realtimer.h"

namespace QXC {
namespace {

// An entry that notes each expiry and, with a period, queues itself again
// one period after its previous due time.
class NotingTimer : public TaskTimer {
 public:
  NotingTimer(Task* owner, Journal* journal, int id, int64_t period = 0)
      : TaskTimer(owner), journal(journal), id(id), period(period) {}
  void expire(int64_t now) override {
    lastNow = now;
    calls = calls + 1;
    journal->add(id);
    if (period != 0 && calls < limit) {
      dueTime += period;
      queue->insert(this);
    }
  }
  Journal* journal;
  int id;
  int64_t period;
  int limit = 1000;
  volatile int64_t lastNow = 0;
  volatile int calls = 0;
};

class TimerQueueTest : public RealTimeFixture {
 protected:
  void SetUp() override {
    RealTimeFixture::SetUp();
    // Due times are positive master times.
    advance(1000000);
    owner_ = task(10, [] {});
    ownerB_ = task(10, [] {}, kCpuB);
  }

  LocalRealTimer& queue(int cpu = kCpuA) { return dispatcher(cpu)->timers; }

  uint64_t programmings(int cpu = kCpuA) { return __atomic_load_n(&queue(cpu).programmings, __ATOMIC_ACQUIRE); }
  uint64_t interrupts(int cpu = kCpuA) { return __atomic_load_n(&queue(cpu).interrupts, __ATOMIC_ACQUIRE); }

  // Inserts from this Windows thread; when the entry becomes the front, waits
  // until the timer's CPU has taken the interrupt that programs for it (no
  // time passes before).
  void insertAt(NotingTimer& entry, int64_t due, int cpu = kCpuA) {
    const uint64_t before = interrupts(cpu);
    entry.dueTime = due;
    queue(cpu).insert(&entry);
    if (__atomic_load_n(&queue(cpu).first, __ATOMIC_ACQUIRE) == &entry) {
      ASSERT_TRUE(eventually([&] { return interrupts(cpu) > before; }));
    }
  }

  // Advances the clock and waits for the interrupt that this step is due to
  // raise (when the queue was programmed within it).
  void step(int64_t units, int cpu = kCpuA) {
    const int64_t target = now() + units;
    const int64_t programmed = __atomic_load_n(&queue(cpu).programmedTime, __ATOMIC_ACQUIRE);
    const bool fires = __atomic_load_n(&queue(cpu).first, __ATOMIC_ACQUIRE) != nullptr && programmed > now() &&
                       programmed <= target;
    const uint64_t before = interrupts(cpu);
    advance(units);
    if (fires) {
      ASSERT_TRUE(eventually([&] { return interrupts(cpu) > before; }));
    }
  }

  RealTimeTask* owner_ = nullptr;
  RealTimeTask* ownerB_ = nullptr;
};

TEST_F(TimerQueueTest, EntriesExpireByDueTimeAndEqualTimesInInsertionOrder) {
  struct Case {
    const char* name;
    std::vector<int64_t> offsets;  // due times after now, inserted in this order (ids 1, 2, ...)
    std::vector<int> order;        // expected order of expiry
  };
  const Case cases[] = {
      {"ascending", {100, 200, 300}, {1, 2, 3}},
      {"descending", {300, 200, 100}, {3, 2, 1}},
      {"equal", {500, 500, 500}, {1, 2, 3}},
      {"equal among others", {300, 100, 300, 200, 100}, {2, 5, 4, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    std::vector<std::unique_ptr<NotingTimer>> entries;
    const int64_t base = now();
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      entries.emplace_back(new NotingTimer(owner_, &journal, int(i + 1)));
      insertAt(*entries.back(), base + c.offsets[i]);
    }
    EXPECT_EQ(queue().size(), int32_t(c.offsets.size()));
    step(1000);
    ASSERT_TRUE(eventually([&] { return journal.size() == int(c.offsets.size()); }));
    EXPECT_EQ(journal.entries(), c.order);
    EXPECT_EQ(queue().size(), 0);
  }
}

TEST_F(TimerQueueTest, AnEntryInsertedLaterWithAnEqualTimeExpiresAfterTheEarlierOnes) {
  Journal journal;
  NotingTimer a(owner_, &journal, 1), b(owner_, &journal, 2), c(owner_, &journal, 3), early(owner_, &journal, 4);
  const int64_t due = now() + 5000;
  insertAt(a, due);
  insertAt(b, due);
  insertAt(early, due - 1);
  insertAt(c, due);
  step(4999);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  step(1);
  ASSERT_TRUE(eventually([&] { return journal.size() == 4; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{4, 1, 2, 3}));
}

TEST_F(TimerQueueTest, RemovedEntriesNeverExpireAndRemovingTwiceFindsNothing) {
  Journal journal;
  NotingTimer first(owner_, &journal, 1), second(owner_, &journal, 2), third(owner_, &journal, 3);
  const int64_t base = now();
  insertAt(first, base + 100);
  insertAt(second, base + 200);
  insertAt(third, base + 300);
  EXPECT_TRUE(queue().remove(&first)) << "the front";
  EXPECT_TRUE(queue().remove(&third)) << "the back";
  EXPECT_FALSE(queue().remove(&third));
  EXPECT_EQ(queue().size(), 1);
  EXPECT_EQ(queue().frontDue(), base + 200);
  step(1000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  step(1000);
  EXPECT_EQ(journal.entries(), (std::vector<int>{2}));
  EXPECT_EQ(first.inQueue + third.inQueue, 0);
}

TEST_F(TimerQueueTest, PeriodicEntryQueuesItselfAgainAndCatchesUpWithinOneInterrupt) {
  Journal journal;
  NotingTimer periodic(owner_, &journal, 7, 1000);
  insertAt(periodic, now() + 1000);
  for (int round = 1; round <= 3; ++round) {
    step(1000);
    ASSERT_TRUE(eventually([&] { return periodic.calls == round; }));
    EXPECT_EQ(periodic.lastNow, periodic.dueTime - 1000) << "expired at its due time";
  }
  queue().remove(&periodic);
  // Queued 3.5 periods late on its own CPU: the next interrupt comes one
  // unit later, and the entry that queues itself again at or before that
  // time expires again in the same interrupt.
  const int64_t base = now();
  std::atomic<bool> queued{false};
  RealTimeTask* inserter = task(200, [&] {
    periodic.dueTime = base - 3500;
    queue().insert(&periodic);
    queued = true;
  });
  inserter->trigger();
  ASSERT_TRUE(eventually([&] { return queued.load(); }));
  ASSERT_TRUE(idle(kCpuA));
  const uint64_t before = interrupts();
  step(1);
  ASSERT_TRUE(eventually([&] { return periodic.calls == 7; }));
  EXPECT_EQ(interrupts(), before + 1);
  EXPECT_EQ(periodic.lastNow, base + 1);
  EXPECT_TRUE(periodic.inQueue) << "queued for its next period";
  EXPECT_EQ(queue().frontDue(), base + 500);
}

TEST_F(TimerQueueTest, ProgrammingReachesOneSecondAtMostAndThePastOneUnitBeyondTheLatency) {
  struct Case {
    const char* name;
    int32_t latency;
    int64_t offset;        // due time after now
    int64_t programmedIn;  // programmedTime after now
  };
  const Case cases[] = {
      {"near", 0, 2500, 2500},
      {"five seconds", 0, 50000000, 10000000},
      {"past", 0, -300, 1},
      {"due now", 0, 0, 1},
      {"past with latency", 40, -300, 41},
      {"near with latency", 40, 2500, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    queue().latency = c.latency;
    NotingTimer entry(owner_, &journal, 1);
    const int64_t base = now();
    std::atomic<int64_t> programmed{-1};
    // On the timer's own CPU the insert programs at once, without an
    // interrupt in between.
    RealTimeTask* inserter = task(200, [&] {
      entry.dueTime = base + c.offset;
      queue().insert(&entry);
      programmed = queue().programmedTime;
      queue().remove(&entry);
    });
    inserter->trigger();
    ASSERT_TRUE(eventually([&] { return programmed >= 0; }));
    EXPECT_EQ(programmed - base, c.programmedIn);
    ASSERT_TRUE(idle(kCpuA));
    queue().latency = 0;
  }
}

TEST_F(TimerQueueTest, EntryFiveSecondsAheadIsReachedByFiveOneSecondProgrammings) {
  Journal journal;
  NotingTimer entry(owner_, &journal, 1);
  insertAt(entry, now() + 50000000);
  const uint64_t before = interrupts();
  for (int second = 1; second <= 4; ++second) {
    step(10000000);
    EXPECT_EQ(interrupts(), before + uint64_t(second));
    EXPECT_EQ(journal.size(), 0) << "nothing due after " << second << " s";
  }
  step(10000000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(interrupts(), before + 5);
}

TEST_F(TimerQueueTest, FrontMovedLaterHandsTheProgrammingToItsFollower) {
  Journal journal;
  NotingTimer front(owner_, &journal, 1), follower(owner_, &journal, 2);
  const int64_t base = now();
  insertAt(front, base + 1000);
  insertAt(follower, base + 2000);
  EXPECT_EQ(queue().programmedTime, base + 1000);
  // Not a new front: the programming stays until it fires, finds nothing
  // due and programs for the follower.
  front.dueTime = base + 3000;
  queue().insert(&front);
  EXPECT_EQ(queue().frontDue(), base + 2000);
  EXPECT_EQ(queue().programmedTime, base + 1000);
  step(1000);
  EXPECT_EQ(journal.size(), 0);
  EXPECT_EQ(queue().programmedTime, base + 2000);
  step(1000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  step(1000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 2; }));
  EXPECT_EQ(journal.entries(), (std::vector<int>{2, 1}));
}

TEST_F(TimerQueueTest, InsertFromAnotherCpuProgramsOnTheTimersCpu) {
  // A task on CPU B queues an entry on CPU A's timer: A's one-shot timer is
  // armed, B's stays as it was.
  Journal journal;
  NotingTimer entry(owner_, &journal, 1);
  const uint64_t armedB = machine_->cpu(kCpuB).apic().timerDeadline();
  const uint64_t before = interrupts(kCpuA);
  const int64_t due = now() + 4000;
  RealTimeTask* inserter = task(50, [&] {
    entry.dueTime = due;
    queue(kCpuA).insert(&entry);
  }, kCpuB);
  inserter->trigger();
  ASSERT_TRUE(eventually([&] { return interrupts(kCpuA) > before; }));
  EXPECT_EQ(machine_->cpu(kCpuB).apic().timerDeadline(), armedB);
  EXPECT_NE(machine_->cpu(kCpuA).apic().timerDeadline(), 0u);
  EXPECT_EQ(queue(kCpuA).programmedTime, due);
  step(4000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
}

// The clock moves on while the timer's CPU programs for a new front (here
// by the skew, in the middle of the programming's read of the master time):
// the shot may come early, never late, or an expiry exactly at its due time
// would wait for a later tick of the clock.
TEST_F(TimerQueueTest, ClockMovingOnDuringAProgrammingNeverMakesTheShotLate) {
  static std::atomic<int64_t> skew{0};
  LocalTaskTimers::_clock = [] {
    const int64_t read = int64_t(machine::current()->clock().now());
    if (const int64_t by = skew.exchange(0)) machine::current()->clock().advance(uint64_t(by));
    return read;
  };
  Journal journal;
  NotingTimer entry(owner_, &journal, 1);
  const int64_t due = now() + 10000;
  std::atomic<bool> inserted{false};
  RealTimeTask* inserter = task(50, [&] {
    entry.dueTime = due;
    skew = 4000;
    queue().insert(&entry);
    inserted = true;
  });
  inserter->trigger();
  ASSERT_TRUE(eventually([&] { return inserted.load(); }));
  ASSERT_TRUE(idle(kCpuA));
  ASSERT_EQ(skew, 0) << "the programming read the master time";
  ASSERT_EQ(now(), due - 6000) << "the clock moved on during the programming";
  EXPECT_EQ(machine_->cpu(kCpuA).apic().timerDeadline(), uint64_t(due));
  step(6000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  EXPECT_EQ(entry.lastNow, due);
}

TEST_F(TimerQueueTest, SleepingTasksOnTwoCpusWakeInDeadlineOrder) {
  Journal journal;
  struct Sleeper {
    int cpu;
    int32_t sleep;
  };
  const Sleeper sleepers[] = {{kCpuA, 3000}, {kCpuA, 1000}, {kCpuB, 2000}, {kCpuB, 4000}, {kCpuA, 2500}};
  for (const Sleeper& s : sleepers) {
    RealTimeTask* t = task(100, [&journal, s] {
      Task::current()->waitForWakeup(s.sleep);
      journal.add(s.sleep);
    }, s.cpu);
    t->trigger();
  }
  // Every sleeper is queued before time moves.
  ASSERT_TRUE(eventually([&] { return queue(kCpuA).size() == 3 && queue(kCpuB).size() == 2; }));
  for (int i = 0; i < 50; ++i) {
    const int expected = [&] {
      int n = 0;
      for (const Sleeper& s : sleepers) n += s.sleep <= (i + 1) * 100 ? 1 : 0;
      return n;
    }();
    advance(100);
    ASSERT_TRUE(eventually([&] { return journal.size() == expected; }));
    ASSERT_TRUE(idle(kCpuA));
    ASSERT_TRUE(idle(kCpuB));
  }
  EXPECT_EQ(journal.entries(), (std::vector<int>{1000, 2000, 2500, 3000, 4000}));
}

TEST_F(TimerQueueTest, EveryShotPostsItsLatenessButAnEarlyCallFromAnotherCpuDoesNot) {
  ParcelRecord records[16] = {};
  ParcelRing ring{0, 0, records, 4};
  Journal journal;
  NotingTimer entry(owner_, &journal, 1);
  const int64_t due = now() + 3000;
  _parcelRing = &ring;
  // The insert from here reaches CPU A as an early interrupt of the
  // timer's vector: it programs, and measures nothing.
  insertAt(entry, due);
  EXPECT_EQ(ring.writeCounter, 0u);
  step(3000);
  ASSERT_TRUE(eventually([&] { return journal.size() == 1; }));
  _parcelRing = nullptr;
  ASSERT_EQ(ring.writeCounter, 1u);
  EXPECT_EQ(records[0].head, 2u | uint32_t(kCpuA) << 16) << "type 2, parcel id 0, the CPU as its code";
  EXPECT_EQ(records[0].value, 0u) << "the shot ran at its time";
  EXPECT_EQ(records[0].timestamp, uint64_t(due));
}

TEST_F(TimerQueueTest, CalibrationTicksEveryHalfMillisecondAndKeepsALatencyOfZeroWhenNeverLate) {
  LocalRealTimer& timer = queue();
  timer.latency = 7;
  timer.calibrate(true);
  ASSERT_NE(timer.calibrationTask, nullptr);
  EXPECT_EQ(timer.calibrating, 1);
  EXPECT_EQ(timer.minLateness, kMaxTimerLatency);
  for (int tick = 1; tick <= 4; ++tick) {
    step(5000);
    ASSERT_TRUE(eventually([&] { return timer.calibrationTicks == tick; }));
    ASSERT_TRUE(idle(kCpuA));
  }
  int32_t latency = -1;
  // Ending waits for the task to leave its CPU on the virtual clock.
  whileAdvancing([&] { latency = timer.calibrate(false); });
  EXPECT_EQ(latency, 0);
  EXPECT_EQ(timer.latency, 0);
  EXPECT_EQ(timer.calibrating, 0);
  EXPECT_EQ(timer.calibrationTask, nullptr);
}

}  // namespace
}  // namespace QXC
