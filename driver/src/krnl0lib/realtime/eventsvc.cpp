// The event service (see eventsvc.h).
#include "krnl0lib/realtime/eventsvc.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/process.h"
#include "machine/instructions.h"
#include "nt/irql.h"
#include "nt/mm.h"
#include "nt/seh.h"
#include "nt/status.h"
#include "qxerror.h"

#include <new>

namespace QXC {

// Carries out the event and quick-mutex calls of the API, runs deferred event actions and passes
// posted messages to registered pipes. An API call turns a handle into a held object, which
// delegates to a Windows or a real-time task implementation chosen at creation; named events share
// one implementation through a holder in the service's map. Actions go from _queueEventAction to
// the live service's queue, or to a boot-time queue while there is none, and a deferred call on a
// Windows CPU drains both. The worker lock ties that draining to the service's lifetime: the
// service pointer is published at the end of construction and cleared under the lock before the
// members go.
MessagePipeAccess _messagePipeAccess;

namespace {

constexpr const char* kSource = "src/krnl0lib/eventsvc";
// The longest event name copied from a caller, terminator included.
constexpr int32_t kMaxEventName = 1024;
// IRQL of the spin-lock quick mutexes by level (64-bit Windows scale).
constexpr uint8_t kQuickMutexIrql[QX_TASK_LEVEL] = {PASSIVE_LEVEL, DISPATCH_LEVEL, IPI_LEVEL};

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }
// Tracing needs both the global switch and a call without the quiet bit, so a quiet call leaves no
// trace line even while tracing is on.
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }
// Passes code through unchanged and only adds the report, so callers can return its result
// directly. Success and quiet calls skip the report.
int32_t _failed(int32_t code, bool quiet, const char* name, int line) {
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// The live service for the worker and for queueing: cleared under the
// worker's lock before the service's members go.
EventSvc* volatile _liveService = nullptr;

// ---- the queue used before the service exists ----

using ActionQueue = _LockFreeQueue<_EventCore*>;

// The queue's nodes come from a pool that belongs to the memory of one driver
// load. The queue is therefore built again once its pool has been replaced,
// and never destroyed at process exit, when its nodes may be long gone; the
// actions of an earlier load have all run before its memory went away.
alignas(ActionQueue) unsigned char bootQueueStorage[sizeof(ActionQueue)];
// Points into bootQueueStorage once a queue has been built there. It is valid only together with
// bootQueuePool: a serial that differs from the live pool's means the nodes belong to a pool that
// has been replaced.
ActionQueue* bootQueueBuilt = nullptr;
uint64_t bootQueuePool = 0;
volatile int32_t bootQueueRebuilding = 0;

// Gives 0 while no pool exists. This never creates a pool; constructing the queue does.
uint64_t _livePoolSerial() {
  auto* pool = ActionQueue::Pool::existing();
  return pool != nullptr ? pool->serial : 0;
}

// Returns the queue of the current pool, building it on first use or after a pool change. The fast
// path takes no lock; otherwise one caller wins the rebuilding flag while the others spin. The
// winner also goes round the loop again and leaves through the fast path, so every return has
// passed the same serial check.
ActionQueue& _bootQueue() {
  for (;;) {
    ActionQueue* q = __atomic_load_n(&bootQueueBuilt, __ATOMIC_ACQUIRE);
    if (q != nullptr && __atomic_load_n(&bootQueuePool, __ATOMIC_ACQUIRE) == _livePoolSerial()) return *q;
    if (__atomic_exchange_n(&bootQueueRebuilding, 1, __ATOMIC_ACQUIRE) != 0) continue;
    // Checked again under the flag, because another caller may have finished the rebuild between
    // the fast path and the exchange.
    if (bootQueueBuilt == nullptr || bootQueuePool != _livePoolSerial()) {
      // The pointer is cleared before the storage is overwritten, so a caller arriving now spins
      // instead of taking a half-built queue. The serial is then stored before the new pointer:
      // whoever loads the new pointer with acquire also sees the serial that belongs to it.
      __atomic_store_n(&bootQueueBuilt, static_cast<ActionQueue*>(nullptr), __ATOMIC_RELEASE);
      ActionQueue* fresh = new (bootQueueStorage) ActionQueue();  // creates the pool when there is none
      __atomic_store_n(&bootQueuePool, _livePoolSerial(), __ATOMIC_RELEASE);
      __atomic_store_n(&bootQueueBuilt, fresh, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&bootQueueRebuilding, 0, __ATOMIC_RELEASE);
  }
}

// The deferred call that carries the worker to a Windows CPU.
void _eventWorker() { _runEventActions(); }

// Hands the worker to a Windows CPU. Queueing the deferred call takes the
// Windows side's queue lock: an interrupt handler of the same CPU that set an
// event meanwhile would wait for that lock forever, so interrupts stay off.
void _postWorker() {
  // Remembers whether interrupts were on, so that a caller which came in with them off, such as an
  // interrupt handler, does not find them enabled on return.
  const bool enabled = machine::currentCpuIndex() >= 0 && machine::interruptsEnabled();
  if (enabled) machine::disableInterrupts();
  _postToWindows(&_eventWorker);
  if (enabled) machine::enableInterrupts();
}

// Carries out one record's action; an exception of the action ends only that
// action. Whatever the driver or Windows raises leaves as a raised status
// (the driver's exception objects never travel themselves).
void _runOne(_EventCore* core) {
  try {
    // The catch surrounds a single action, so the draining loops go on with the next record after
    // a raised status.
    Event::_runAction(core);
  } catch (const nt::RaisedStatus&) {
    _reportError(QXERROR_INTERNAL, "Exception thrown during event action", kSource, __LINE__);
  }
}

// Empties the queue in the calling context. _runEventActions calls it with the worker lock
// requested, which keeps two workers from interleaving these actions.
void _drainBootQueue() {
  _EventCore* core;
  ActionQueue& queue = _bootQueue();
  while (queue.pop(&core)) _runOne(core);
}

// Deduces the lambda's type so that callers need not name it. Taking the address of operator()
// requires exactly one call operator, so a generic lambda does not compile here.
template <typename Lambda>
_LambdaClosure<Lambda, decltype(&Lambda::operator())> _closureOf(const Lambda& lambda) {
  return _LambdaClosure<Lambda, decltype(&Lambda::operator())>(lambda);
}

// Runs work (returning a result code) in Windows context: at once on a
// Windows thread, through the process's action thread from a real-time task.
template <typename Work>
int32_t _inWindowsContext(Work work) {
  // On a Windows thread there is nothing to switch, and the result of work is returned directly
  // without a closure.
  if (_executionLevel() == kLevelWindows) return work();
  Process* process = Process::current();
  if (process != nullptr && process->apcThread != nullptr) {
    // The closure refers to work by reference, and work in turn often refers to the caller's
    // locals, as in QX_createEvent. Both must stay alive until the closure has run.
    auto lambda = [&work] { return int32_t(work()); };
    return ApcThread::call(process->apcThread, nullptr, _closureOf(lambda));
  }
  // Taken when there is no current process or it has no action thread; the same work then goes out
  // through _postApc.
  auto lambda = [&work] { return int(work()); };
  return _postApc(_closureOf(lambda));
}

// Work that needs a real-time task, run in the calling thread's proxy task
// when called from a Windows thread; refused when no task runs it.
int32_t _taskWait(UserTaskEvent* event, int32_t timeout) {
  // UserTaskEvent::waitFor passes this function to _switchToTask. The level is checked again here
  // because the wait is only valid inside a task, whatever way the function was reached.
  if (_executionLevel() != kLevelTask) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskEvent waitFor called from bad context", kSource, __LINE__);
  }
  return event->event.wait(timeout);
}

int32_t _taskMutexRequest(TaskMutex* mutex) {
  if (_executionLevel() != kLevelTask) {
    return _reportError(QXERROR_WRONG_CONTEXT, "QuickMutex request called from bad context", kSource, __LINE__);
  }
  return mutex->request(0);
}

int32_t _taskMutexRelease(TaskMutex* mutex) {
  if (_executionLevel() != kLevelTask) {
    return _reportError(QXERROR_WRONG_CONTEXT, "QuickMutex release called from bad context", kSource, __LINE__);
  }
  return mutex->release();
}

// Both the processor and the thread must match the recorded owner. Another thread on the same
// processor, or the same thread value recorded with another processor, does not count as the
// holder.
bool _heldByCaller(uint8_t owner, const void* ownerThread) {
  _LockOwner me = _LockOwner::current();
  return owner == me.processor && ownerThread == me.thread;
}

}  // namespace

// ---- the worker ------------------------------------------------------------------------

void _queueEventAction(_EventCore* core) {
  // The acquire load pairs with the release store at the end of the constructor, so a caller that
  // sees the service also sees its queue constructed.
  EventSvc* service = __atomic_load_n(&_liveService, __ATOMIC_ACQUIRE);
  if (service != nullptr) {
    service->queueAction(core);
    return;
  }
  // Without a service the record waits in the boot queue. The worker is posted here too, so the
  // action does not depend on a service ever being created.
  _bootQueue().push(core);
  _postWorker();
}

void _runEventActions() {
  // Held until both queues are drained. The destructor clears _liveService under this same lock,
  // so the service loaded below cannot lose its members while runActions uses them.
  bool locked = _eventWorkerLock.request();
  // The boot queue goes first, so that actions queued before the service existed run ahead of
  // those in the service's own queue.
  _drainBootQueue();
  EventSvc* service = __atomic_load_n(&_liveService, __ATOMIC_ACQUIRE);
  if (service != nullptr) service->runActions();
  if (locked) _eventWorkerLock.release();
}

void EventSvc::queueAction(_EventCore* core) {
  // The record must be in the queue before the worker is posted; in the other order the worker
  // could find the queue empty and leave the action waiting for the next post.
  actionQueue.push(core);
  __atomic_add_fetch(&pushes, 1, __ATOMIC_ACQ_REL);
  _postWorker();
}

void EventSvc::runActions() {
  // Also reached with the lock already held, from _runEventActions and from the destructor. The
  // request then returns false and the release is left to the outer holder; releasing here
  // regardless would open the lock in the middle of their work.
  bool locked = _eventWorkerLock.request();
  _EventCore* core;
  while (actionQueue.pop(&core)) _runOne(core);
  if (locked) _eventWorkerLock.release();
}

// ---- user events -----------------------------------------------------------------------

void _RefCounting<UserEvent>::release(UserEvent* event) {
  // The old count decides: going from 2 to 1 returns here, and only the caller that takes it from
  // 1 to 0 goes on to delete the event.
  if (_atomicFetchDec32(&event->refCount) != 1) return;
  if (_NamedEvent* holder = event->holder) {
    bool locked = holder->lock.request();
    // openNamed may already have put a new event into the holder after seeing this one's count at
    // 0. Clearing the slot without the comparison would drop that new event from its name.
    if (holder->event == event) holder->event = nullptr;
    if (locked) holder->lock.release();
  }
  delete event;
}

// A manual-reset event becomes a notification event, which stays set until it is reset. The gate
// starts full, with one unit for each waiter that may be inside waitFor at a time.
UserWinEvent::UserWinEvent(bool manualReset) : event(manualReset ? Event::Notification : 0) {
  KeInitializeSemaphore(&gate, kEventGateUnits, kEventGateUnits);
}

UserWinEvent::~UserWinEvent() {
  // Waiters still inside are released, and the gate is emptied so that none
  // is left when the Windows objects go.
  if (getState() == 0) event.pulse();
  // Each waiter holds one unit from before its wait until after it, so collecting every unit
  // blocks until the last waiter has left. The null timeout means there is no limit, which is why
  // the waiters are released first.
  for (int32_t i = 0; i < kEventGateUnits; ++i) KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
  if (KeReadStateSemaphore(&gate) == 0) KeReleaseSemaphore(&gate, 0, 1, FALSE);
}

// Only reads the state: an auto-reset event that is set stays set, so asking does not take the
// signal away from a waiter.
int32_t UserWinEvent::getState() { return KeReadStateEvent(&event.core()->event) != 0 ? 1 : 0; }

// Usable on Windows threads only, since it blocks on Windows objects. The result is 0 when
// signalled, QXERROR_TIMEOUT when the time ran out, and QXERROR_ABORTED when the event was closed
// before or during the wait.
int32_t UserWinEvent::waitFor(int32_t timeout) {
  uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    return _reportError(QXERROR_WRONG_CONTEXT, "Waitable::waitFor cannot be called from task context!", kSource,
                        __LINE__);
  }
  if (level != kLevelWindows) return _reportError(QXERROR_WRONG_CONTEXT, "Called from bad context", kSource, __LINE__);
  if (__atomic_load_n(&closed, __ATOMIC_ACQUIRE)) return QXERROR_ABORTED;
  // The unit is taken before the event is touched and given back after the wait, which is what the
  // destructor relies on. When all units are out, a further caller waits here first.
  KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
  bool signalled = event.waitForNoSwap(timeout);
  KeReleaseSemaphore(&gate, 0, 1, FALSE);
  if (signalled && __atomic_load_n(&closed, __ATOMIC_ACQUIRE)) {
    // The close set the event once; an auto-reset event took it back for
    // this waiter, so it is passed on to the next one.
    event.set();
    return QXERROR_ABORTED;
  }
  return signalled ? 0 : QXERROR_TIMEOUT;
}

void UserWinEvent::close() {
  // The flag goes up before the event is set, so a waiter woken by this set finds closed at 1 and
  // reports the abort instead of a normal signal.
  __atomic_store_n(&closed, uint8_t(1), __ATOMIC_RELEASE);
  event.set();
}

UserTaskEvent::~UserTaskEvent() { event.abortWaiters(); }

// A task waits directly. A Windows thread has the wait carried out in a task through
// _switchToTask, with the timeout passed along unchanged. Other levels can do neither and are
// refused.
int32_t UserTaskEvent::waitFor(int32_t timeout) {
  if (_executionLevel() == kLevelTask) return event.wait(timeout);
  if (_executionLevel() == kLevelWindows) return _switchToTask("QX_waitForEvent", &_taskWait, this, timeout);
  return _reportError(QXERROR_WRONG_CONTEXT, "TaskEvent waitFor called from bad context", kSource, __LINE__);
}

// ---- event objects ---------------------------------------------------------------------

KrnlEvent::KrnlEvent(int32_t type, const _string<char>& name, uint32_t flags) : KrnlSignal(type, name, flags) {}

KrnlEvent::~KrnlEvent() = default;

// Clears the stored error and also takes the event back to unsignalled, so later waiters block
// again. QX_resetEvent is built on this.
void KrnlEvent::clearError() {
  KrnlObject::clearError();
  if (event.get() != nullptr) event->reset();
}

// The event is set only when code is an error and none was recorded before, so a second error does
// not wake waiters again. The set comes before the base class stores the code.
int32_t KrnlEvent::setError(int32_t code) {
  // The first error releases the waiters once.
  if (code != 0 && aborted == 0 && event.get() != nullptr) event->set();
  return KrnlObject::setError(code);
}

void KrnlEvent::shutdown() {
  // Makes shutdown run once: a repeated call neither shuts the base down again nor closes the
  // event again.
  if (abortedOnce == 0) {
    abortedOnce = 1;
    KrnlObject::shutdown();
    // Waits in calls that still hold the object end now; an event that other
    // handles share stays theirs.
    UserEvent* shared = event.get();
    // A count of 1 means this handle is the only user. With two handles on one named event the
    // count is higher, and closing it here would abort the other handle's waits.
    if (shared != nullptr && __atomic_load_n(&shared->refCount, __ATOMIC_ACQUIRE) == 1) shared->close();
  }
}

// The context is released on every path, before the checks that can return early. A terminated
// object reports QXERROR_TERMINATED, while a disabled one ignores the signal and still returns
// success.
int32_t KrnlEvent::signal(CallContext* context, int32_t) {
  if (context != nullptr) context->release();
  if (aborted != 0) return setError(QXERROR_TERMINATED);
  if ((flags & kObjectDisabled) != 0) return 0;
  if (event.get() != nullptr) event->set();
  return 0;
}

int32_t KrnlEvent::createObject() {
  const bool task = isTaskEvent();
  const bool manual = isManualReset();
  // Without a name the event is private to this handle and needs no service. A named one must go
  // through the service, whose map lets other handles find it.
  if (name.isEmpty()) {
    if (task) {
      event = new UserTaskEvent(manual);
    } else {
      event = new UserWinEvent(manual);
    }
    return 0;
  }
  EventSvc* service = EventSvc::instance();
  if (service == nullptr) return _reportError(QXERROR_NOT_SUPPORTED, "Failed to create event", kSource, __LINE__);
  return service->openNamed(name, task, manual, &event);
}

// Finds or creates the event behind name. The map lock covers only the lookup of the holder; the
// holder's own lock then guards its event, so work on one name does not hold up lookups of others.
// The reset mode matters only when the event is created: an existing one keeps its own, while a
// different kind, task or Windows, gives QXERROR_WRONG_TYPE.
int32_t EventSvc::openNamed(const _string<char>& name, bool taskEvent, bool manualReset, _Ptr<UserEvent>* out) {
  _NamedEvent* holder;
  {
    bool locked = namedLock.request();
    _NamedEvent*& slot = namedEvents[name];
    // The holder stays in the map after its event has gone, so a later open of the same name
    // reuses it.
    if (slot == nullptr) slot = new _NamedEvent;
    holder = slot;
    if (locked) namedLock.release();
  }
  bool locked = holder->lock.request();
  UserEvent* existing = holder->event;
  // An event whose last reference is being dropped counts as gone.
  if (existing != nullptr) {
    int32_t count = __atomic_load_n(&existing->refCount, __ATOMIC_ACQUIRE);
    // Takes a reference only while the count is above 0. A failed exchange reloads count, so 2
    // becomes 3, but a count that has dropped to 0 ends the loop: that event is already on its way
    // to deletion and must not be revived.
    while (count > 0 && !__atomic_compare_exchange_n(&existing->refCount, &count, count + 1, false, __ATOMIC_ACQ_REL,
                                                     __ATOMIC_ACQUIRE)) {
    }
    if (count <= 0) existing = nullptr;
  }
  int32_t code = 0;
  if (existing != nullptr) {
    if (existing->isTaskEvent() != taskEvent) {
      code = QXERROR_WRONG_TYPE;
    } else {
      *out = existing;
    }
  } else {
    UserEvent* created = taskEvent ? static_cast<UserEvent*>(new UserTaskEvent(manualReset))
                                   : static_cast<UserEvent*>(new UserWinEvent(manualReset));
    created->holder = holder;
    // Overwrites a dying predecessor, if there was one. Its release compares the slot with itself
    // and so leaves this new event in place.
    holder->event = created;
    *out = created;
  }
  if (locked) holder->lock.release();
  // Done after the holder's lock is let go, because dropping the last reference deletes the event
  // and requests that same lock. The reference also kept the event alive in the wrong-type case,
  // where nothing was stored in out.
  if (existing != nullptr) _RefCounting<UserEvent>::release(existing);  // the reference taken above
  if (code != 0) return _reportError(code, "Event is not of same type", kSource, __LINE__);
  return 0;
}

// ---- quick mutexes ----------------------------------------------------------------------

UserWinQuickMutex::UserWinQuickMutex(uint8_t irql) { lock.level = irql; }

// The lock's request returns false when the caller already holds it. That is passed on as an error
// instead of nesting, so one release always matches one successful request.
int32_t UserWinQuickMutex::request() { return lock.request() ? 0 : QXERROR_ALREADY_HELD; }

// Returns 0 whether or not anything was released.
int32_t UserWinQuickMutex::release() {
  // A release by a caller that does not hold the lock would free it under
  // its holder.
  if (lock.word != 0 && _heldByCaller(lock.owner, lock.ownerThread)) lock.release();
  return 0;
}

UserTaskQuickMutex::~UserTaskQuickMutex() { mutex.abortWaiters(); }

// A task requests directly and a Windows thread goes through _switchToTask. Request and release
// must follow the same route, so that both act on the mutex from a task.
int32_t UserTaskQuickMutex::request() {
  if (_executionLevel() == kLevelTask) return mutex.request(0);
  if (_executionLevel() == kLevelWindows) return _switchToTask("QX_requestQuickMutex", &_taskMutexRequest, &mutex);
  return _reportError(QXERROR_WRONG_CONTEXT, "QuickMutex request called from bad context", kSource, __LINE__);
}

int32_t UserTaskQuickMutex::release() {
  if (_executionLevel() == kLevelTask) return mutex.release();
  if (_executionLevel() == kLevelWindows) return _switchToTask("QX_releaseQuickMutex", &_taskMutexRelease, &mutex);
  return _reportError(QXERROR_WRONG_CONTEXT, "QuickMutex release called from bad context", kSource, __LINE__);
}

int32_t UserSpinLock::request() { return lock.request() ? 0 : QXERROR_ALREADY_HELD; }

// Applies the same owner check as UserWinQuickMutex::release, and likewise returns 0 for a caller
// that does not hold the lock.
int32_t UserSpinLock::release() {
  if (lock.word != 0 && _heldByCaller(lock.owner, lock.ownerThread)) lock.release();
  return 0;
}

KrnlQuickMutex::KrnlQuickMutex(int32_t type, const _string<char>& name, uint32_t flags, int32_t level)
    : KrnlHandle(type, name, flags), level(level) {}

// The object owns the implementation made in init(). Deleting a null pointer does nothing, so a
// failed init needs no special case.
KrnlQuickMutex::~KrnlQuickMutex() { delete mutex; }

void KrnlQuickMutex::shutdown() {
  // The handle is shut down first, then the implementation is closed; the null check covers an
  // object whose init() failed.
  KrnlHandle::shutdown();
  if (mutex != nullptr) mutex->close();
}

// Picks the implementation by level: a spin lock raised to a given IRQL for the application, DPC
// and IPI levels, a task mutex for the task level, and a plain spin lock for the CPU level.
int32_t KrnlQuickMutex::init() {
  switch (level) {
    case QX_APP_LEVEL:
    case QX_DPC_LEVEL:
    case QX_IPI_LEVEL:
      // kQuickMutexIrql has QX_TASK_LEVEL entries, so it may be indexed only by levels below that
      // value. The case labels ensure this.
      mutex = new UserWinQuickMutex(kQuickMutexIrql[level]);
      return 0;
    case QX_TASK_LEVEL:
      mutex = new UserTaskQuickMutex;
      return 0;
    case QX_CPU_LEVEL:
      mutex = new UserSpinLock;
      return 0;
    default:
      // A quiet QX_createQuickMutex skips its own range check, so a level outside the range has to
      // be refused here. The 2 names the second parameter of that call.
      return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
}

// ---- the service --------------------------------------------------------------------------

namespace {
int _registerPipeEntry(QXCallBlock* block);
int _unregisterPipeEntry(QXCallBlock* block);
}  // namespace

EventSvc::EventSvc() : _SingleInstance<EventSvc>(this), namedEvents(true) {
  // Dispatch entries are registered only when a kernel object exists to take them; the rest of the
  // service is set up either way.
  if (_kernel() != nullptr) {
    _registerDispatchEntry(QXCODE_QX_createQuickMutex, &QX_createQuickMutex);
    _registerDispatchEntry(QXCODE_QX_removeQuickMutex, &QX_removeQuickMutex);
    _kernel()->registerDispatch(QX_API_CODE_CLASSIC(103), new ClassicDispatchEntry(&_registerPipeEntry));
    _kernel()->registerDispatch(QX_API_CODE_CLASSIC(4), new ClassicDispatchEntry(&_unregisterPipeEntry));
    _registerDispatchEntry(QXCODE_QX_createEvent, &QX_createEvent);
    _registerDispatchEntry(QXCODE_QX_closeEvent, &QX_closeEvent);
    _registerDispatchEntry(QXCODE_QX_setEvent, &QX_setEvent);
    _registerDispatchEntry(QXCODE_QX_resetEvent, &QX_resetEvent);
    _registerDispatchEntry(QXCODE_QX_pulseEvent, &QX_pulseEvent);
    _registerDispatchEntry(QXCODE_QX_waitForEvent, &QX_waitForEvent);
    _registerDispatchEntry(QXCODE_QX_getEventState, &QX_getEventState);
  }
  // Stored last, with release order, so that the worker and queueing callers never see a service
  // whose members are still being constructed.
  __atomic_store_n(&_liveService, this, __ATOMIC_RELEASE);
}

EventSvc::~EventSvc() {
  // Actions queued so far run now; later ones go to the boot-time queue.
  bool locked = _eventWorkerLock.request();
  // Cleared before the final drain, so no new record can find this service through the pointer
  // while its queue is being emptied.
  __atomic_store_n(&_liveService, static_cast<EventSvc*>(nullptr), __ATOMIC_RELEASE);
  runActions();
  if (locked) _eventWorkerLock.release();
  bool pipes = pipeLock.request();
  messagePipes.clear();
  if (pipes) pipeLock.release();
  // Holders whose events are still referenced by handles of a later close
  // must not be reached through the dropped map.
  for (auto it = namedEvents.begin(); it != namedEvents.end(); ++it) {
    _NamedEvent* holder = it->value;
    bool held = holder->lock.request();
    // Events can outlive the service through handles that are still open. With holder set to null,
    // their final release skips the holder and goes straight to the deletion.
    if (holder->event != nullptr) holder->event->holder = nullptr;
    if (held) holder->lock.release();
  }
  namedEvents.deleteAll();
}

int32_t EventSvc::registerPipe(int32_t hEvent, int32_t hPipe) {
  bool locked = pipeLock.request();
  // Pairs are not checked for duplicates. Registering the same pair twice makes postMessage
  // deliver twice, and one unregisterPipe then removes one of the two.
  messagePipes.append(MessagePipe{hEvent, hPipe});
  if (locked) pipeLock.release();
  return 0;
}

int32_t EventSvc::unregisterPipe(int32_t hEvent, int32_t hPipe) {
  bool locked = pipeLock.request();
  for (int32_t i = 0; i < messagePipes.size(); ++i) {
    if (messagePipes[i].hEvent == hEvent && messagePipes[i].hPipe == hPipe) {
      // Only the first match goes, and the loop ends at once because erase shifts the later
      // entries down. A pair that is not found still gives 0.
      messagePipes.erase(messagePipes.begin() + i);
      break;
    }
  }
  if (locked) pipeLock.release();
  return 0;
}

// Puts one record into every registered pipe and sets the paired event. The first failure ends the
// loop: with three pipes and the second one full, the first has the message and the third does
// not. With no registrations the result is 0.
int32_t EventSvc::postMessage(uint64_t hWnd, uint32_t msg, uint32_t wP, uint32_t lP) {
  bool locked = pipeLock.request();
  const PostedMessage record{hWnd, msg, wP, lP};
  int32_t code = 0;
  for (int32_t i = 0; i < messagePipes.size() && code == 0; ++i) {
    const MessagePipe registration = messagePipes[i];
    if (registration.hPipe == 0) {
      code = qxErrorCode(QXERROR_BAD_PARAMETER, 1);
      break;
    }
    // Held through the put: a close of the pipe meanwhile must not free it.
    _HandleRef held;
    // The access functions are reached through pointers that may be unset. Without find, a
    // registered pipe is reported as an invalid handle.
    void* pipe = _messagePipeAccess.find != nullptr ? _messagePipeAccess.find(registration.hPipe, &held) : nullptr;
    if (pipe == nullptr) {
      code = _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Could not get pipe memory.", kSource, __LINE__);
      break;
    }
    bool wake = false;
    code = _messagePipeAccess.put(pipe, &record, int32_t(sizeof record), &wake);
    if (code == QXERROR_NO_MEMORY) _reportError(QXERROR_NO_MEMORY, "Pipe is full", kSource, __LINE__);
    if (code != 0) break;
    if (wake && _messagePipeAccess.wakeReader != nullptr) _messagePipeAccess.wakeReader(pipe);
    // Set after the put, so a thread woken by the event finds the record in the pipe. The quiet
    // bit suppresses the trace, and the result is ignored, so an event closed meanwhile does not
    // fail the post.
    QX_setEvent(registration.hEvent | QX_FLAG_QUIET);
  }
  if (locked) pipeLock.release();
  if (code != 0) return _reportError(code, "Failed to put PostMessage", kSource, __LINE__);
  return 0;
}

namespace {

int _registerPipeEntry(QXCallBlock* block) {
  EventSvc* service = EventSvc::instance();
  if (service == nullptr) return QXERROR_NOT_SUPPORTED;
  // The handles arrive in words 1 and 2 of the call block, and only the low 32 bits of each are
  // used.
  return service->registerPipe(int32_t(uint32_t(block->words[1])), int32_t(uint32_t(block->words[2])));
}

int _unregisterPipeEntry(QXCallBlock* block) {
  EventSvc* service = EventSvc::instance();
  if (service == nullptr) return QXERROR_NOT_SUPPORTED;
  return service->unregisterPipe(int32_t(uint32_t(block->words[1])), int32_t(uint32_t(block->words[2])));
}

// The live object of class T behind handle, or null after the report of the
// 1st parameter (made in quiet calls too).
template <typename T>
_Held<T> _lookup(int32_t handle, const char* report) {
  _HandleRef held = handle != 0 ? _referenceHandle(handle) : _HandleRef();
  KrnlObject* object = held.get();
  // The type is compared before the cast, so a mutex handle given to an event function ends as an
  // invalid handle and is never used as the wrong class.
  T* typed = object != nullptr && object->getType() == T::kType ? static_cast<T*>(object) : nullptr;
  if (typed == nullptr) {
    _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "%s", kSource, __LINE__, report);
    return {};
  }
  // The reference moves into the result together with the typed pointer, which keeps the object
  // alive for as long as the caller keeps the result.
  return _Held<T>(static_cast<_HandleRef&&>(held), typed);
}

constexpr const char* kEventNull = "Bad value for 1st parameter 'hEvent' (hEvent == QX_INVALID_HANDLE)";
constexpr const char* kEventInvalid = "Invalid handle for 1st parameter 'hEvent'";
constexpr const char* kMutexNull = "Bad value for 1st parameter 'hMutex' (hMutex == QX_INVALID_HANDLE)";
constexpr const char* kMutexInvalid = "Invalid handle for 1st parameter 'hMutex'";

// The common path of the functions whose only parameter is a handle (the
// quiet bit in it): trace (null: the caller traced), the check of handle 0,
// the lookup, then operation (object, quiet) gives the result.
template <typename T, typename Operation>
int32_t _byHandle(int32_t handle, const char* trace, const char* nullText, const char* invalidText,
                  Operation operation) {
  // The quiet bit travels inside the handle and must be stripped before the lookup: 0x12 with the
  // bit set is looked up as 0x12, with quiet true.
  const bool quiet = (handle & QX_FLAG_QUIET) != 0;
  handle &= ~QX_FLAG_QUIET;
  if (trace != nullptr && _tracing(quiet ? QX_FLAG_QUIET : 0)) _logApi(kMsgIdApi, trace, unsigned(handle));
  // Only a non-quiet call gets the bad-parameter code for handle 0. A quiet one goes on to
  // _lookup, which finds nothing, and returns the invalid-handle code instead.
  if (!quiet && handle == QX_INVALID_HANDLE) return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), nullText, __LINE__);
  _Held<T> object = _lookup<T>(handle, invalidText);
  if (object == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  return operation(object.get(), quiet);
}

template <typename Operation>
int32_t _byEvent(int32_t hEvent, const char* trace, Operation operation) {
  return _byHandle<KrnlEvent>(hEvent, trace, kEventNull, kEventInvalid, operation);
}

template <typename Operation>
int32_t _byMutex(int32_t hMutex, const char* trace, Operation operation) {
  return _byHandle<KrnlQuickMutex>(hMutex, trace, kMutexNull, kMutexInvalid, operation);
}

// The line comes from the caller, so the report points at the API function that refused and not at
// this helper.
int32_t _refusedHere(const char* name, int line) {
  return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, line, name);
}

bool _inThreadOrTask() {
  const uint8_t level = _executionLevel();
  return level == kLevelWindows || level == kLevelTask;
}

// Copies a caller's event name (null: no name); false when it cannot be read
// or has no terminator within the longest name.
bool _copyName(const char* name, _string<char>* out) {
  // A null name leaves out empty, which createObject later takes as a request for an unnamed
  // event.
  if (name == nullptr) return true;
  // The terminator counts towards the 1024, so the longest accepted name has 1023 characters.
  char copy[kMaxEventName];
  if (_copyUserText(name, copy, kMaxEventName) != UserTextResult::kCopied) return false;
  *out = _string<char>(copy);
  return true;
}

template <typename T>
bool _put(T* user, const T& value) {
  return nt::copyToUser(user, &value, sizeof value) == 0;
}

}  // namespace

// ---- the API -------------------------------------------------------------------------------

int QX_createEvent(int32_t* phEvent, const char* name, int32_t flags) {
  const bool quiet = _quiet(flags);
  _string<char> nameCopy;
  // The name is copied once, up front, and both the trace and the creation use the copy. A failed
  // copy is remembered and reported only after phEvent has been checked and zeroed.
  const bool nameOk = _copyName(name, &nameCopy);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_createEvent(phEvent=%p, name=\"%s\", flags=%08X)", static_cast<void*>(phEvent),
            nameOk ? nameCopy.c_str() : "", unsigned(flags));
  if (!quiet && phEvent == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phEvent' (phEvent == null)",
                __LINE__);
  if (phEvent == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // Writing 0 first tests the address before anything is created, and leaves the caller with an
  // invalid handle if a later step fails.
  if (!_put(phEvent, int32_t(0))) return _failed(QXERROR_INVALID_ADDRESS, quiet, "QX_createEvent", __LINE__);
  if (!nameOk) return _failed(QXERROR_INVALID_ADDRESS, quiet, "QX_createEvent", __LINE__);
  if (!_inThreadOrTask()) return _refusedHere("QX_createEvent", __LINE__);
  const uint32_t objectFlags = uint32_t(flags) & ~uint32_t(QX_FLAG_QUIET);
  _Held<KrnlEvent> object;
  // The creation is moved to Windows context when the caller is a real-time task. The lambda
  // writes to object and code is its result, so both are ready once the call returns.
  int32_t code = _inWindowsContext([&] { return _allocHandle<KrnlEvent>(&object, nameCopy, objectFlags); });
  int32_t handle = object != nullptr ? object->handle : 0;
  if (!_put(phEvent, handle)) {
    // The caller never received the handle and could not close the event, so it is terminated
    // here.
    if (object != nullptr && code == 0) object->terminate();
    return QXERROR_INVALID_ADDRESS;
  }
  // This code is handed back without a report, even in a call that is not quiet.
  if (code == QXERROR_ALREADY_IN_USE) return code;
  return _failed(code, quiet, "QX_createEvent", __LINE__);
}

int QX_closeEvent(int32_t hEvent) {
  if (!_inThreadOrTask()) return _refusedHere("QX_closeEvent", __LINE__);
  return _byEvent(hEvent, "QX_closeEvent(hEvent=%04x)", [](KrnlEvent* object, bool) {
    object->terminate();
    return 0;
  });
}

int QX_setEvent(int32_t hEvent) {
  return _byEvent(hEvent, "QX_setEvent(hEvent=%04x)", [](KrnlEvent* object, bool) {
    object->event->set();
    return 0;
  });
}

int QX_resetEvent(int32_t hEvent) {
  return _byEvent(hEvent, "QX_resetEvent(hEvent=%04x)", [](KrnlEvent* object, bool) {
    object->clearError();
    return 0;
  });
}

int QX_pulseEvent(int32_t hEvent) {
  return _byEvent(hEvent, "QX_pulseEvent(hEvent=%04x)", [](KrnlEvent* object, bool) {
    object->event->pulse();
    return 0;
  });
}

int QX_waitForEvent(int32_t hEvent, int32_t flags, int32_t timeout) {
  // Here the quiet bit comes from flags and not from the handle, which is why this function does
  // not go through _byEvent.
  const bool quiet = _quiet(flags);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_waitForEvent(hEvent=%04x, flags=%08X, timeout=%d)", unsigned(hEvent), unsigned(flags),
            int(timeout));
  if (!quiet && hEvent == QX_INVALID_HANDLE) return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), kEventNull, __LINE__);
  _Held<KrnlEvent> object = _lookup<KrnlEvent>(hEvent, kEventInvalid);
  if (object == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  // Refuses the wait up front on an object that is already terminated or disabled; a close during
  // the wait is handled by the QXERROR_ABORTED case below.
  if (object->aborted != 0 || (object->flags & kObjectDisabled) != 0) {
    return quiet ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
                 : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Event is already closed.", __LINE__);
  }
  // Held across the wait: a close ends the wait, and the object goes only
  // after this call has let it go.
  int32_t code = object->event->waitFor(timeout);
  // Running out of time is an expected result and is returned without a report, unlike the other
  // errors.
  if (code == QXERROR_TIMEOUT) return code;
  if (code == QXERROR_ABORTED) {
    return quiet ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
                 : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Event is already closed.", __LINE__);
  }
  return _failed(code, quiet, "QX_waitForEvent", __LINE__);
}

int QX_getEventState(int32_t hEvent, uint32_t* pState) {
  if (_tracing(hEvent))
    _logApi(kMsgIdApi, "QX_getEventState(hEvent=%04x, pState=%p)", unsigned(hEvent & ~QX_FLAG_QUIET),
            static_cast<void*>(pState));
  // The trace argument is null because the line above has already logged both parameters; the
  // shared path would log the handle alone.
  return _byEvent(hEvent, nullptr, [pState](KrnlEvent* object, bool quiet) {
    const uint32_t state = uint32_t(object->event->getState());
    // With pState the state is stored and the call succeeds either way. Without it the result
    // itself carries the state: 0 when set, QXERROR_NOT_SIGNALED when not.
    if (pState != nullptr) return _put(pState, state) ? 0 : QXERROR_INVALID_ADDRESS;
    if (state != 0) return 0;
    return _failed(QXERROR_NOT_SIGNALED, quiet, "QX_getEventState", __LINE__);
  });
}

int QX_postMessage(uint64_t hWnd, uint32_t msg, uint32_t wP, uint32_t lP) {
  // There is no flags parameter, so only the global switch decides about the trace. The trace
  // shows the low 32 bits of hWnd, while the posted record keeps all 64.
  if (_tracingOn != 0)
    _logApi(kMsgIdApi, "QX_postMessage(hWnd=%08X, msg=%08X, wP=%08X, lP=%08X)", unsigned(hWnd), unsigned(msg),
            unsigned(wP), unsigned(lP));
  if (hWnd == 0)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'hWnd' (!hWnd)", __LINE__);
  EventSvc* service = EventSvc::instance();
  if (service == nullptr) return QXERROR_NOT_SUPPORTED;
  return service->postMessage(hWnd, msg, wP, lP);
}

int QX_createQuickMutex(int32_t* phMutex, int32_t level, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_createQuickMutex(phMutex=%p, level=%d, flags=%08X)", static_cast<void*>(phMutex),
            int(level), unsigned(flags));
  const int32_t kind = int32_t(flags & (QXF_USER_EXEC | QXF_KERNEL_EXEC));
  // The handle is zeroed before the parameters are checked, so a refused call leaves 0 behind. A
  // null phMutex is passed over here and refused below.
  if (phMutex != nullptr && !_put(phMutex, int32_t(0)))
    return _failed(QXERROR_INVALID_ADDRESS, quiet, "QX_createQuickMutex", __LINE__);
  if (!quiet) {
    if (phMutex == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phMutex' (phMutex == null)",
                  __LINE__);
    if (level < QX_APP_LEVEL || level > QX_CPU_LEVEL)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'level' ((level < QX_APP_LEVEL) || (level > QX_CPU_LEVEL))", __LINE__);
    // Exactly one of the two execution flags must be given: neither and both are refused alike.
    if (kind != int32_t(QXF_USER_EXEC) && kind != int32_t(QXF_KERNEL_EXEC))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'flags' (((flags & (QXF_USER_EXEC | QXF_KERNEL_EXEC)) != QXF_USER_EXEC) "
                  "&& ((flags & (QXF_USER_EXEC | QXF_KERNEL_EXEC)) != QXF_KERNEL_EXEC))",
                  __LINE__);
  }
  if (phMutex == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  KrnlQuickMutex* object = nullptr;
  const uint32_t objectFlags = uint32_t(flags) & ~uint32_t(QX_FLAG_QUIET);
  int32_t code = _allocHandle<KrnlQuickMutex>(&object, _string<char>(), objectFlags, level);
  int32_t handle = object != nullptr ? object->handle : 0;
  if (!_put(phMutex, handle)) {
    // As in QX_createEvent, a mutex whose handle could not be delivered is terminated, since
    // nobody could remove it.
    if (object != nullptr && code == 0) object->terminate();
    return QXERROR_INVALID_ADDRESS;
  }
  return _failed(code, quiet, "QX_createQuickMutex", __LINE__);
}

int QX_removeQuickMutex(int32_t hMutex) {
  return _byMutex(hMutex, "QX_removeQuickMutex(hMutex=%04x)", [](KrnlQuickMutex* object, bool) {
    object->terminate();
    return 0;
  });
}

int QX_requestQuickMutex(int32_t hMutex) {
  return _byMutex(hMutex, "QX_requestQuickMutex(hMutex=%04x)",
                  [](KrnlQuickMutex* object, bool) { return object->request(); });
}

int QX_releaseQuickMutex(int32_t hMutex) {
  return _byMutex(hMutex, "QX_releaseQuickMutex(hMutex=%04x)",
                  [](KrnlQuickMutex* object, bool) { return object->release(); });
}

}  // namespace QXC
