// Internal: taking a device model's lock on a per-frame or per-register path.
// Those locks are held for well under a microsecond, but a sender on the wire
// and a CPU's register access meet on them once a frame. A std::mutex that
// finds its lock taken sleeps in the kernel at once, and its owner then has
// to wake it: two system calls and a host context switch for a wait shorter
// than either. Spinning on a try first keeps the wait in user space; a lock
// held longer (its owner preempted by the host) still ends in the ordinary
// blocking wait.
#pragma once

#include <mutex>

namespace machine::detail {

inline void lockBriefly(std::mutex& lock) {
  // Enough for a frame's DMA under the lock (1 to 10 us, by the pause's
  // cost on the host), little enough that a spinner on the owner's own
  // host core gives way soon.
  constexpr int kSpins = 200;
  for (int i = 0; i < kSpins; ++i) {
    if (lock.try_lock()) return;
    __builtin_ia32_pause();
  }
  lock.lock();
}

// A lock_guard that takes its lock through lockBriefly.
class BriefLockGuard {
 public:
  explicit BriefLockGuard(std::mutex& lock) : lock_(lock) { lockBriefly(lock_); }
  ~BriefLockGuard() { lock_.unlock(); }
  BriefLockGuard(const BriefLockGuard&) = delete;
  BriefLockGuard& operator=(const BriefLockGuard&) = delete;

 private:
  std::mutex& lock_;
};

}  // namespace machine::detail
