#include "devices/interrupt_throttle.h"

#include <cassert>
#include <chrono>
#include <thread>
#include <utility>

namespace devices {

namespace {
constexpr uint64_t kNsPerClockUnit = 1'000'000'000 / machine::Clock::kUnitsPerSecond;
}

InterruptThrottle::InterruptThrottle(machine::Clock& clock, std::function<void()> onDue)
    : clock_(clock), onDue_(std::move(onDue)) {}

InterruptThrottle::~InterruptThrottle() { assert(stopped_ && "the model stops its throttle before it goes"); }

uint64_t InterruptThrottle::dueTime(bool everSent, uint64_t lastSent, uint64_t intervalNs) {
  if (!everSent || intervalNs == 0) return 0;
  // Rounded up: the held message never goes before its interval has run.
  return lastSent + (intervalNs + kNsPerClockUnit - 1) / kNsPerClockUnit;
}

void InterruptThrottle::holdUntilLocked(uint64_t due) {
  if (stopped_) return;
  if (armed_) {
    if (armedFor_ <= due) return;
    // An earlier cause: the timer moves forward, unless it is already firing.
    if (!clock_.cancel(timer_)) return;
  }
  armed_ = true;
  armedFor_ = due;
  timer_ = clock_.addTimer(due, [this] { fire(); });
}

void InterruptThrottle::fire() {
  // Counted before onDue takes the lock, so that stop sees it running once
  // the timer has left the clock's list.
  running_.fetch_add(1);
  onDue_();
  running_.fetch_sub(1);
}

void InterruptThrottle::stop(std::mutex& lock) {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopped_ = true;
      if (armed_ && clock_.cancel(timer_)) armed_ = false;
      if (!armed_ && running_.load() == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace devices
