// The least task-timer queue a dispatcher needs: the trigger and time-out
// timers of its tasks, sorted by due time, expired at interrupt level on the
// dispatcher's CPU by the one-shot timer (vector 249). The full real-time
// timer queue replaces it.
#pragma once

#include "klock.h"

#include <cstdint>

namespace QXC {

constexpr uint8_t kVectorTaskTimer = 249;

class TaskTimer;
class RealTimeDispatcher;

// Master time in 100 ns units.
int64_t _taskMasterTime();

class LocalTaskTimers {
 public:
  explicit LocalTaskTimers(RealTimeDispatcher* dispatcher) : dispatcher(dispatcher) {}
  // Queues timer at its dueTime (it leaves the queue first when queued) and
  // makes the dispatcher's CPU re-arm its one-shot timer.
  void insert(TaskTimer* timer);
  // True when the timer was queued.
  bool remove(TaskTimer* timer);
  // On the dispatcher's CPU, at interrupt level: expires what is due and
  // arms the one-shot timer for the next one.
  void expireDue();
  // On the dispatcher's CPU: programs the one-shot timer for the first timer.
  void arm();
  int32_t size();

  RealTimeDispatcher* dispatcher;
  SpinLock lock;
  TaskTimer* head = nullptr;
  int32_t count = 0;

  // The master clock in 100 ns units and the one-shot arming of the calling
  // CPU (delay in 100 ns units; 0 fires at once); replaceable where the
  // clocks and timers of the hardware layer run.
  static inline int64_t (*_clock)() = nullptr;
  static inline void (*_armOneShot)(int64_t delay) = nullptr;
};

}  // namespace QXC
