/*
 * Tests the clock that drives the machine's timers, in virtual and in real mode, and the
 * measurement of the TSC rate. In virtual mode time moves only when a test advances it, and the
 * callbacks run during that advance, each seeing its own deadline as the current time. Holds block
 * an advance, so those tests advance on a second thread and release from the first. In real mode
 * the callbacks run on another thread and share their results under a mutex. The rate measurement
 * takes its two time sources as functions, so a simulated host can stand in for the real one.
 */
#include "machine/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace machine {
namespace {

// Pairs the number given to a timer with the clock's reading inside its callback.
struct Fired {
  int tag;
  uint64_t at;
  bool operator==(const Fired&) const = default;
};

TEST(VirtualClock, TimersFireInDeadlineOrderThenArmingOrder) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  std::vector<Fired> fired;
  auto arm = [&](uint64_t deadline, int tag) {
    return clock.addTimer(deadline, [&, tag] { fired.push_back({tag, clock.now()}); });
  };
  arm(500, 1);
  arm(100, 2);
  arm(500, 3);
  Clock::TimerId cancelled = arm(300, 4);
  arm(300, 5);
  arm(1000, 6);
  EXPECT_TRUE(clock.cancel(cancelled));
  // Cancelling reports whether the timer was still armed, so a second cancel of the same id
  // returns false.
  EXPECT_FALSE(clock.cancel(cancelled));
  EXPECT_EQ(clock.nextDeadline(), 100u);

  clock.advance(99);
  EXPECT_TRUE(fired.empty());
  EXPECT_EQ(clock.now(), 99u);
  // 99 + 401 lands exactly on 500, and timers due at the target time itself still fire.
  clock.advance(401);
  // Timer 4 was cancelled; 1 comes before 3 because it was armed first for the same deadline.
  EXPECT_EQ(fired, (std::vector<Fired>{{2, 100}, {5, 300}, {1, 500}, {3, 500}}));
  EXPECT_EQ(clock.now(), 500u);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  clock.advanceTo(400);  // the past: nothing happens
  EXPECT_EQ(clock.now(), 500u);
  clock.advanceTo(5000);
  EXPECT_EQ(fired.back(), (Fired{6, 1000}));
  EXPECT_EQ(clock.now(), 5000u);
  EXPECT_FALSE(clock.nextDeadline().has_value());
}

// Two overlapping holds: an advance waits until the last one is released.
TEST(VirtualClock, AnAdvanceWaitsUntilTheLastHoldIsReleased) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  clock.hold();
  clock.hold();
  std::atomic<bool> advanced{false};
  // The advance blocks its caller while a hold is taken, so it needs a thread of its own.
  std::thread mover([&] {
    clock.advance(100);
    advanced = true;
  });
  // The pause gives the mover time to get through if the holds failed to stop it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(advanced.load());
  clock.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(advanced.load()) << "one hold is still taken";
  EXPECT_EQ(clock.now(), 0u);
  clock.release();
  mover.join();
  EXPECT_EQ(clock.now(), 100u);
}

// A hold taken while an advance is under way (a processor's start-up set
// off by a timer's work) stops that advance where it is: the rest of its
// timers and its final move wait for the release.
TEST(VirtualClock, AHoldTakenDuringAnAdvanceStopsItThere) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  std::atomic<bool> held{false};
  std::atomic<bool> laterFired{false};
  // The callback takes its hold inside the advance, when the clock stands at 10, before the timer
  // at 20 has had its turn.
  clock.addTimer(10, [&] {
    clock.hold();
    held = true;
  });
  clock.addTimer(20, [&] { laterFired = true; });
  std::thread mover([&] { clock.advanceTo(30); });
  while (!held.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(clock.now(), 10u);
  EXPECT_FALSE(laterFired.load());
  clock.release();
  mover.join();
  EXPECT_TRUE(laterFired.load());
  EXPECT_EQ(clock.now(), 30u);
}

TEST(VirtualClock, CallbacksMayArmTimersThatFallDueInTheSameAdvance) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  std::vector<uint64_t> ticks;
  // The function is a named variable so that it can arm itself again; it must outlive the timers
  // that call it.
  std::function<void()> periodic = [&] {
    ticks.push_back(clock.now());
    // Ends the chain after five ticks, at 1250, although the advance goes on to 2000.
    if (ticks.size() < 5) {
      clock.addTimer(clock.now() + 250, periodic);
    }
  };
  clock.addTimer(250, periodic);
  // A timer armed in the past fires in the next advance, even of 0.
  clock.advance(2000);
  EXPECT_EQ(ticks, (std::vector<uint64_t>{250, 500, 750, 1000, 1250}));
  bool late = false;
  clock.addTimer(10, [&] { late = true; });
  // Arming does not run the callback, even though the clock is already at 2000 and the deadline is
  // 10.
  EXPECT_FALSE(late);
  clock.advance(0);
  EXPECT_TRUE(late);
}

TEST(VirtualClock, TscFollowsTheTimeBase) {
  Clock clock(ClockMode::Virtual, 2'500'000'000);
  EXPECT_EQ(clock.tsc(), 0u);
  clock.advance(Clock::kUnitsPerSecond / 1000);  // 1 ms
  EXPECT_EQ(clock.tsc(), 2'500'000u);
  // At 2.5 GHz a unit of 100 ns holds 250 ticks, so 4 units make 1000, and tick 1001 is reached
  // only in unit 5.
  EXPECT_EQ(clock.timeToTsc(4), 1000u);
  EXPECT_EQ(clock.tscToTime(1000), 4u);
  EXPECT_EQ(clock.tscToTime(1001), 5u) << "rounded up: the TSC reaches it only then";
}

TEST(RealClock, TimersFireOnTheClockThread) {
  Clock clock(ClockMode::Real, 0);
  // The clock was given a frequency of 0, so it has to find a rate for itself.
  EXPECT_GT(clock.tscFrequency(), 0u);
  std::mutex lock;
  std::condition_variable done;
  std::vector<int> order;
  uint64_t start = clock.now();
  // The later timer is armed first, which shows that the deadlines set the order. 20000 units are
  // 2 ms.
  clock.addTimer(start + 20000, [&] {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(2);
    done.notify_all();
  });
  clock.addTimer(start + 10000, [&] {
    std::lock_guard<std::mutex> guard(lock);
    order.push_back(1);
  });
  // This deadline is 1000 seconds away. The timer is cancelled at the end, while the vector its
  // callback captures still exists.
  Clock::TimerId never = clock.addTimer(start + 10'000'000'000ull, [&] { order.push_back(99); });
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_GE(clock.now(), start + 20000);
  EXPECT_TRUE(clock.cancel(never));
}

// A host whose TSC runs at 3 GHz, each reading taking 10 ns, and whose
// scheduler takes the reader off its core for 15 ms once: right after a
// chosen monotonic reading.
struct PreemptedHost {
  enum class Stall { Never, AfterFirstMonotonicReading, AfterReadingThatEndsTheSpan };
  Stall stall;
  int64_t spanNs;
  int64_t nowNs = 1'000'000'000;
  int64_t firstMonotonic = -1;
  bool stalled = false;

  // The stall comes after the value has been taken, so the caller gets a reading that is already
  // 15 ms old.
  int64_t monotonic() {
    const int64_t value = nowNs;
    nowNs += 10;
    if (firstMonotonic < 0) firstMonotonic = value;
    const bool stallHere = (stall == Stall::AfterFirstMonotonicReading && value == firstMonotonic) ||
                           (stall == Stall::AfterReadingThatEndsTheSpan && value - firstMonotonic >= spanNs);
    if (stallHere && !stalled) {
      stalled = true;
      nowNs += 15'000'000;
    }
    return value;
  }
  // Reads the same simulated time as monotonic, at three ticks per nanosecond.
  uint64_t tsc() {
    const uint64_t value = uint64_t(nowNs) * 3;
    nowNs += 10;
    return value;
  }
};

TEST(TscFrequencyMeasurement, APreemptedReaderStillGetsTheHostRate) {
  using Stall = PreemptedHost::Stall;
  for (Stall stall : {Stall::Never, Stall::AfterFirstMonotonicReading, Stall::AfterReadingThatEndsTheSpan}) {
    PreemptedHost host{stall, 20'000'000};
    const uint64_t frequency = measureTscFrequency([&] { return host.monotonic(); }, [&] { return host.tsc(); },
                                                   host.spanNs);
    // Pairing a stale reading with the next TSC value would spoil the rate: 15 ms lost at the
    // start of a 20 ms span gives about 0.75 GHz, at its end about 5.25 GHz. The tolerance is 300
    // kHz.
    EXPECT_NEAR(double(frequency), 3e9, 3e9 * 1e-4) << "stall " << int(stall);
  }
}

}  // namespace
}  // namespace machine
