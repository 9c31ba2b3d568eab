/*
 * Keeps the shift that ZwSetSystemTime puts on the system clock, and the thread priorities, for
 * the running instance. Both live in one state under a mutex, which is reset when another instance
 * is found running. The shift is also published in two atomics, from which systemTimeShift reads
 * it without the lock.
 */
#include "nt/systime.h"

#include "nt/callback.h"
#include "nt/machine_link.h"
#include "nt/process.h"
#include "nt/status.h"
#include "nt/system.h"

#include <atomic>
#include <map>
#include <mutex>

namespace nt {
namespace {

constexpr KPRIORITY kDefaultPriority = 8;

struct TimeState {
  uint64_t generation = 0;
  Windows* windows = nullptr;
  int64_t shift = 0;
  uint64_t sets = 0;
  std::map<const ETHREAD*, KPRIORITY> priorities;
};

std::mutex stateLock;
TimeState state;
// The shift is read by every reader of the system time, from any context
// (interrupt handlers too): lock-free, tagged with the instance it belongs to.
std::atomic<int64_t> shiftValue{0};
std::atomic<uint64_t> shiftGeneration{0};

// The state of the running instance: a new instance starts on its boot time.
TimeState& current() {
  // The caller must hold stateLock. On a change of instance the shift, the set count and the
  // priorities all start afresh.
  Windows* w = Windows::current();
  uint64_t generation = w != nullptr ? w->generation() : 0;
  if (state.windows != w || state.generation != generation) {
    state = TimeState{};
    state.windows = w;
    state.generation = generation;
  }
  return state;
}

}  // namespace

int64_t systemTimeShift() {
  Windows* w = Windows::current();
  // A shift tagged with another instance's generation counts as 0.
  if (w == nullptr || shiftGeneration.load(std::memory_order_acquire) != w->generation()) return 0;
  return shiftValue.load(std::memory_order_acquire);
}

uint64_t systemTimeSets() {
  std::lock_guard guard(stateLock);
  return current().sets;
}

}  // namespace nt

NTSTATUS ZwSetSystemTime(LARGE_INTEGER* systemTime, LARGE_INTEGER* previousTime) {
  if (systemTime == nullptr || systemTime->QuadPart < 0) return STATUS_INVALID_PARAMETER;
  const int64_t now = nt::systemTime();
  {
    std::lock_guard guard(nt::stateLock);
    nt::TimeState& s = nt::current();
    // Takes the old shift out to get boot plus machine time. If now is 1200 with a shift of 200,
    // this is 1000; setting 5000 then stores a shift of 4000 and reports 1200 as the previous
    // time.
    const int64_t unshifted = now - s.shift;
    if (previousTime != nullptr) previousTime->QuadPart = unshifted + s.shift;
    s.shift = systemTime->QuadPart - unshifted;
    ++s.sets;
    nt::shiftGeneration.store(0, std::memory_order_release);
    nt::shiftValue.store(s.shift, std::memory_order_release);
    // The tag is stored after the value, so a reader that sees it also sees the shift it belongs
    // to.
    nt::shiftGeneration.store(s.generation, std::memory_order_release);
  }
  // Called after the lock is released: stateLock is not recursive, and code reached from here may
  // need it.
  nt::notifySystemTimeChanged();
  return STATUS_SUCCESS;
}

// Only records the priority, and returns the default for a thread that had none recorded.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  std::lock_guard guard(nt::stateLock);
  auto& priorities = nt::current().priorities;
  auto it = priorities.find(thread);
  const KPRIORITY previous = it == priorities.end() ? nt::kDefaultPriority : it->second;
  priorities[thread] = priority;
  return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  std::lock_guard guard(nt::stateLock);
  auto& priorities = nt::current().priorities;
  // Uses find so that a query adds no entry.
  auto it = priorities.find(thread);
  return it == priorities.end() ? nt::kDefaultPriority : it->second;
}
