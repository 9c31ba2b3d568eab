// What the support library asks of the execution context, answered by real
// tasks on dedicated CPUs: a raise inside a task ends that task first, a
// raise at raised interrupt priority stops the system, and a task's short
// sleeps and lock polling wait on the virtual clock while its CPU runs other
// tasks.
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "cpl/raisecontext.h"
#include "cpl/taskwait.h"
#include "klock.h"
#include "krnl0lib/realtime/tests/core/realtime_fixture.h"
#include "nt/seh.h"

#include <cstdio>
#include <limits>

namespace QXC {
namespace {

using TaskContextTest = RealTimeFixture;

TEST_F(TaskContextTest, RaiseInsideATaskKillsTheTaskWithTheRaisedCode) {
  struct Case {
    const char* name;
    bool useError;
    int32_t exitCode;
  };
  const Case cases[] = {
      {"exception class code", false, 0x101A0000},
      {"carried error code", true, int32_t(0xD0230001)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    Journal journal;
    std::atomic<uint32_t> guardResult{0};
    RealTimeTask* t = task(40, [&] {
      journal.add(1);
      NTSTATUS status = SehGuard([&] {
        SourcePosition position("krnl0lib\\kernel", 7);
        if (c.useError) {
          XError error(c.exitCode, "timeout");
          _throwError(position, error);
        }
        XMemoryError error("Could not allocate memory.");
        _throwException(position, error);
      });
      guardResult = uint32_t(status);
      journal.add(2);
    });
    t->trigger();
    ASSERT_TRUE(eventually([&] { return (t->state & TASK_TERMINATED) != 0 && !t->isActive(); }));
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(t->exitCode, uint32_t(c.exitCode));
    EXPECT_EQ(journal.entries(), std::vector<int>{1}) << "the task never comes back from the raise";
    EXPECT_EQ(guardResult.load(), 0u);
    EXPECT_EQ(ReportedErrors::stopCount(), 0);
    // The CPU goes on with its other tasks.
    std::atomic<bool> ran{false};
    task(40, [&] { ran = true; })->trigger();
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
  }
}

TEST_F(TaskContextTest, RaiseOnAWindowsThreadReachesTheGuardAndKillsNoTask) {
  std::atomic<int> runs{0};
  RealTimeTask* bystander = task(30, [&] { runs.fetch_add(1); });
  NTSTATUS status = SehGuard([] {
    SourcePosition position("hw\\cpus", 1);
    XMemoryError error("Could not allocate memory.");
    _throwException(position, error);
  });
  EXPECT_EQ(uint32_t(status), 0x101A0000u);
  EXPECT_EQ(_currentRealTimeTask(), nullptr);
  bystander->trigger();
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  EXPECT_EQ(bystander->state & TASK_TERMINATED, 0u);
}

TEST_F(TaskContextTest, RaiseAtRaisedInterruptPriorityStopsTheSystem) {
  struct Case {
    bool useError;
    uint32_t stopCode;
    ULONG_PTR p1;
  };
  const Case cases[] = {
      {false, 0x101A0000, 0},          // the class code as the stop code
      {true, 0x10080000, 0x10230000},  // the class code, the carried code as first parameter
  };
  for (const Case& c : cases) {
    ReportedErrors::clear();
    machine::writeCr8(2);
    ASSERT_EQ(_readInterruptPriority(), 2u);
    bool guardSawIt = false;
    bool stopped = false;
    try {
      SehGuard(
          [&] {
            SourcePosition position("hw\\ioapic", 9);
            if (c.useError) {
              XError error(0x10230000, "late");
              _throwError(position, error);
            }
            XMemoryError error("Could not allocate memory.");
            _throwException(position, error);
          },
          [&](NTSTATUS) {
            guardSawIt = true;
            return EXCEPTION_EXECUTE_HANDLER;
          });
    } catch (const BugCheckStop& stop) {
      stopped = true;
      EXPECT_EQ(stop.code, c.stopCode);
      EXPECT_EQ(stop.p1, c.p1);
      EXPECT_EQ(stop.p2, 0u);
      EXPECT_EQ(stop.p3, 0u);
      EXPECT_EQ(stop.p4, 0u);
    }
    machine::writeCr8(0);
    EXPECT_TRUE(stopped) << "the raise must stop the system";
    EXPECT_FALSE(guardSawIt) << "no structured exception at raised interrupt priority";
    EXPECT_EQ(ReportedErrors::stopCount(), 1);
    ASSERT_EQ(ReportedErrors::count(), 2);
    EXPECT_EQ(std::string(ReportedErrors::recent(1).message).rfind("Exception occurred: ", 0), 0u);
    char stopText[256];
    std::snprintf(stopText, sizeof(stopText),
                  "_bugCheck; code=0x%08X, p1=0x%08zX, p2=0x00000000, p3=0x00000000, p4=0x00000000", c.stopCode,
                  static_cast<size_t>(c.p1));
    EXPECT_STREQ(ReportedErrors::recent(0).message, stopText);
  }
  EXPECT_EQ(_readInterruptPriority(), 0u);
}

// A sleeping task leaves its CPU to lower ones and wakes when the virtual
// clock has passed its time, not before.
TEST_F(TaskContextTest, SleepStepOfATaskWaitsOnTheClockWhileItsCpuRunsOthers) {
  struct Case {
    const char* name;
    int64_t sleep;   // 100 ns units
    int64_t notYet;  // time after which it still sleeps
    int64_t passes;  // time after which it is awake
  };
  const Case cases[] = {
      {"1 ms", 10000, 9999, 10000},
      {"beyond a task time-out: cut to the longest one", int64_t(5000000000), 100000,
       std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    RealTimeTask* sleeper = task(60, [&] {
      journal.add(1);
      _waitOneStep(c.sleep);
      journal.add(3);
    });
    RealTimeTask* other = task(10, [&] { journal.add(2); });
    const int64_t start = now();
    sleeper->trigger();
    ASSERT_TRUE(eventually([&] { return journal.size() == 1 && (sleeper->state & TASK_WAITING) != 0; }));
    ASSERT_TRUE(armed(kCpuA));
    other->trigger();
    ASSERT_TRUE(eventually([&] { return journal.size() == 2; })) << "the CPU is free while the task sleeps";
    advance(start + c.notYet - now());
    ASSERT_TRUE(idle(kCpuA));
    EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2})) << "awake before its time";
    advance(start + c.passes - now());
    ASSERT_TRUE(eventually([&] { return journal.size() == 3; }));
    EXPECT_EQ(journal.entries(), (std::vector<int>{1, 2, 3}));
  }
}

// A sleep of no time lasts until the next timer check: a task time-out of 0
// would be a wait without limit.
TEST_F(TaskContextTest, SleepStepOfNoTimeEnds) {
  for (int64_t sleep : {int64_t(0), int64_t(-5)}) {
    SCOPED_TRACE(sleep);
    std::atomic<bool> woke{false};
    RealTimeTask* sleeper = task(60, [&] {
      _waitOneStep(sleep);
      woke = true;
    });
    sleeper->trigger();
    for (int step = 0; step < 10 && !woke.load(); ++step) {
      ASSERT_TRUE(eventually([&] { return woke.load() || (sleeper->state & TASK_WAITING) != 0; }));
      advance(1);
    }
    EXPECT_TRUE(eventually([&] { return woke.load(); }));
  }
}

// The exclusive request of a task polls in 1 ms sleeps of the task, so the
// shared holders' CPU work goes on meanwhile.
TEST_F(TaskContextTest, TaskWaitingForAnExclusiveLockSleepsInSteps) {
  _SharedLock counter;
  ASSERT_TRUE(counter.tryLockShared());
  ASSERT_TRUE(counter.tryLockShared());
  std::atomic<bool> acquired{false};
  std::atomic<int> otherRuns{0};
  RealTimeTask* exclusive = task(60, [&] {
    counter.lockExclusive();
    acquired = true;
  });
  RealTimeTask* other = task(10, [&] { otherRuns.fetch_add(1); });
  exclusive->trigger();
  ASSERT_TRUE(eventually([&] {
    return (__atomic_load_n(&counter.value, __ATOMIC_ACQUIRE) & _SharedLock::ExclusiveWaiting) != 0 &&
           (exclusive->state & TASK_WAITING) != 0;
  }));
  other->trigger();
  ASSERT_TRUE(eventually([&] { return otherRuns.load() == 1; })) << "the CPU is free while the task sleeps";
  counter.unlock();
  counter.unlock();
  EXPECT_FALSE(acquired.load()) << "still asleep: no time has passed";
  for (int step = 0; step < 100 && !acquired.load(); ++step) {
    ASSERT_TRUE(eventually([&] { return acquired.load() || (exclusive->state & TASK_WAITING) != 0; }));
    advance(10000);
  }
  ASSERT_TRUE(eventually([&] { return acquired.load(); }));
  EXPECT_EQ(counter.value, -1);
  counter.unlock();
}

}  // namespace
}  // namespace QXC
