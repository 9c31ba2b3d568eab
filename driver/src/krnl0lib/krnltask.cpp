// Task handle objects and proxy tasks.
#include "krnl0lib/krnltask.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/kernel.h"
#include "krnl0lib/process.h"

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\krnltask";

// Does not return, so UserThreadTask::run never goes on to its wait after calling it.
[[noreturn]] void _refuseTaskContextWait(int32_t line) {
  SourcePosition position(kSource, line);
  XError error(kTaskResultWrongContext, "Waitable::waitFor cannot be called from task context!");
  _throwError(position, error);
}

bool _atRealTimeLevel() { return _executionLevel() >= kLevelAboveDispatch; }

}  // namespace

// ---- ExtendedTask ------------------------------------------------------------

ExtendedTask::ExtendedTask(int32_t priority, RealTimeDispatcher* dispatcher) {
  // The delegate holds a plain pointer to this object, so the object has to outlive the task's
  // body.
  task = new RealTimeTask(_Delegate<void()>(this, &ExtendedTask::run), priority, kTaskStackExtended, nullptr,
                          dispatcher);
  ownsTask = 1;
}

ExtendedTask::~ExtendedTask() {
  // A derived destructor that has to end the task earlier deletes it itself and clears ownsTask,
  // as UserThreadTask does.
  if (ownsTask) delete task;
  task = nullptr;
}

// ---- UserThreadTask ---------------------------------------------------------------

UserThreadTask::UserThreadTask(bool trigger, RealTimeDispatcher* target) : ExtendedTask(1, target) {
  // Read back from the task, so lock and unlock act on the dispatcher the task really belongs to.
  dispatcher = task->dispatcher;
  Process* process = Process::current();
  Kernel* kernel = _kernel();
  isUserProcess = process != nullptr && (kernel == nullptr || process != kernel->systemProcess) ? 1 : 0;
  // Set before the trigger, so the exit step is in place however soon the body ends.
  task->exitAction = _Delegate<void()>(this, &UserThreadTask::_exitStep);
  if (trigger) task->trigger();
}

UserThreadTask::~UserThreadTask() {
  // The body is stopped first, while the events and the closure it uses still exist.
  abort(kTaskAbortLimit, kTaskResultCallBackFailed);
  startEvent.abortWaiters();
  // The task goes before the members its body and exit step use.
  if (ownsTask) delete task;
  task = nullptr;
  ownsTask = 0;
}

void UserThreadTask::_releaseDispatcherLock() {
  // The proxy and an aborting thread may both try: only the one that clears
  // the flag gives the unit back.
  if (__atomic_exchange_n(&lockHeld, uint8_t(0), __ATOMIC_SEQ_CST) != 0 && dispatcher != nullptr) {
    dispatcher->unlock();
  }
}

// Serves one closure for each startEvent. With holdsDispatcherLock the dispatcher is given back
// before the closure runs and taken again after it, before the caller is woken.
void UserThreadTask::run() {
  for (;;) {
    startEvent.wait(0);
    if (holdsDispatcherLock) _releaseDispatcherLock();
    // abort sets the flag before it sets startEvent, so a proxy woken by an abort leaves without
    // running a closure.
    if (aborted) return;
    result = call();
    if (holdsDispatcherLock && !aborted) {
      dispatcher->lock();
      lockHeld = 1;
    }
    _setWindowsEvent();
  }
}

void UserThreadTask::_setWindowsEvent() {
  if (!_atRealTimeLevel()) {
    windowsEvent.set();
    return;
  }
  // Once per wake-up of the waiting thread: the thread clears the guard.
  if (__atomic_exchange_n(&eventQueued, uint8_t(1), __ATOMIC_SEQ_CST) == 0) windowsEvent.set();
}

// Runs the closure on the proxy and blocks until it is done. There is one call and one result
// field, so only one caller at a time may use a proxy.
int32_t UserThreadTask::run(const _Closure<int32_t()>& closure) {
  if (aborted) return kTaskResultAborted;
  if (_executionLevel() == kLevelTask) _refuseTaskContextWait(__LINE__);
  if (isUserProcess) realTimeTask()->descriptor.owner = Process::current();
  // Stored before the event is set, because the proxy reads it as soon as it wakes.
  call = closure;
  startEvent.set();
  windowsEvent.waitFor(0);
  // Cleared only after the wake-up, so that the next completion at real-time level can set the
  // event again.
  __atomic_store_n(&eventQueued, uint8_t(0), __ATOMIC_SEQ_CST);
  return result;
}

void UserThreadTask::_exitStep() {
  _releaseDispatcherLock();
  // After an abort the waiting thread must see the aborted result, not the
  // end of the activation that the abort caused.
  if (!aborted) result = 0;
  _setWindowsEvent();
}

// Wakes both sides before it waits: the proxy through startEvent, the caller through the Windows
// event with the aborted result. Only a task that has not stopped within the timeout is killed.
void UserThreadTask::abort(int32_t timeout, uint32_t exitCode) {
  if (task == nullptr) return;
  _releaseDispatcherLock();
  aborted = 1;
  startEvent.set();
  result = kTaskResultAborted;
  _setWindowsEvent();
  task->stopTimer();
  task->requestAbort();
  if (!task->pollStopped(timeout)) task->kill(exitCode);
}

// ---- the context rule ------------------------------------------------------------

UserThreadTask* _currentUserThreadTask() {
  Kernel* kernel = _kernel();
  if (kernel == nullptr || _targetDispatcher() == nullptr) return nullptr;
  ThreadRecord* record = kernel->_currentThreadRecord();
  if (record == nullptr) return nullptr;
  // Created on a thread's first call and kept in its record, with a reference for the record, so
  // later calls of that thread reuse it.
  if (record->userTask == nullptr) {
    auto* proxy = new UserThreadTask(true);
    _RefCounting<UserThreadTask>::addRef(proxy);
    record->userTask = proxy;
  }
  return static_cast<UserThreadTask*>(record->userTask);
}

// At task level the closure runs directly, at Windows level through the thread's proxy; other
// levels are refused with an error. If no proxy can be had, it runs directly on the calling
// thread.
int32_t _runAtTaskLevel(const char* name, const _Closure<int32_t()>& call) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return call.invoke();
  if (level != kLevelWindows) {
    return _reportError(kTaskResultWrongContext, "%s not executeable in this context", kSource, __LINE__, name);
  }
  UserThreadTask* proxy = _currentUserThreadTask();
  if (proxy == nullptr) return call.invoke();
  return proxy->run(call);
}

}  // namespace QXC
