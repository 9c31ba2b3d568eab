// Windows-object wrappers: mutex requests, waits and events per execution
// level.
#include "hw/sysbasics.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/percpu.h"
#include "hw/realtimecore.h"
#include "kclosure.h"
#include "katomic.h"
#include "kernel/task.h"
#include "nt/process.h"
#include "nt/status.h"
#include "qxerror.h"

#include <new>

namespace QXC {
namespace {

const char kSourceFile[] = "kksyslib\\sysbasics";

volatile int64_t postedApcs = 0;

// Real-time levels are 3 and above; tasks are level 5.
bool atRealTimeLevel() { return _executionLevel() > kLevelDispatch; }

// Why the caller may not wait: 0 it may; 1 task level or above; 2 DISPATCH_LEVEL
// or above without a time-out (a wait there must not block).
enum Refusal { kMayWait = 0, kTaskContext = 1, kNoTimeout = 2 };
Refusal waitRefusal(int32_t timeout) {
  uint8_t level = _executionLevel();
  if (level >= kLevelTask) return kTaskContext;
  if (level >= kLevelDispatch && timeout == 0) return kNoTimeout;
  return kMayWait;
}

const char* const kWaitRefusals[] = {nullptr, "Waitable::waitFor cannot be called from task context!",
                                     "Waitable::waitFor from DISPATCH_LEVEL must have zero timeout!"};

// -1: a zero wait; 0: no time-out (null); positive: relative.
const LARGE_INTEGER* windowsTimeout(int32_t timeout, LARGE_INTEGER* storage) {
  if (timeout == 0) return nullptr;
  storage->QuadPart = timeout == -1 ? 0 : -static_cast<int64_t>(timeout);
  return storage;
}

}  // namespace

bool Mutex::request(Mutex* m, int32_t timeout) {
  if (Refusal r = waitRefusal(timeout)) {
    if (r == kTaskContext) {
      _reportError(QXERROR_WRONG_CONTEXT, "Mutex cannot be used from task context", kSourceFile, 172);
    } else {
      _reportError(QXERROR_WRONG_CONTEXT, "Mutex::request from DISPATCH_LEVEL must have zero timeout!",
                   kSourceFile, 177);
    }
    return false;
  }
  LARGE_INTEGER storage;
  NTSTATUS status = KeWaitForSingleObject(&m->mutex, Executive, KernelMode, FALSE, windowsTimeout(timeout, &storage));
  if (status == STATUS_SUCCESS) return true;
  if (status == STATUS_TIMEOUT) return false;
  SourcePosition position(kSourceFile, 188);
  XError error(status | QXERROR_INTERNAL, "Mutex::request");
  _throwError(position, error);
}

void Mutex::release() {
  if (KeReadStateMutex(&mutex) < 1) KeReleaseMutex(&mutex, FALSE);
}

bool Waitable::waitFor(int32_t timeout) {
  if (Refusal r = waitRefusal(timeout)) {
    SourcePosition position(kSourceFile, r == kTaskContext ? 207 : 210);
    XError error(QXERROR_WRONG_CONTEXT, kWaitRefusals[r]);
    _throwError(position, error);
  }
  KPROCESSOR_MODE mode = KeGetPreviousMode();
  LARGE_INTEGER storage;
  NTSTATUS status = KeWaitForSingleObject(object, mode == UserMode ? UserRequest : Executive, mode, FALSE,
                                          windowsTimeout(timeout, &storage));
  return status == STATUS_SUCCESS;
}

bool Waitable::waitForNoSwap(int32_t timeout) {
  if (Refusal r = waitRefusal(timeout)) {
    _reportError(QXERROR_WRONG_CONTEXT, kWaitRefusals[r], kSourceFile, r == kTaskContext ? 240 : 245);
    return false;
  }
  bool fromUser = KeGetPreviousMode() == UserMode;
  BOOLEAN oldSwap = fromUser ? KeSetKernelStackSwapEnable(FALSE) : TRUE;
  LARGE_INTEGER storage;
  NTSTATUS status = KeWaitForSingleObject(object, Executive, KernelMode, FALSE, windowsTimeout(timeout, &storage));
  if (fromUser) KeSetKernelStackSwapEnable(oldSwap);
  return status == STATUS_SUCCESS;
}

Event::Event(int32_t type) : Waitable(nullptr) {
  auto* c = static_cast<_EventCore*>(_allocBlock(sizeof(_EventCore)));
  c->pendingAction = ActionNone;
  object = c;
  EVENT_TYPE kind = type == Notification ? NotificationEvent : SynchronizationEvent;
  if (!atRealTimeLevel()) {
    KeInitializeEvent(&c->event, kind, FALSE);
    return;
  }
  // Windows objects are initialised in Windows context: on the process's
  // action thread, while this caller waits.
  _Delegate<int()> init([c, kind] {
    KeInitializeEvent(&c->event, kind, FALSE);
    return 0;
  });
  _postApc(init.closure());
}

void Event::_post(uint8_t action) {
  _EventCore* c = core();
  if (!atRealTimeLevel()) {
    switch (action) {
      case ActionSet:
        KeSetEvent(&c->event, 0, FALSE);
        break;
      case ActionReset:
        KeClearEvent(&c->event);
        break;
      case ActionPulse:
        KePulseEvent(&c->event, 0, FALSE);
        break;
    }
    return;
  }
  if (_atomicExchange8(&c->pendingAction, action) == ActionNone) _realTimeCoreCalls()->queueEventAction(c);
}

void Event::set() { _post(ActionSet); }
void Event::clear() { _post(ActionReset); }
void Event::pulse() { _post(ActionPulse); }

Event::~Event() {
  _EventCore* c = core();
  if (atRealTimeLevel()) {
    if (_atomicExchange8(&c->pendingAction, ActionDestroy) == ActionNone) _realTimeCoreCalls()->queueEventAction(c);
    return;
  }
  // The worker may hold this record between taking it from the queue and
  // carrying out its action: under the worker's lock it either still has the
  // record queued (the destroy action then goes with it) or is done with it.
  bool locked = _eventWorkerLock.request();
  uint8_t previous = _atomicExchange8(&c->pendingAction, ActionDestroy);
  if (previous == ActionNone) _runAction(c);
  if (locked) _eventWorkerLock.release();
}

void Event::_runAction(_EventCore* c) {
  switch (_atomicExchange8(&c->pendingAction, ActionNone)) {
    case ActionSet:
      KeSetEvent(&c->event, 0, FALSE);
      break;
    case ActionReset:
      KeResetEvent(&c->event);
      break;
    case ActionPulse:
      KePulseEvent(&c->event, 0, FALSE);
      break;
    case ActionDestroy:
      // Queued actions of other events first, then no waiter may stay blocked
      // on an event that goes away.
      if (const RealTimeCoreCalls* core = _realTimeCoreCalls()) core->runEventActions();
      if (KeReadStateEvent(&c->event) == 0) KePulseEvent(&c->event, 0, FALSE);
      _freeBlock(c);
      break;
  }
}

SpinLock _eventWorkerLock;

int _postApc(const _Closure<int()>& closure) {
  _atomicInc64(&postedApcs);
  const RealTimeCoreCalls* core = _realTimeCoreCalls();
  if (Task* task = core != nullptr ? core->currentTask() : nullptr) return core->postApc(task, closure);
  // A Windows thread is Windows context already; the other levels may not
  // block on a thread.
  return closure.invoke();
}

uint64_t _postApcCount() { return static_cast<uint64_t>(__atomic_load_n(&postedApcs, __ATOMIC_RELAXED)); }

_GenericLock<Mutex>::~_GenericLock() { mutex.release(); }

void _GenericLock<Mutex>::unlock() { mutex.release(); }

bool _GenericLock<Mutex>::heldByCaller() const {
  return _executionLevel() == kLevelWindows && mutex.mutex.OwnerThread == KeGetCurrentThread();
}

}  // namespace QXC
