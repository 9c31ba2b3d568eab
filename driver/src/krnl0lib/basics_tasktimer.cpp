// The dispatcher's queue of task timers on the one-shot timer of its CPU.
#include "kernel/tasktimer.h"

#include "hw/clocks.h"
#include "hw/timer.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "machine/cpu.h"

namespace QXC {

namespace {

// Arms the TSC-deadline timer of the calling CPU delay units from now; a
// delay of 0 asks for the earliest expiry (a deadline of 0 would disarm).
void _armTscDeadline(int64_t delay) {
  const uint64_t now = machine::rdtsc();
  uint64_t deadline = delay <= 0 ? now : OneShotTscDeadlineTimer::_deadline(now, uint32_t(delay > 0xFFFFFFFF ? 0xFFFFFFFF : delay), HardwareTimer::_tscFrequency);
  if (deadline == 0) deadline = 1;
  machine::wrmsr(kMsrTscDeadline, deadline);
}

}  // namespace

int64_t _taskMasterTime() {
  if (LocalTaskTimers::_clock != nullptr) return LocalTaskTimers::_clock();
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  return master != nullptr ? master->ticksToUnits(master->readExtended(), 10000000) : 0;
}

void LocalTaskTimers::insert(TaskTimer* timer) {
  bool first;
  {
    _SpinGuard guard(lock);
    if (timer->inQueue) {
      (timer->previous ? timer->previous->next : head) = timer->next;
      if (timer->next) timer->next->previous = timer->previous;
      --count;
    }
    timer->key = -timer->dueTime;
    TaskTimer* before = nullptr;
    TaskTimer* at = head;
    // Equal due times expire in the order they were queued.
    while (at != nullptr && at->dueTime <= timer->dueTime) {
      before = at;
      at = at->next;
    }
    timer->previous = before;
    timer->next = at;
    (before ? before->next : head) = timer;
    if (at) at->previous = timer;
    timer->inQueue = 1;
    ++count;
    first = head == timer;
  }
  if (!first) return;
  if (dispatcher->onOwnCpu()) {
    arm();
  } else {
    dispatcher->_sendReschedule();
  }
}

bool LocalTaskTimers::remove(TaskTimer* timer) {
  _SpinGuard guard(lock);
  if (!timer->inQueue) return false;
  (timer->previous ? timer->previous->next : head) = timer->next;
  if (timer->next) timer->next->previous = timer->previous;
  timer->next = timer->previous = nullptr;
  timer->inQueue = 0;
  --count;
  return true;
}

int32_t LocalTaskTimers::size() {
  _SpinGuard guard(lock);
  return count;
}

void LocalTaskTimers::arm() {
  // Read and programmed with interrupts off: an interrupt in between would
  // program its own front, which this write would then replace.
  _SpinGuard guard(lock);
  if (head == nullptr) return;
  const int64_t due = head->dueTime;
  const int64_t delay = due - _taskMasterTime();
  if (_armOneShot != nullptr) {
    _armOneShot(delay > 0 ? delay : 0);
  } else {
    _armTscDeadline(delay > 0 ? delay : 0);
  }
}

void LocalTaskTimers::expireDue() {
  while (true) {
    TaskTimer* timer;
    const int64_t now = _taskMasterTime();
    {
      _SpinGuard guard(lock);
      timer = head;
      if (timer == nullptr || timer->dueTime > now) break;
      head = timer->next;
      if (head) head->previous = nullptr;
      timer->next = timer->previous = nullptr;
      timer->inQueue = 0;
      --count;
    }
    timer->expire(now);
  }
  arm();
}

}  // namespace QXC
