// The interrupt throttle of an Ethernet controller's vector (the 10 GbE
// controllers' EITR, the 40 GbE and E810 ITR registers): a vector sends at
// most one message per interval, and a cause raised before the interval has
// run waits for it. This keeps the timer that sends the held message then;
// the family's model keeps the intervals and the times its vectors last sent.
//
// The models call the Locked members under their own lock; the timer runs
// onDue on the clock's thread (or the advancing one in virtual time) without
// it, and onDue takes the lock itself.
#pragma once

#include "machine/clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace devices {

class InterruptThrottle {
 public:
  InterruptThrottle(machine::Clock& clock, std::function<void()> onDue);
  ~InterruptThrottle();
  InterruptThrottle(const InterruptThrottle&) = delete;
  InterruptThrottle& operator=(const InterruptThrottle&) = delete;

  // The clock time (100 ns units) at which a vector that last sent at
  // lastSent may send again, for an interval in nanoseconds; 0 when it
  // never sent or the interval is 0 (no throttle).
  static uint64_t dueTime(bool everSent, uint64_t lastSent, uint64_t intervalNs);

  // A cause waits until due: the timer runs onDue then, or earlier when it
  // was armed for an earlier cause (onDue looks again and holds what is still
  // early). Nothing is armed once stop has begun.
  void holdUntilLocked(uint64_t due);
  // onDue calls it first, under the lock: the timer is no longer armed.
  void timerRanLocked() { armed_ = false; }

  // No onDue runs after it returns. lock is the model's lock, not held by the
  // caller.
  void stop(std::mutex& lock);

 private:
  void fire();

  machine::Clock& clock_;
  std::function<void()> onDue_;
  bool armed_ = false;
  bool stopped_ = false;
  uint64_t armedFor_ = 0;
  machine::Clock::TimerId timer_ = 0;
  std::atomic<int> running_{0};
};

}  // namespace devices
