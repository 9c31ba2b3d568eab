// Task handle objects and proxy tasks.
#include "krnl0lib/realtime/krnltask.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/cpus.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/realtime/krnltask";

[[noreturn]] void _refuseTaskContextWait(int32_t line) {
  SourcePosition position(kSource, line);
  XError error(QXERROR_WRONG_CONTEXT, "Waitable::waitFor cannot be called from task context!");
  _throwError(position, error);
}

bool _atRealTimeLevel() { return _executionLevel() >= kLevelAboveDispatch; }

// How long a ring-3 task's creation waits for its application thread.
constexpr int32_t kThreadReportLimit = 50000000;

uint64_t _currentThreadId() { return uint64_t(uintptr_t(PsGetCurrentThreadId())); }

}  // namespace

// ---- ExtendedTask ------------------------------------------------------------

ExtendedTask::ExtendedTask(int32_t priority, RealTimeDispatcher* dispatcher) {
  task = new RealTimeTask(_Delegate<void()>(this, &ExtendedTask::run), priority, kDefaultTaskStack, nullptr,
                          dispatcher);
  ownsTask = 1;
}

ExtendedTask::~ExtendedTask() {
  if (ownsTask) delete task;
  task = nullptr;
}

// ---- UserThreadTask ---------------------------------------------------------------

UserThreadTask::UserThreadTask(bool trigger, RealTimeDispatcher* target) : ExtendedTask(1, target) {
  dispatcher = task->dispatcher;
  Process* process = Process::current();
  Kernel* kernel = _kernel();
  isUserProcess = process != nullptr && (kernel == nullptr || process != kernel->systemProcess) ? 1 : 0;
  task->exitAction = _Delegate<void()>(this, &UserThreadTask::_exitStep);
  if (trigger) task->trigger();
}

UserThreadTask::~UserThreadTask() {
  abort(kTaskAbortLimit, QXERROR_INTERNAL);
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

void UserThreadTask::run() {
  for (;;) {
    startEvent.wait(0);
    if (holdsDispatcherLock) _releaseDispatcherLock();
    if (aborted) return;
    {
      nt::PreviousModeCall asCaller{KPROCESSOR_MODE(callerMode)};
      inCall = 1;
      result = call();
      inCall = 0;
    }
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

int32_t UserThreadTask::run(const _Closure<int32_t()>& closure) {
  if (aborted) return QXERROR_ABORTED;
  if (_executionLevel() == kLevelTask) _refuseTaskContextWait(__LINE__);
  if (isUserProcess) realTimeTask()->descriptor.owner = Process::current();
  callerMode = uint8_t(ExGetPreviousMode());
  call = closure;
  // A call that ended the task left it dormant: once the ended activation
  // has switched away, a new one starts the loop that takes calls afresh.
  if (__atomic_exchange_n(&ended, uint8_t(0), __ATOMIC_SEQ_CST) != 0) {
    realTimeTask()->_awaitStackLeft();
    task->trigger();
  }
  startEvent.set();
  windowsEvent.waitFor(0);
  __atomic_store_n(&eventQueued, uint8_t(0), __ATOMIC_SEQ_CST);
  return result;
}

void UserThreadTask::_exitStep() {
  _releaseDispatcherLock();
  // After an abort the waiting thread must see the aborted result, not the
  // end of the activation that the abort caused.
  if (!aborted) result = 0;
  // A call that ended the task took the loop serving the thread's calls
  // with it. (An activation of a ring-3 task's proxy ends between calls.)
  if (inCall) {
    inCall = 0;
    ended = 1;
  }
  _setWindowsEvent();
}

void UserThreadTask::abort(int32_t timeout, uint32_t exitCode) {
  if (task == nullptr) return;
  _releaseDispatcherLock();
  aborted = 1;
  startEvent.set();
  result = QXERROR_ABORTED;
  _setWindowsEvent();
  task->stopTimer();
  task->requestAbort();
  if (!task->pollStopped(timeout)) task->kill(exitCode);
}

// ---- KrnlTask -----------------------------------------------------------------------

KrnlTask::KrnlTask(int32_t type, const _string<char>& name, uint32_t flags, KrnlCallBack* given, int32_t taskPriority,
                   int32_t taskStackSize, RealTimeDispatcher* target)
    : KrnlSignal(type, name, flags), priority(taskPriority), stackSize(taskStackSize), dispatcher(target) {
  handleNumber = handleAgain = handle;
  callBack = given;
  if (callBack != nullptr) {
    __atomic_add_fetch(&callBack->useCount, 1, __ATOMIC_SEQ_CST);
    if (callBack->getType() == kTypeRing0CallBack) _createRealTimeTask();
  }
}

KrnlTask::KrnlTask(int32_t type, const _string<char>& name, uint32_t flags, void* routine, void* argument,
                   uint32_t callBackFlags, int32_t taskPriority, int32_t taskStackSize, RealTimeDispatcher* target)
    : KrnlSignal(type, name, flags), priority(taskPriority), stackSize(taskStackSize), dispatcher(target) {
  handleNumber = handleAgain = handle;
  wantsOwnCallBack = 1;
  auto function = reinterpret_cast<CallBackRoutine>(routine);
  int32_t code;
  if ((callBackFlags & kTaskFlagUserThread) != 0) {
    Ring3CallBack* created = nullptr;
    code = _allocHandle(&created, _string<char>(), callBackFlags, function, argument);
    callBack = created;
  } else {
    Ring0CallBack* created = nullptr;
    code = _allocHandle(&created, _string<char>(), callBackFlags, function, argument);
    callBack = created;
  }
  if (code != 0 || callBack == nullptr) {
    _reportError(code != 0 ? code : QXERROR_INTERNAL, "Failed to create callback", kSource, __LINE__);
    callBack = nullptr;
    return;
  }
  ownsCallBack = 1;
  __atomic_add_fetch(&callBack->useCount, 1, __ATOMIC_SEQ_CST);
  if (callBack->getType() == kTypeRing0CallBack) _createRealTimeTask();
}

void KrnlTask::_createRealTimeTask() {
  auto body = [this] { callBack->_invoke(&context, int32_t(callBack->getFlags())); };
  task = new RealTimeTask(_Delegate<void()>(body), priority, stackSize, this, dispatcher);
  ownsTask = 1;
}

KrnlTask::~KrnlTask() {
  // The task runs the callback: it goes first.
  if (ownsTask) {
    delete task;
  } else if (task != nullptr) {
    task->handleObject = nullptr;
  }
  task = nullptr;
  if (UserThreadTask* proxy = userThreadTask.get()) {
    // The application thread no longer lends itself to this task; its next
    // task-level call gets a fresh proxy.
    if (Kernel* kernel = _kernel(); kernel != nullptr && applicationThread != 0) {
      ThreadRecord* record = kernel->findThread(applicationThread);
      void* expected = proxy;
      if (record != nullptr && __atomic_compare_exchange_n(&record->userTask, &expected, nullptr, false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        _RefCounting<UserThreadTask>::release(proxy);
      }
    }
    userThreadTask = nullptr;
  }
  if (callBack != nullptr) {
    KrnlSignal::uninstall(callBack);
    if (ownsCallBack) _terminateNow(callBack, true);
    callBack = nullptr;
  }
  if (ownsCreationEvent) delete creationEvent;
  creationEvent = nullptr;
}

int32_t KrnlTask::init() {
  if (wantsOwnCallBack && callBack == nullptr) {
    return _reportError(QXERROR_INTERNAL, "Failed to create callback", kSource, __LINE__);
  }
  if (callBack == nullptr || callBack->getType() != kTypeRing3CallBack) return 0;
  if (_executionLevel() == kLevelTask) _refuseTaskContextWait(__LINE__);
  creationEvent = new Event(Event::Notification);
  ownsCreationEvent = 1;
  TaskThreadRequest request{};
  request.taskObject = reinterpret_cast<uint64_t>(this);
  request.routine = reinterpret_cast<uint64_t>(callBack->routine);
  request.argument = reinterpret_cast<uint64_t>(callBack->pArgs);
  request.flags = callBack->getFlags();
  request.priority = priority;
  request.handle = handle;
  // The application's request thread finds the task by its handle while
  // this init waits for it: built whole, the task is reachable from here on.
  if (HandleSvc* table = _handleSvc()) table->publish(this);
  TaskSvc* service = _taskSvc();
  if (service == nullptr || !service->postThreadRequest(&request)) {
    return _reportError(QXERROR_ACCESS_FAILED, "Failed to create usermode task", kSource, __LINE__);
  }
  return creationEvent->waitFor(kThreadReportLimit) ? 0 : QXERROR_INTERNAL;
}

bool KrnlTask::acceptsThread(uint64_t threadId) const {
  if (callBack == nullptr || callBack->getType() != kTypeRing3CallBack || creationEvent == nullptr) return false;
  if (terminated || aborted) return false;
  return userThreadTask.get() == nullptr || applicationThread == threadId;
}

int32_t KrnlTask::waitForTrigger(int32_t* taskId) {
  if (userThreadTask.get() == nullptr) {
    auto* proxy = new UserThreadTask(false, dispatcher);
    proxy->holdsDispatcherLock = 1;
    if (task == nullptr) {
      task = proxy->task;
      task->handleObject = this;
      task->setPriority(priority);
    }
    applicationThread = _currentThreadId();
    userThreadTask = proxy;
    if (Kernel* kernel = _kernel()) {
      ThreadRecord* record = kernel->_currentThreadRecord();
      _RefCounting<UserThreadTask>::addRef(proxy);
      void* previous = __atomic_exchange_n(&record->userTask, static_cast<void*>(proxy), __ATOMIC_ACQ_REL);
      if (previous != nullptr) _RefCounting<UserThreadTask>::release(static_cast<UserThreadTask*>(previous));
    }
    if (creationEvent != nullptr) creationEvent->set();
  }
  _Ptr<UserThreadTask> proxy = userThreadTask;
  if (taskId != nullptr) *taskId = proxy->task->id;
  auto nothing = []() -> int32_t { return 0; };
  _LambdaClosure<decltype(nothing), decltype(&decltype(nothing)::operator())> call(nothing);
  return proxy->run(call);
}

int32_t KrnlTask::signal(CallContext* callContext, int32_t) {
  if (callContext != nullptr) callContext->release();
  if (terminated) return setError(QXERROR_TERMINATED);
  // A disabled callback leaves its task alone.
  if (callBack != nullptr && (callBack->getFlags() & kObjectDisabled) != 0) return 0;
  if (task != nullptr) task->trigger();
  return 0;
}

void KrnlTask::abort() {
  if (UserThreadTask* proxy = userThreadTask.get()) {
    proxy->abort(kTaskAbortLimit, uint32_t(QXERROR_ABORTED));
  } else if (task != nullptr) {
    task->stopTimer();
    task->requestAbort();
    if (!task->pollStopped(kTaskAbortLimit)) task->kill(uint32_t(QXERROR_ABORTED));
  }
  terminated = 1;
  KrnlSignal::abort();
}

bool KrnlTask::isTarget32Bit() {
  return callBack != nullptr ? callBack->isTarget32Bit() : KrnlSignal::isTarget32Bit();
}

void KrnlTask::getContext(QXDebugMonitorContext* record) {
  std::memset(record, 0, sizeof *record);
  auto* realTime = dynamic_cast<RealTimeTask*>(task);
  if (realTime == nullptr) return;
  const RegisterFrame& frame = realTime->frame;
  record->structSize = sizeof *record;
  record->rax = frame.rax;
  record->rcx = frame.rcx;
  record->rdx = frame.rdx;
  record->rbx = frame.rbx;
  record->rsi = frame.rsi;
  record->rdi = frame.rdi;
  record->r8 = frame.r8;
  record->r9 = frame.r9;
  record->r10 = frame.r10;
  record->r11 = frame.r11;
  record->r12 = frame.r12;
  record->r13 = frame.r13;
  record->r14 = frame.r14;
  record->r15 = frame.r15;
  record->rsp = frame.rsp;
  record->rbp = frame.rbp;
  record->rip = frame.rip;
  record->rflags = frame.rflags;
  record->cr3 = frame.cr3;
  record->stackLimit = realTime->stackLimit;
  record->taskId = realTime->id;
}

// ---- the context rule ------------------------------------------------------------

namespace {

// A dedicated processor runs once a task first targets it. Until then the
// default real-time processor is down, and a proxy task put on its
// dispatcher would never run while its thread waited for it: the processor
// is started first, as when a thread targets it.
int32_t _bootTargetCpu() { return _bootCpuOf(_targetDispatcher()); }

}  // namespace

int32_t _bootCpuOf(RealTimeDispatcher* dispatcher) {
  Cpus* cpus = Cpus::_current;
  Cpu* cpu = dispatcher != nullptr ? dispatcher->cpu : nullptr;
  if (cpu == nullptr || cpus == nullptr || !cpu->isDedicated() || cpu->isBooted()) return 0;
  const int32_t result = cpus->boot(dispatcher->cpuIndex);
  if (result != 0) return _reportError(result, "Cpu checking/booting failed", kSource, __LINE__);
  return 0;
}

UserThreadTask* _currentUserThreadTask() {
  Kernel* kernel = _kernel();
  if (kernel == nullptr || _targetDispatcher() == nullptr) return nullptr;
  ThreadRecord* record = kernel->_currentThreadRecord();
  if (record == nullptr) return nullptr;
  auto* current = static_cast<UserThreadTask*>(__atomic_load_n(&record->userTask, __ATOMIC_ACQUIRE));
  // An aborted proxy never runs a call again: the thread gets a fresh one.
  if (current == nullptr || current->aborted) {
    if (_bootTargetCpu() != 0) return nullptr;
    auto* proxy = new UserThreadTask(true);
    _RefCounting<UserThreadTask>::addRef(proxy);
    void* expected = current;
    if (__atomic_compare_exchange_n(&record->userTask, &expected, static_cast<void*>(proxy), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      if (current != nullptr) _RefCounting<UserThreadTask>::release(current);
      current = proxy;
    } else {
      _RefCounting<UserThreadTask>::release(proxy);
      current = static_cast<UserThreadTask*>(expected);
    }
  }
  return current;
}

int32_t _runAtRealTimeTaskLevel(const char* name, const _Closure<int32_t()>& call) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return call.invoke();
  if (level != kLevelWindows) {
    return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
  }
  // Held for the call: the task object that lent this thread its proxy may
  // be closed meanwhile.
  if (int32_t code = _bootTargetCpu()) return code;
  _Ptr<UserThreadTask> proxy = _currentUserThreadTask();
  if (proxy.get() == nullptr) return call.invoke();
  return proxy->run(call);
}

}  // namespace QXC
