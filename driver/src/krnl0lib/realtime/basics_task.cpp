// Tasks: creation, priorities, waiting and waking, activations and their end,
// joining, killing, the trigger and time-out timers, and the context scope.
#include "kernel/task.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/raisecontext.h"
#include "hw/context.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasktimer.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/realtime/realtimecorecalls.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/taskmoduletls.h"
#include "machine/instructions.h"
#include "nt/dispatcher.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <cstring>
#include <exception>


namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";

// A task frame's selectors, as the processor's kernel and user segments.
constexpr uint64_t kSelectorCode = 0x10, kSelectorData = 0x2B, kSelectorStack = 0x18, kSelectorFs = 0x53;
constexpr uint64_t kInitialFlags = 0x202;
// Reschedule requests a deleting thread sends at most while it waits for an
// ended task's CPU to decide once more (a CPU that runs answers the first).
constexpr int32_t kStackLeftPolls = 100000;
// Host yields a kill waits at most for a running task's processor to switch
// away: minutes of a processor that answers in microseconds. The processor's
// decisions, not the clock, mark its progress; a clock that tests move in
// small steps must not stretch the wait, nor a slow host cut it short.
constexpr uint64_t kSwitchAwayYields = uint64_t(1) << 28;
// Yields between two reschedule requests to a processor that has not yet
// decided since the kill.
constexpr uint64_t kRescheduleEvery = 4096;
// Room for the largest extended state a signal frame carries: the host's
// save instructions write what the processor has, whatever the CPU layer
// reports.
constexpr uint32_t kMinFpuArea = 16384;
constexpr int32_t kStartFrameBytes = 56;
// How long a dying task waits for an action thread to answer it: as long as
// an action thread is given to end.
constexpr int64_t kApcAnswerLimit = 50000000;

int32_t _min254(int32_t value) { return value > kMaxTaskPriority ? kMaxTaskPriority : value; }

}  // namespace

uint32_t _taskFpuCapacity() { return _fpuAreaSize > kMinFpuArea ? _fpuAreaSize : kMinFpuArea; }

namespace {

void _allocTaskFpu(TaskFpu& fpu) {
  const uint32_t size = _taskFpuCapacity() + 63;
  auto* block = static_cast<uint8_t*>(_allocBlock(size));
  std::memset(block, 0, size);
  fpu.allocation = block;
  fpu.area = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
  fpu.saved = 0;
}

}  // namespace

// ---- RegisterFrame, ContextScope --------------------------------------------

void RegisterFrame::init() {
  std::memset(this, 0, sizeof *this);
  rflags = kInitialFlags;
  cs = kSelectorCode;
  ds = kSelectorData;
  ss = kSelectorStack;
  es = kSelectorData;
  fs = kSelectorFs;
}

ContextScope::ContextScope() : descriptor(reinterpret_cast<TaskContextDescriptor*>(_currentContext())) {}

void ContextScope::enter(uint8_t flags, int32_t level) {
  TaskContextDescriptor* current = reinterpret_cast<TaskContextDescriptor*>(_currentContext());
  if (current == nullptr || _perCpuSlot == 0) return;
  embedded = *current;
  embedded.flags = uint8_t(embedded.flags | flags);
  embedded.depth = uint8_t(embedded.depth + 1);
  if (level >= 0) embedded.level = uint8_t(level);
  embedded.previous = current;
  descriptor = current;
  machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(&embedded));
  entered = 1;
}

ContextScope::~ContextScope() {
  if (entered) machine::writeGsQword(_perCpuSlot, reinterpret_cast<uint64_t>(descriptor));
}

// ---- Timers ----------------------------------------------------------------

TaskTimer::TaskTimer(Task* task) : task(task), queue(task->dispatcher ? &task->dispatcher->timers : nullptr) {}

TaskTimer::~TaskTimer() {
  if (queue != nullptr) queue->remove(this);
}

void ExternTaskTimer::expire(int64_t now) {
  if (rearmFromExpiry) {
    dueTime = now;
    rearmFromExpiry = 0;
  }
  task->trigger();
}

void TimeoutTaskTimer::expire(int64_t) {
  task->timedOut = 1;
  task->woken = 1;
  task->reschedule();
}

// ---- Task --------------------------------------------------------------------

Task::Task(RealTimeDispatcher* d) : SyncObject(false) {
  readyLink.next = readyLink.previous = &readyLink;
  readyLink.task = this;
  id = __atomic_fetch_add(&_nextId, 1, __ATOMIC_SEQ_CST);
  dispatcher = d != nullptr ? d : _targetDispatcher();
  if (_registerHook) _registerHook(this, 1);
}

Task::Task(int32_t priority, void* handle, RealTimeDispatcher* d) : Task(d) {
  handleObject = handle;
  basePriority = relativePriority = queuedPriority = priority;
  effectivePriority = priority;
  requestedCount = 0;
  triggerTimer = new ExternTaskTimer(this);
  timeoutTimer = new TimeoutTaskTimer(this);
}

Task::~Task() {
  if (_registerHook) _registerHook(this, 0);
  // Tasks related to this one lose the relation and recompute.
  while (true) {
    Task* other = nullptr;
    {
      _SpinGuard guard(lock);
      if (relations.empty()) break;
      other = relations.first().task;
      relations.erase(relations.begin());
    }
    {
      _SpinGuard guard(other->lock);
      for (auto it = other->relations.begin(); it != other->relations.end();) {
        it = it->task == this ? other->relations.erase(it) : ++it;
      }
      other->_updateRelativePriority();
    }
  }
  _endApcThread();
  delete triggerTimer;
  delete timeoutTimer;
  syncList.clear();
}

Task* Task::current() {
  if (_executionLevel() != kLevelTask) return nullptr;
  RealTimeDispatcher* d = RealTimeDispatcher::_forCpu(machine::currentCpuIndex());
  return d != nullptr ? d->getCurrentTask() : nullptr;
}

namespace {

void _killTask(Task* task, uint32_t exitCode) { task->kill(exitCode); }

void _waitTask(Task* task, int32_t timeout) { task->waitForWakeup(timeout); }

const TaskOperations _realTimeTaskOperations{&Task::current, &_killTask, &_waitTask};

}  // namespace

void _installRealTimeTaskOperations(bool on) {
  if (on) _offerRealTimeCoreCalls();
  _installTaskOperations(on ? &_realTimeTaskOperations : nullptr);
}

void Task::reschedule() {
  if (dispatcher != nullptr) dispatcher->requeueTask(this, true);
}

void Task::trigger() {
  triggered = 1;
  dormant = 0;
  reschedule();
}

void Task::detachTask(Task* task) {
  // The removed task's own list changes too: its lock first, as for every
  // waiter entry.
  _SpinGuard taskGuard(task->lock);
  _SpinGuard guard(lock);
  _removeEntries(task, kWaiterEntry, true);
}

void Task::_addSyncEntry(SyncObject* object, uint8_t kind, int32_t count) {
  syncList.append(SyncObjectNode{object, kind, count});
}

bool Task::_removeSyncEntry(SyncObject* object, uint8_t kind) {
  for (auto it = syncList.begin(); it != syncList.end(); ++it) {
    if (it->object == object && it->kind == kind) {
      syncList.erase(it);
      return true;
    }
  }
  return false;
}

void Task::_updateRelativePriority() {
  _SpinGuard guard(lock);
  int32_t value = basePriority;
  for (const ChainNode& relation : relations) {
    if (relation.kind == kFollows && relation.task->relativePriority + relation.distance > value) {
      value = relation.task->relativePriority + relation.distance;
    }
  }
  value = _min254(value);
  if (value == relativePriority) return;
  relativePriority = value;
  _updateEffectivePriority();
  for (const ChainNode& relation : relations) {
    if (relation.kind == kFollowedBy) relation.task->_updateRelativePriority();
  }
  reschedule();
}

void Task::_updateEffectivePriority() {
  _SpinGuard guard(lock);
  int32_t value = relativePriority;
  for (const SyncObjectNode& entry : syncList) {
    if (entry.kind == kHeld && entry.object->inheritedPriority > value) value = entry.object->inheritedPriority;
  }
  value = _min254(value);
  if (value == effectivePriority) return;
  effectivePriority = value;
  for (const SyncObjectNode& entry : syncList) {
    if (entry.kind == kWaited) entry.object->_updateInheritedPriority();
  }
  // The ready list follows the new priority now: a raised owner must win
  // against the tasks between its old and its new priority.
  reschedule();
}

int32_t Task::setPriority(int32_t priority) {
  if (priority < 0 || priority > kMaxTaskPriority) {
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid task priority %d", kSource, 230, priority);
  }
  {
    _SpinGuard guard(lock);
    basePriority = priority;
    _updateRelativePriority();
  }
  reschedule();
  return 0;
}

int32_t Task::setPriorityRelative(Task* reference, int32_t distance) {
  if (reference == nullptr || reference == this) {
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid reference task", kSource, 241);
  }
  {
    _SpinGuard referenceGuard(reference->lock);
    _SpinGuard guard(lock);
    relations.append(ChainNode{reference, kFollows, distance});
    reference->relations.append(ChainNode{this, kFollowedBy, distance});
  }
  _updateRelativePriority();
  reschedule();
  return 0;
}

int32_t Task::waitForWakeup(int32_t timeout) {
  if (timeout != 0) {
    timedOut = 0;
    timeoutTimer->dueTime = _taskMasterTime() + timeout;
    timeoutTimer->queue->insert(timeoutTimer);
  }
  __atomic_fetch_or(&state, TASK_WAITING, __ATOMIC_SEQ_CST);
  reschedule();
  if (timeout != 0) {
    timeoutTimer->queue->remove(timeoutTimer);
    if (timedOut) return QXERROR_TIMEOUT;
  }
  return wakeResult;
}

int32_t Task::join(int32_t timeout) {
  Task* waiter = Task::current();
  if (waiter == nullptr || waiter == this) {
    return _reportError(QXERROR_WRONG_CONTEXT, "Task::join not executeable in this context", kSource, 270);
  }
  {
    _SpinGuard guard(joinLock);
    if (dormant) return 0;
    _addWaiter(waiter);
  }
  int32_t result = waiter->waitForWakeup(timeout);
  if ((result & 0xFFFF0000) != QXERROR_TIMEOUT) return result;
  _SpinGuard guard(joinLock);
  if (_removeWaiter(waiter)) return result;
  waiter->woken = 0;
  return 0;
}

void Task::releaseSyncObjects() {
  _SpinGuard guard(lock);
  while (!syncList.empty()) {
    SyncObjectNode entry = syncList.first();
    for (const SyncObjectNode& node : syncList) {
      if (node.kind == kHeld) {
        entry = node;
        break;
      }
    }
    guard.unlock();
    entry.object->detachTask(this);
    guard.relock();
    // An object that did not drop its mirror entry must not hold the loop.
    _removeSyncEntry(entry.object, entry.kind);
  }
}

void Task::_stopTimers() {
  stopTimer();
  if (timeoutTimer != nullptr && timeoutTimer->queue != nullptr) timeoutTimer->queue->remove(timeoutTimer);
}

void Task::exit(bool end) {
  {
    _SpinGuard guard(joinLock);
    dormant = 1;
    while (Task* waiter = _highestWaiter()) {
      _removeWaiter(waiter);
      _wake(waiter, 0);
    }
  }
  releaseSyncObjects();
  if (triggerTimer != nullptr && triggerTimer->active) {
    if (triggerTimer->period != 0) {
      const int64_t now = _taskMasterTime();
      int64_t due = triggerTimer->dueTime;
      if (due <= now) {
        const int64_t late = now - due;
        due += late - late % triggerTimer->period + triggerTimer->period;
      }
      triggerTimer->dueTime = due;
      triggerTimer->queue->insert(triggerTimer);
    } else {
      triggerTimer->active = 0;
    }
  }
  __atomic_fetch_or(&state, TASK_DORMANT, __ATOMIC_SEQ_CST);
  exitAction();
  if (end) restart = 1;
  reschedule();
}

void Task::exitCurrent(uint32_t code) {
  Task* task = Task::current();
  if (task == nullptr) {
    _reportError(QXERROR_WRONG_CONTEXT, "Task::exitCurrent not executeable in this context", kSource, 343);
    std::terminate();
  }
  task->exitCode = code;
  task->exit(true);
  // The activation was abandoned: the next one starts afresh.
  for (;;) task->reschedule();
}

void Task::kill(uint32_t code) {
  if (state & TASK_TERMINATED) return;
  exitCode = code;
  const bool sameCpu = dispatcher->onOwnCpu();
  const bool self = sameCpu && _executionLevel() == kLevelTask && dispatcher->getCurrentTask() == this;
  // Joiners learn of the end like that of an activation.
  auto releaseJoiners = [this] {
    _SpinGuard guard(joinLock);
    dormant = 1;
    while (Task* waiter = _highestWaiter()) {
      _removeWaiter(waiter);
      _wake(waiter, 0);
    }
  };
  if (self) {
    _stopTimers();
    releaseSyncObjects();
    releaseJoiners();
    __atomic_fetch_or(&state, TASK_TERMINATED, __ATOMIC_SEQ_CST);
    for (;;) reschedule();
  }
  __atomic_fetch_or(&state, TASK_TERMINATED, __ATOMIC_SEQ_CST);
  reschedule();
  _stopTimers();
  releaseSyncObjects();
  releaseJoiners();
  // Until its processor switches away the task may still run and use
  // whatever the caller frees next.
  if (!sameCpu) _awaitSwitchedAway();
}

bool Task::_awaitSwitchedAway() {
  RealTimeDispatcher* d = dispatcher;
  // Interrupt routines may not wait.
  const uint8_t level = _executionLevel();
  if (level != kLevelWindows && level != kLevelTask) return !isActive();
  for (uint64_t waits = 0; isActive(); ++waits) {
    // A processor that left its dispatcher runs none of its tasks again.
    if (!__atomic_load_n(&d->serving, __ATOMIC_ACQUIRE)) return false;
    if (waits >= kSwitchAwayYields) {
      _reportError(QXERROR_TIMEOUT, "Task %d still runs on its processor after kill", kSource, __LINE__, id);
      return false;
    }
    // A reschedule that the processor held back behind disabled interrupts
    // is taken when it enables them; asking again costs nothing.
    if (waits % kRescheduleEvery == kRescheduleEvery - 1) d->reschedule();
    ZwYieldExecution();
  }
  return true;
}

void Task::requestAbort() {
  stopTimer();
  abortRequested = 1;
  reschedule();
}

bool Task::pollStopped(int32_t limit) {
  const uint8_t level = _executionLevel();
  if (level != kLevelWindows && level != kLevelTask) return false;
  const int64_t start = _taskMasterTime();
  while (true) {
    if ((state & TASK_TERMINATED) && !isActive()) return true;
    if (_taskMasterTime() - start > limit) return false;
    if (level == kLevelTask) {
      Task* self = Task::current();
      if (self == nullptr) return false;
      self->waitForWakeup(10000);
    } else {
      LARGE_INTEGER interval;
      interval.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
}

int32_t Task::postApc(const _Closure<int32_t()>& closure) {
  if (Task::current() != this) {
    return _reportError(QXERROR_WRONG_CONTEXT, "Task::postApc not executeable in this context", kSource, __LINE__);
  }
  if (apcThread == nullptr) apcThread = new ApcThread(static_cast<Process*>(owner));
  return ApcThread::call(apcThread, this, closure);
}

bool Task::_endApcThread() {
  ApcThread* thread = apcThread;
  apcThread = nullptr;
  return ApcThread::destroy(thread);
}

bool Task::_waitApcAnswered(int64_t limit) {
  const int64_t start = _taskMasterTime();
  while (__atomic_load_n(&apcWaits, __ATOMIC_SEQ_CST) != 0) {
    if (_taskMasterTime() - start > limit) return false;
    Task* self = _executionLevel() == kLevelTask ? Task::current() : nullptr;
    if (self != nullptr && self != this) {
      self->waitForWakeup(10000);
    } else {
      LARGE_INTEGER interval;
      interval.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
  return true;
}

void Task::startTimer(int64_t start, int32_t period) {
  // A task made while real time was off has no dispatcher and so no queue
  // that could expire its timer.
  if (triggerTimer == nullptr || triggerTimer->queue == nullptr) return;
  const int64_t now = _taskMasterTime();
  int64_t due = start > 0 ? start : now - start;
  if (due < now && period != 0) due = now + period - (now - due) % period;
  triggerTimer->queue->remove(triggerTimer);
  triggerTimer->period = period;
  triggerTimer->dueTime = due;
  triggerTimer->rearmFromExpiry = (start <= 0 && period != 0) ? 1 : 0;
  triggerTimer->active = 1;
  triggerTimer->queue->insert(triggerTimer);
}

void Task::stopTimer() {
  if (triggerTimer == nullptr) return;
  triggerTimer->active = 0;
  if (triggerTimer->queue != nullptr) triggerTimer->queue->remove(triggerTimer);
}

// ---- RealTimeTask --------------------------------------------------------------

RealTimeTask::RealTimeTask(RealTimeDispatcher* d) : Task(d) {
  frame.init();
  _allocTaskFpu(fpu);
  _fillDescriptor();
}

RealTimeTask::RealTimeTask(const _Delegate<void()>& body, int32_t priority, int32_t size, void* handle,
                           RealTimeDispatcher* d)
    : Task(priority, handle, d), function(body) {
  frame.init();
  _allocTaskFpu(fpu);
  // The creating context's settings: a task's own at task level, those of
  // the calling Windows thread otherwise, so that a task made on behalf of
  // an application belongs to that application's process.
  targetProcessor = _getTargetProcessor();
  defaultStackSize = _getTaskStackSize();
  owner = _getTaskProcess();
  if (owner == nullptr) owner = _contextProcess();
  if (size <= 0) size = kDefaultTaskStack;
  size = (size + 15) & ~15;
  stack = static_cast<uint8_t*>(_allocBlock(size_t(size) + 8192));
  stackOwned = 1;
  guardPage = (reinterpret_cast<uint64_t>(stack) + 4095) & ~uint64_t(4095);
  stackLimit = guardPage + 4096;
  stackTop = stackLimit + uint64_t(size);
  // An overrun of the stack faults on its guard page instead of writing
  // into the memory below (nothing to do without real-time paging).
  guardRemoved = Memory::removeGuardPage(reinterpret_cast<void*>(guardPage), &guardFrame) ? 1 : 0;
  entry = [](RealTimeTask* task) { _run(task); };
  _fillDescriptor();
  prepareContext();
  __atomic_fetch_or(&state, TASK_DORMANT, __ATOMIC_SEQ_CST);
  dormant = 1;
}

void RealTimeTask::_fillDescriptor() {
  descriptor.cpu = uint8_t(dispatcher != nullptr ? dispatcher->cpuIndex : 0);
  descriptor.level = kLevelTask;
  descriptor.flags = 0;
  descriptor.depth = 0;
  descriptor.owner = owner;
  descriptor.previous = nullptr;
}

void RealTimeTask::prepareContext() {
  frame.init();
  uint64_t sp = (stackTop & ~uint64_t(15)) - kStartFrameBytes;
  std::memset(reinterpret_cast<void*>(sp), 0, kStartFrameBytes);
  frame.rsp = sp;
  frame.saveStack = sp;
  frame.rip = reinterpret_cast<uint64_t>(&RealTimeTask::_run);
  frame.rcx = reinterpret_cast<uint64_t>(this);
  frame.rflags = kInitialFlags;
  frame.context = &descriptor;
  frame.perCpu58 = reinterpret_cast<uint64_t>(tlsSlots);
  frame.perCpu60 = reinterpret_cast<uint64_t>(owner);
  fpu.saved = 0;
}

int32_t RealTimeTask::stackUsed() {
  uint64_t sp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  return int32_t(stackTop - sp);
}

void RealTimeTask::_run(RealTimeTask* task) {
  for (;;) {
    task->exitCode = 0;
    // Kernel-DLL thread-local storage: the slot array is what Win32 code
    // finds at GS offset 0x58.
    task->frame.perCpu58 = reinterpret_cast<uint64_t>(task->tlsSlots);
    task->frame.perCpu60 = reinterpret_cast<uint64_t>(task->owner);
    machine::writeGsQword(0x58, task->frame.perCpu58);
    machine::writeGsQword(0x60, task->frame.perCpu60);
    try {
      if (TaskModuleTls* tls = _taskModuleTls()) tls->initModuleTls(task, false);
      task->function();
    } catch (const std::exception& e) {
      _reportError(QXERROR_INTERNAL, "Exception in task %d: %s", kSource, 470, task->id, e.what());
    } catch (...) {
      _reportError(QXERROR_INTERNAL, "Exception in task %d", kSource, 472, task->id);
    }
    task->exit(false);
  }
}

// The decision that drops an ended task's context returns through the
// task's stack on its way to the next context: the stack is left for sure
// once the CPU has decided again, which a reschedule request brings about.
void RealTimeTask::_awaitStackLeft() {
  RealTimeDispatcher* d = dispatcher;
  if (d == nullptr || d->switchCall == nullptr || Task::current() == this) return;
  const uint64_t seen = __atomic_load_n(&d->decisions, __ATOMIC_ACQUIRE);
  for (int32_t i = 0; i < kStackLeftPolls && __atomic_load_n(&d->decisions, __ATOMIC_ACQUIRE) == seen; ++i) {
    if (d->stopRequested) return;
    // A processor that serves none of the dispatcher's contexts (never
    // booted into it, or gone back to its boot's own) is on none of its
    // stacks: no decision would come, and asking for one is in vain.
    if (!__atomic_load_n(&d->serving, __ATOMIC_ACQUIRE)) return;
    d->reschedule();
    ZwYieldExecution();
  }
}

RealTimeTask::~RealTimeTask() {
  // Without a dispatcher (made while real time was off) the task never ran.
  if (entry != nullptr && dispatcher != nullptr) {
    stopTimer();
    abortRequested = 1;
    reschedule();
    if (!pollStopped(1000000)) kill(0);
    // Never freed while its CPU may still run it.
    while (isActive()) ZwYieldExecution();
    _awaitStackLeft();
  }
  // An action thread hands its answer to a record on this task's stack and
  // then wakes the task: neither may go before it has. A thread that never
  // answers keeps the stack.
  const bool answered = _waitApcAnswered(kApcAnswerLimit);
  if (!_endApcThread() || !answered) stackOwned = 0;
  if (dispatcher != nullptr) dispatcher->detachTask(this);
  if (guardRemoved) Memory::restoreGuardPage(reinterpret_cast<void*>(guardPage), guardFrame);
  if (stackOwned) {
#if defined(__SANITIZE_ADDRESS__)
    // Frames the task never returned from (it was killed or switched away
    // for good) leave their red zones in the stack's shadow, and the heap
    // keeps its bookkeeping inside free blocks.
    __asan_unpoison_memory_region(reinterpret_cast<void*>(stackLimit), size_t(stackTop - stackLimit));
#endif
    _freeBlock(stack);
  }
  _freeBlock(fpu.allocation);
  for (void*& allocation : tlsAllocations) {
    _freeBlock(allocation);
    allocation = nullptr;
  }
}

}  // namespace QXC
