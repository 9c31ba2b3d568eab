// kernel32.dll's WaitForMultipleObjects over waiter tasks.
#include "w32/core/waitmultiple.h"

#include "hw/debuglog.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/taskapi.h"
#include "w32/core/libraryloader.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32process.h"
#include "w32/core/w32sync.h"
#include "w32/core/w32threadtask.h"

namespace QXC::W32 {

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr int32_t kWaiterStack = 0x10000;
constexpr int32_t kForever = 0;
// How often and how far apart (100-ns units) an ending call looks whether
// a waiter has run to its end.
constexpr int32_t kStopLooks = 1000;
constexpr int32_t kStopLookUnits = 10;

// What one call owns until it returns.
struct WaitSet {
  WaitSet(bool waitAll, int32_t count) : waitAll(waitAll), remaining(count) {}
  TaskEvent startGate{true};
  TaskEvent done{false};
  TaskMutex resultLock;
  bool waitAll;
  // Objects of a wait-all not signalled yet.
  int32_t remaining;
  // The position decided, -1 until then.
  int32_t result = -1;
  // Set once the result is decided or the caller gave up: no waiter counts after it.
  bool finished = false;
};

// One handle's waiter; its task runs run.
struct Waiter {
  Waiter(WaitSet& set, int32_t position, _Ptr<W32CountedObject> object)
      : set(set), position(position), object(object) {}

  W32Event* event() const {
    return object->kind == kW32Event ? static_cast<W32Event*>(object.get()) : nullptr;
  }
  bool autoResetEvent() const { return event() != nullptr && event()->event.manualReset == 0; }

  void run() {
    runOnce();
    ended = 1;
  }

  void runOnce() {
    set.startGate.wait(kForever);
    const bool signalled = event() != nullptr ? event()->event.wait(kForever) == 0
                                              : _waitForW32Thread(static_cast<W32Thread*>(object.get()), kForever);
    if (!signalled) return;
    set.resultLock.request(kForever);
    bool counted = false;
    if (!set.finished) {
      counted = true;
      if (!set.waitAll) {
        set.result = position;
        set.finished = true;
        set.done.set();
      } else if (--set.remaining == 0) {
        set.result = 0;
        set.finished = true;
        set.done.set();
      }
    }
    // A signal taken after the call was decided belongs to the next waiter.
    if (counted) {
      consumed = autoResetEvent();
    } else if (autoResetEvent()) {
      event()->event.set();
    }
    set.resultLock.release();
  }

  WaitSet& set;
  int32_t position;
  _Ptr<W32CountedObject> object;
  RealTimeTask* task = nullptr;
  // An auto-reset event's signal that this waiter took for a wait-all.
  bool consumed = false;
  volatile uint8_t ended = 0;
};

// The objects of the handles, held for the call: an event first, then
// threads. False for anything else (warned unless it is a pseudo handle),
// with nothing held.
bool _resolve(uint32_t count, const uint64_t* handles, _Ptr<W32CountedObject>* objects) {
  W32Process* process = W32Process::current();
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t handle = process != nullptr ? process->handleFromValue(handles[i]) : handles[i];
    const bool pseudo = int64_t(handle) == kW32CurrentProcess || int64_t(handle) == kW32CurrentThread;
    if (!pseudo) objects[i] = W32ObjectHandle::hold(handle);
    const int32_t wanted = i == 0 ? kW32Event : kW32Thread;
    if (pseudo || objects[i].get() == nullptr || objects[i]->kind != wanted) {
      if (!pseudo) _logWarning("W32::WaitForMultipleObjects, invalid handle");
      for (uint32_t j = 0; j <= i; ++j) objects[j] = _Ptr<W32CountedObject>();
      return false;
    }
  }
  return true;
}

// Takes an event's signal if it has one, without waiting.
bool _takeSignal(TaskEvent& event) {
  _SpinGuard guard(event.eventLock);
  if (event.signalled == 0) return false;
  if (event.manualReset == 0) event.signalled = 0;
  return true;
}

// The answer when it is known without waiting: the first signalled object
// of a wait-any, or all of a wait-all (the event's signal taken last, so it
// is taken only when the call succeeds); -1 otherwise.
int32_t _decidedAtOnce(uint32_t count, _Ptr<W32CountedObject>* objects, bool waitAll) {
  auto& event = static_cast<W32Event*>(objects[0].get())->event;
  if (!waitAll) {
    if (_takeSignal(event)) return 0;
    for (uint32_t i = 1; i < count; ++i) {
      if (_w32ThreadEnded(static_cast<W32Thread*>(objects[i].get()))) return int32_t(i);
    }
    return -1;
  }
  for (uint32_t i = 1; i < count; ++i) {
    if (!_w32ThreadEnded(static_cast<W32Thread*>(objects[i].get()))) return -1;
  }
  return _takeSignal(event) ? 0 : -1;
}

// Ends a waiter's wait without a signal: taken out of its object's waiters
// and woken as aborted, it runs to its end, so no signal is handed to a
// task about to go and no waiter ends inside its frames. One that is not
// among the waiters has either not started its wait yet or been handed its
// signal, which it records or gives back before it ends: it is looked at
// again a little later.
bool _takeOutOfWait(Waiter* waiter) {
  if (W32Event* event = waiter->event()) {
    _SpinGuard guard(event->event.eventLock);
    return event->event._removeAllWaits(waiter->task) > 0;
  }
  Task* joined = _w32ThreadTask(static_cast<W32Thread*>(waiter->object.get()));
  if (joined == nullptr) return false;
  _SpinGuard guard(joined->joinLock);
  return joined->_removeWaiter(waiter->task);
}

void _stopWaiter(Waiter* waiter) {
  for (int32_t i = 0; i < kStopLooks && waiter->ended == 0; ++i) {
    if (_takeOutOfWait(waiter)) SyncObject::_wake(waiter->task, QXERROR_ABORTED);
    _taskSleep(kStopLookUnits);
  }
}

void _endWaiter(Waiter* waiter) {
  if (RealTimeTask* task = waiter->task) {
    _stopWaiter(waiter);
    task->stopTimer();
    task->kill(0xFFFFFFFF);
    delete task;
  }
  delete waiter;
}

// Runs the waiters and waits for their decision up to timeout (task units).
uint32_t _awaitWaiters(uint32_t count, _Ptr<W32CountedObject>* objects, bool waitAll, int32_t timeout,
                       Task* caller) {
  WaitSet set(waitAll, int32_t(count));
  Waiter* waiters[kMaximumWaitObjects] = {};
  RealTimeDispatcher* dispatcher = _getTargetDispatcher(_getTargetProcessor());
  for (uint32_t i = 0; i < count; ++i) {
    waiters[i] = new Waiter(set, int32_t(i), objects[i]);
    waiters[i]->task = new RealTimeTask(_Delegate<void()>(waiters[i], &Waiter::run), caller->effectivePriority,
                                        kWaiterStack, nullptr, dispatcher);
  }
  for (uint32_t i = 0; i < count; ++i) waiters[i]->task->trigger();
  set.startGate.set();
  set.done.wait(timeout);

  set.resultLock.request(kForever);
  set.finished = true;
  const int32_t result = set.result;
  // A wait-all that expired leaves the event as it found it.
  if (result < 0 && waiters[0]->consumed) static_cast<W32Event*>(objects[0].get())->event.set();
  set.resultLock.release();

  for (uint32_t i = 0; i < count; ++i) _endWaiter(waiters[i]);
  return result < 0 ? kWaitTimeout : kWaitObject0 + uint32_t(result);
}

uint32_t _waitFor(uint32_t count, _Ptr<W32CountedObject>* objects, bool all, uint32_t milliseconds) {
  const int32_t atOnce = _decidedAtOnce(count, objects, all);
  if (atOnce >= 0) return kWaitObject0 + uint32_t(atOnce);
  if (milliseconds == 0) return kWaitTimeout;
  Task* caller = Task::current();
  if (caller == nullptr) return kWaitFailed;
  return _awaitWaiters(count, objects, all, milliseconds == kInfinite ? kForever : _waitTimeout(milliseconds),
                       caller);
}

}  // namespace

uint32_t Kernel32Waits::WaitForMultipleObjects(uint32_t count, const uint64_t* handles, int32_t waitAll,
                                               uint32_t milliseconds) {
  if (count == 0 || count > kMaximumWaitObjects || handles == nullptr) {
    _setLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  {
    _Ptr<W32CountedObject> objects[kMaximumWaitObjects];
    if (_resolve(count, handles, objects)) return _waitFor(count, objects, waitAll != 0, milliseconds);
  }
  // Other objects than a stop event and threads are not served: the task
  // ends as on the missing export, holding nothing.
  _missingLinkage("kernel32.dll", "WaitForMultipleObjects");
}

}  // namespace QXC::W32
