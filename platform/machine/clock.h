// The machine's time base. Every time source of the simulated PC (TSC, local
// APIC timers, later HPET and PM timer) and every wait and timer of the
// Windows stand-in follow it.
//
// Real mode: time is the host's monotonic clock and the TSC the host's rdtsc;
// timers fire on a host thread of the clock.
// Virtual mode: time stands still until a test calls advance(); every timer
// that falls due fires in the advancing thread, in deadline order, ties in
// arming order, with now() equal to its deadline while it runs. While a hold
// is taken (a simulated processor runs its start-up) advances wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace machine {

enum class ClockMode { Real, Virtual };

// The TSC rate in ticks per second, measured against a monotonic clock (in
// nanoseconds) over at least spanNs.
uint64_t measureTscFrequency(const std::function<int64_t()>& monotonicNs, const std::function<uint64_t()>& readTsc,
                             int64_t spanNs);

class Clock {
 public:
  using TimerId = uint64_t;
  using Callback = std::function<void()>;
  static constexpr uint64_t kUnitsPerSecond = 10'000'000;  // 100 ns units

  // tscFrequency is used in virtual mode; real mode measures the host's.
  Clock(ClockMode mode, uint64_t tscFrequency);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  ClockMode mode() const { return mode_; }
  // Time since the machine was created, in 100 ns units.
  uint64_t now() const;
  uint64_t tsc() const;
  uint64_t tscFrequency() const { return tscFrequency_; }
  uint64_t timeToTsc(uint64_t time) const;
  // The first time at which the TSC reaches tsc (rounded up).
  uint64_t tscToTime(uint64_t tsc) const;

  // Virtual mode only (real mode aborts): moves time forward by ticks / to
  // time, firing what falls due. advanceTo a time in the past does nothing.
  void advance(uint64_t ticks);
  void advanceTo(uint64_t time);

  // Virtual mode: time holds while any hold is taken. A processor's start-up
  // takes one: the host may starve its thread for long, and a test moving
  // time on its own would otherwise run the boot's time limit out meanwhile.
  // Real mode: time cannot stand still, so a delay that ends while a hold is
  // taken is drawn out until it is released (waitOutHolds): to the thread that
  // waits for the start-up it then took no time, as on hardware, however long
  // the host kept the processor's thread from running.
  // release() is a plain atomic store, safe in a signal handler. An advance
  // or a delay that waited kHoldLimit of host time goes on regardless (a hang
  // guard).
  void hold();
  void release();
  // Real mode: returns once no hold is taken (or after kHoldLimit); virtual
  // mode returns at once, its advances already wait.
  void waitOutHolds();
  static constexpr std::chrono::seconds kHoldLimit{20};

  // Runs callback once when now() reaches deadline (at once, in the next
  // advance or on the timer thread, when the deadline has passed). The
  // callback may add and cancel timers, but not advance the clock.
  TimerId addTimer(uint64_t deadline, Callback callback);
  // True when the timer was still pending; it then never fires.
  bool cancel(TimerId id);
  size_t pendingTimers() const;
  std::optional<uint64_t> nextDeadline() const;

  // Real mode: host CLOCK_MONOTONIC nanoseconds of a clock time, for host
  // timers (timer_settime) that stand in for machine timers.
  int64_t hostNanoseconds(uint64_t time) const;

 private:
  struct Key {
    uint64_t deadline;
    TimerId id;
    bool operator<(const Key& other) const {
      return deadline != other.deadline ? deadline < other.deadline : id < other.id;
    }
  };
  void timerThread();
  enum class Pop { Due, Done, Held };
  // The next timer due by limit (time moves to its deadline), or the end of
  // the advance at limit; Held while a hold is taken and honoured.
  Pop popDue(uint64_t limit, bool honourHolds, Callback& callback);
  // False when a hold outlasted kHoldLimit.
  bool waitWhileHeld();

  const ClockMode mode_;
  uint64_t tscFrequency_;
  int64_t hostStartNs_ = 0;      // real mode: CLOCK_MONOTONIC at creation
  uint64_t hostStartTsc_ = 0;    // real mode: rdtsc at creation
  std::atomic<uint64_t> virtualNow_{0};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::map<Key, Callback> timers_;
  std::map<TimerId, uint64_t> deadlines_;
  TimerId nextId_ = 1;
  std::mutex advanceLock_;  // one advance at a time
  std::atomic<uint32_t> holds_{0};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace machine
