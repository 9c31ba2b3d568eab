// The Windows-side timer: one-shot and periodic expiries on the machine
// clock, the re-arm before the handler, the handler's execution level, and
// requests from real-time levels carried to a Windows processor.
#include "clocks/clock_fixture.h"
#include "hw/syshandler.h"
#include "machine/cpu.h"
#include "nt/dpc.h"

#include <atomic>
#include <optional>

namespace QXC {
namespace {

// What the handler saw at each expiry.
struct Expiries {
  // Atomic because the handler writes from a deferred call while the test thread reads.
  std::atomic<int> count{0};
  // -1 means no expiry so far, or one that ran without an execution context.
  std::atomic<int> level{-1};
  std::atomic<int> depth{-1};
  std::atomic<int64_t> nextDeadlineAfterNow{-1};  // the re-armed expiry seen from the handler
};

class WindowsTimerTest : public ClockFixture {
 protected:
  void SetUp() override {
    ClockFixture::SetUp();
    bringUpCpus();
  }

  // The delegate keeps raw pointers to the fixture's record and clock, so a timer built on it must
  // not outlive the test.
  _Delegate<void()> recorder() {
    Expiries* e = &expiries_;
    machine::Clock* clock = &machine_->clock();
    return _Delegate<void()>([e, clock] {
      ExecutionContext* context = _currentContext();
      e->level = context != nullptr ? context->level : -1;
      e->depth = context != nullptr ? context->depth : -1;
      std::optional<uint64_t> next = clock->nextDeadline();
      // Stored as a distance from now, so a periodic timer shows its full period here whatever the
      // absolute time is.
      e->nextDeadlineAfterNow = next ? int64_t(*next - clock->now()) : -1;
      // Counted last, so whoever sees the new count also sees the other fields of that expiry.
      ++e->count;
    });
  }

  // Moves time and lets the deferred calls that fell due run.
  void advance(uint64_t units) {
    machine_->clock().advance(units);
    // Waits for the queued deferred calls to finish; without it the counts could be read before
    // the handler ran.
    KeFlushQueuedDpcs();
  }

  Expiries expiries_;
};

TEST_F(WindowsTimerTest, OneShotExpiresOnceAfterItsDelay) {
  Timer timer(recorder());
  EXPECT_EQ(timer.period, 0);
  EXPECT_EQ(timer.periodic, 0);
  // One clock unit is 100 ns. The 9 + 1 steps below pin the expiry to exactly the tenth unit.
  timer.start(10, false);  // 1 us
  EXPECT_EQ(timer.period, 10);
  advance(9);
  EXPECT_EQ(expiries_.count, 0);
  advance(1);
  EXPECT_EQ(expiries_.count, 1);
  EXPECT_EQ(expiries_.nextDeadlineAfterNow, -1) << "a one-shot timer is not re-armed";
  // A full second later, a timer wrongly left periodic would have fired many times over.
  advance(10'000'000);
  EXPECT_EQ(expiries_.count, 1);
}

TEST_F(WindowsTimerTest, PeriodicReArmsBeforeItsHandlerUntilCancelled) {
  Timer timer(recorder());
  timer.start(10'000'000, true);
  for (int second = 1; second <= 3; ++second) {
    advance(10'000'000);
    EXPECT_EQ(expiries_.count, second);
    EXPECT_EQ(expiries_.nextDeadlineAfterNow, 10'000'000) << "armed for the next second before the handler ran";
  }
  timer.cancel();
  // Three more periods pass after the cancel, and the count must stay at 3.
  advance(30'000'000);
  EXPECT_EQ(expiries_.count, 3);
}

TEST_F(WindowsTimerTest, StartWithoutDelayReusesThePreviousPeriod) {
  Timer timer(recorder());
  timer.start(500, false);
  advance(500);
  ASSERT_EQ(expiries_.count, 1);
  // A delay of 0 stands for the stored period of 500, so the expiry is due again at unit 500 and
  // not at once.
  timer.start(0, false);
  EXPECT_EQ(timer.period, 500);
  advance(499);
  EXPECT_EQ(expiries_.count, 1);
  advance(1);
  EXPECT_EQ(expiries_.count, 2);
}

TEST_F(WindowsTimerTest, HandlerRunsAtDispatchLevelOverTheProcessorsDescriptor) {
  Timer timer(recorder());
  timer.start(100, false);
  advance(100);
  ASSERT_EQ(expiries_.count, 1);
  EXPECT_EQ(expiries_.level, kLevelDispatch);
  EXPECT_EQ(expiries_.depth, 1) << "pushed over the processor's root descriptor";
  // The caller's processor never saw the handler's level.
  EXPECT_EQ(_executionLevel(), kLevelWindows);
}

TEST_F(WindowsTimerTest, RequestsFromRealTimeLevelsRunOnAWindowsProcessor) {
  struct Case {
    const char* what;
    bool dedicated;
    int32_t expectedWindowsCpu;
  } cases[] = {
      {"from a dedicated processor", true, int32_t(windowsCpus_) - 1},
      {"at a real-time level on Windows processor 0", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // -2 remains if the probe never ran; -1 means it ran on a thread without a simulated
    // processor.
    std::atomic<int32_t> ranOn{-2};
    std::atomic<int> level{-1};
    auto probe = [&ranOn, &level] {
      machine::Cpu* cpu = machine::currentCpu();
      ranOn = cpu != nullptr ? cpu->windowsIndex() : -1;
      level = _executionLevel();
    };
    auto post = [&] { Timer::_postToWindowsCpu(_LambdaClosure<decltype(probe), decltype(&decltype(probe)::operator())>(probe), true); };
    if (c.dedicated) {
      onDedicated(kLevelTask, nullptr, post);
    } else {
      // Attaches the test thread to processor 0 explicitly, so that the expected index does not
      // depend on where it was before.
      machine::detachCurrentThread();
      machine::attachCurrentThread(0);
      // Raises the level for this block only; it is popped before the checks below.
      _ContextPush realTime(kLevelAboveDispatch);
      post();
    }
    EXPECT_EQ(ranOn, c.expectedWindowsCpu);
    EXPECT_EQ(level, kLevelDispatch);
  }
}

TEST_F(WindowsTimerTest, TimerDrivenFromADedicatedProcessor) {
  Timer* timer = nullptr;
  onDedicated(kLevelTask, nullptr, [&] { timer = new Timer(recorder()); });
  ASSERT_NE(timer, nullptr);
  EXPECT_NE(timer->timer, nullptr) << "constructed only once Windows made the timer";

  // Started from a dedicated processor, the request is carried to Windows, and the flush lets it
  // complete before the timer's fields and the clock are relied on.
  onDedicated(kLevelTask, nullptr, [&] { timer->start(1000, true); });
  KeFlushQueuedDpcs();
  EXPECT_EQ(timer->period, 1000);
  EXPECT_EQ(timer->periodic, 1);
  advance(1000);
  EXPECT_EQ(expiries_.count, 1);

  // Destruction cancels first and returns once the Windows timer is gone:
  // nothing is armed afterwards and nothing fires.
  onDedicated(kLevelTask, nullptr, [&] { delete timer; });
  KeFlushQueuedDpcs();
  EXPECT_FALSE(machine_->clock().nextDeadline().has_value());
  // Ten periods of the deleted timer; a late expiry would also write through the recorder's
  // pointers.
  advance(10'000);
  EXPECT_EQ(expiries_.count, 1);
}

}  // namespace
}  // namespace QXC
