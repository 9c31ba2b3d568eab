#include "machine/clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <time.h>
#include <x86intrin.h>

namespace machine {

namespace {

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The host TSC rate, measured once per process against the monotonic clock.
uint64_t hostTscFrequency() {
  static const uint64_t frequency = measureTscFrequency(monotonicNs, [] { return uint64_t(__rdtsc()); }, 20'000'000);
  return frequency;
}

// A thread that keeps reading a virtual time that stands still waits for
// another thread to move it (a simulated processor's busy wait). After a run
// of such reads it gives its core up: when both share a core, the advancing
// thread would otherwise get it back only at the host scheduler's next tick,
// one tick for every delay of the wait.
constexpr uint32_t kStillReadsBeforeYield = 64;

void yieldWhileStill(uint64_t now) {
  thread_local uint64_t last = ~uint64_t(0);
  thread_local uint32_t stillReads = 0;
  if (now != last) {
    last = now;
    stillReads = 0;
  } else if (++stillReads >= kStillReadsBeforeYield) {
    stillReads = 0;
    sched_yield();
  }
}

uint64_t mulDiv(uint64_t a, uint64_t b, uint64_t c) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

uint64_t mulDivUp(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>((product + c - 1) / c);
}

}  // namespace

uint64_t measureTscFrequency(const std::function<int64_t()>& monotonicNs, const std::function<uint64_t()>& readTsc,
                             int64_t spanNs) {
  // Each end of the span is a monotonic reading between two TSC readings;
  // of a few such brackets the narrowest counts, so that a reader taken off
  // its core between two of its readings does not skew the rate (a loaded
  // host would otherwise give the machine a clock running fast or slow).
  struct Mark {
    int64_t ns;
    uint64_t tsc;
  };
  auto mark = [&] {
    Mark best{0, 0};
    uint64_t narrowest = ~0ull;
    for (int i = 0; i < 8; ++i) {
      const uint64_t before = readTsc();
      const int64_t ns = monotonicNs();
      const uint64_t after = readTsc();
      if (after - before < narrowest) {
        narrowest = after - before;
        best = {ns, before + (after - before) / 2};
      }
    }
    return best;
  };
  const Mark start = mark();
  while (monotonicNs() - start.ns < spanNs) {
  }
  const Mark end = mark();
  return static_cast<uint64_t>(static_cast<unsigned __int128>(end.tsc - start.tsc) * 1'000'000'000 /
                               static_cast<uint64_t>(end.ns - start.ns));
}

Clock::Clock(ClockMode mode, uint64_t tscFrequency) : mode_(mode), tscFrequency_(tscFrequency) {
  if (mode_ == ClockMode::Real) {
    tscFrequency_ = hostTscFrequency();
    hostStartNs_ = monotonicNs();
    hostStartTsc_ = __rdtsc();
    thread_ = std::thread([this] { timerThread(); });
  }
}

Clock::~Clock() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

uint64_t Clock::now() const {
  if (mode_ == ClockMode::Virtual) {
    const uint64_t now = virtualNow_.load(std::memory_order_acquire);
    yieldWhileStill(now);
    return now;
  }
  return static_cast<uint64_t>(monotonicNs() - hostStartNs_) / 100;
}

uint64_t Clock::tsc() const {
  if (mode_ == ClockMode::Real) {
    return __rdtsc();
  }
  return timeToTsc(now());
}

uint64_t Clock::timeToTsc(uint64_t time) const {
  uint64_t ticks = mulDiv(time, tscFrequency_, kUnitsPerSecond);
  return mode_ == ClockMode::Real ? hostStartTsc_ + ticks : ticks;
}

uint64_t Clock::tscToTime(uint64_t tsc) const {
  if (mode_ == ClockMode::Real) {
    tsc = tsc > hostStartTsc_ ? tsc - hostStartTsc_ : 0;
  }
  return mulDivUp(tsc, kUnitsPerSecond, tscFrequency_);
}

int64_t Clock::hostNanoseconds(uint64_t time) const {
  return hostStartNs_ + static_cast<int64_t>(time) * 100;
}

void Clock::advance(uint64_t ticks) { advanceTo(now() + ticks); }

Clock::Pop Clock::popDue(uint64_t limit, bool honourHolds, Callback& callback) {
  std::lock_guard<std::mutex> guard(lock_);
  // Under the lock that hold() takes: once a hold is taken, time moves no
  // further, not even by the rest of an advance already under way.
  if (honourHolds && holds_.load(std::memory_order_acquire) != 0) return Pop::Held;
  if (timers_.empty() || timers_.begin()->first.deadline > limit) {
    // The advance ends under the same lock that adds timers: a timer added
    // up to here is still popped, one added later finds the clock at limit
    // already (its owner sees that it has passed).
    if (limit > virtualNow_.load()) {
      virtualNow_.store(limit, std::memory_order_release);
    }
    return Pop::Done;
  }
  auto it = timers_.begin();
  const uint64_t deadline = it->first.deadline;
  callback = std::move(it->second);
  deadlines_.erase(it->first.id);
  timers_.erase(it);
  if (deadline > virtualNow_.load()) {
    virtualNow_.store(deadline, std::memory_order_release);
  }
  return Pop::Due;
}

void Clock::advanceTo(uint64_t time) {
  if (mode_ != ClockMode::Virtual) {
    std::fprintf(stderr, "machine: Clock::advance needs virtual mode\n");
    std::abort();
  }
  std::lock_guard<std::mutex> serial(advanceLock_);
  bool honourHolds = true;
  Callback callback;
  while (true) {
    // A hold that outlasted its limit is not waited for again in this advance.
    if (honourHolds && !waitWhileHeld()) honourHolds = false;
    const Pop pop = popDue(time, honourHolds, callback);
    if (pop == Pop::Done) return;
    if (pop == Pop::Held) continue;
    callback();
    callback = nullptr;
  }
}

void Clock::hold() {
  std::lock_guard<std::mutex> guard(lock_);
  holds_.fetch_add(1, std::memory_order_acq_rel);
}

void Clock::release() { holds_.fetch_sub(1, std::memory_order_acq_rel); }

void Clock::waitOutHolds() {
  if (mode_ == ClockMode::Real) (void)waitWhileHeld();
}

bool Clock::waitWhileHeld() {
  const int64_t limitNs = std::chrono::nanoseconds(kHoldLimit).count();
  const int64_t since = monotonicNs();
  while (holds_.load(std::memory_order_acquire) != 0) {
    if (monotonicNs() - since > limitNs) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        std::fprintf(stderr, "machine: a clock hold outlasted %lld s of host time; time moves on\n",
                     static_cast<long long>(kHoldLimit.count()));
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

Clock::TimerId Clock::addTimer(uint64_t deadline, Callback callback) {
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextId_++;
    timers_.emplace(Key{deadline, id}, std::move(callback));
    deadlines_.emplace(id, deadline);
  }
  changed_.notify_all();
  return id;
}

bool Clock::cancel(TimerId id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) {
    return false;
  }
  timers_.erase(Key{it->second, id});
  deadlines_.erase(it);
  return true;
}

size_t Clock::pendingTimers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return timers_.size();
}

std::optional<uint64_t> Clock::nextDeadline() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (timers_.empty()) {
    return std::nullopt;
  }
  return timers_.begin()->first.deadline;
}

void Clock::timerThread() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (timers_.empty()) {
      changed_.wait(guard);
      continue;
    }
    uint64_t deadline = timers_.begin()->first.deadline;
    if (deadline > now()) {
      auto when = std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(hostNanoseconds(deadline)));
      changed_.wait_until(guard, when);
      continue;
    }
    auto it = timers_.begin();
    Callback callback = std::move(it->second);
    deadlines_.erase(it->first.id);
    timers_.erase(it);
    guard.unlock();
    callback();
    guard.lock();
  }
}

}  // namespace machine

