// The per-process action thread.
#include "krnl0lib/frame/apcthread.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/percpu.h"
#include "hw/realtimecore.h"
#include "kernel/task.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/realtimecalls.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/types.h"

#include <atomic>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/frame/apcthread";
constexpr LONGLONG kStopWait = 50000000;  // 5 s in 100 ns

// Action threads started and not yet ended, and the event the last one to end
// sets (auto-reset: a set that nobody consumed yet is kept for the next wait).
std::atomic<int32_t> _threadsRunning{0};
struct AllEndedEvent {
  KEVENT event;
  AllEndedEvent() { KeInitializeEvent(&event, SynchronizationEvent, FALSE); }
};
AllEndedEvent _allEnded;

std::atomic_ref<uint32_t> _stateOf(ApcWaiter* waiter) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(waiter->state));
}

void _blockUntilRun(ApcWaiter* waiter) {
  auto state = _stateOf(waiter);
  for (uint32_t s = state.load(); (s & ApcWaiter::kWaiting) != 0; s = state.load()) state.wait(s);
}

void _wake(ApcWaiter* waiter) {
  if (Task* task = waiter->task) {
    // A task exists only with the real-time core, whose calls are then in.
    // The waiter record lives on the task's stack and is not touched once
    // the request is out.
    _frameRealTimeCalls()->wakeApcWaiter(task);
    return;
  }
  auto state = _stateOf(waiter);
  state.fetch_and(~ApcWaiter::kWaiting);
  state.notify_all();
}

// Runs body on the current process's action thread and waits for it: the
// creation and the end of an action thread belong to Windows level.
template <typename Body>
void _onCurrentActionThread(Body body) {
  Process* current = Process::current();
  if (current == nullptr || current->apcThread == nullptr) {
    body();
    return;
  }
  ApcThread::execute(current->apcThread, nullptr, _Delegate<void()>(body).closure(), true);
}

}  // namespace

ApcThread::ApcThread(Process* process) : process(process) {
  KeInitializeEvent(&work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&ended, NotificationEvent, FALSE);
  if (_executionLevel() == kLevelWindows) {
    _start();
  } else {
    _onCurrentActionThread([this] { _start(); });
  }
}

void ApcThread::_start() {
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.Attributes = OBJ_KERNEL_HANDLE;
  HANDLE handle = nullptr;
  _threadsRunning.fetch_add(1);
  NTSTATUS status = PsCreateSystemThread(&handle, 0x1FFFFF, &attributes, nullptr, nullptr, &ApcThread::_run, this);
  if (status < 0) {
    if (_threadsRunning.fetch_sub(1) == 1) KeSetEvent(&_allEnded.event, 0, FALSE);
    SourcePosition position(kSource, __LINE__);
    XNtError error("PsCreateSystemThread", status);
    _throwException(position, error);
  }
  ZwClose(handle);
}

ApcThread::~ApcThread() {
  if (_executionLevel() == kLevelWindows) {
    requestStop();
  } else {
    _onCurrentActionThread([this] { requestStop(); });
  }
  // Actions queued after the end are not run: the queue's destructor
  // discards them.
}

bool ApcThread::destroy(ApcThread* thread) {
  if (thread == nullptr) return true;
  bool ended = false;
  auto body = [thread, &ended] {
    ended = thread->requestStop();
    if (ended) delete thread;
  };
  if (_executionLevel() == kLevelWindows) {
    body();
  } else {
    _onCurrentActionThread(body);
  }
  return ended;
}

bool ApcThread::requestStop() {
  if (stopped_) return true;
  __atomic_store_n(&stop, 1, __ATOMIC_SEQ_CST);
  KeSetEvent(&work, 0, FALSE);
  KeSetKernelStackSwapEnable(FALSE);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -kStopWait;
  NTSTATUS status = KeWaitForSingleObject(&ended, Executive, KernelMode, FALSE, &timeout);
  KeSetKernelStackSwapEnable(TRUE);
  if (status == STATUS_TIMEOUT) {
    if (__atomic_exchange_n(&endState_, uint32_t(kAbandoned), __ATOMIC_SEQ_CST) != kEnded) {
      // Freeing the record now would pull it from under the running thread:
      // it frees it itself when it ends.
      _reportError(QXERROR_TIMEOUT, "Timeout while waiting for APC-thread termination", kSource, __LINE__);
      return false;
    }
    // It ended just after the time ran out; its signal is on the way.
    KeWaitForSingleObject(&ended, Executive, KernelMode, FALSE, nullptr);
  }
  stopped_ = 1;
  return true;
}

void ApcThread::waitForAllEnded() {
  while (_threadsRunning.load() != 0) KeWaitForSingleObject(&_allEnded.event, Executive, KernelMode, FALSE, nullptr);
}

void ApcThread::_queue(ApcThread* thread, ApcAction& action) {
  ApcWaiter waiter;
  if (action.wait) {
    const RealTimeCoreCalls* core = _realTimeCoreCalls();
    waiter.task = core != nullptr ? core->currentTask() : nullptr;
    // The waiting state is set before the action is published, so a thread
    // that runs it at once finds something to clear.
    if (waiter.task == nullptr) {
      waiter.state = ApcWaiter::kWaiting;
    } else {
      __atomic_add_fetch(&waiter.task->apcWaits, 1, __ATOMIC_SEQ_CST);
    }
    action.waiter = &waiter;
  }
  thread->actions.push(action);
  // The queue holds its own copy. A task killed while it waits never
  // returns here, so nothing of the action may stay allocated on its stack.
  action.action = _Delegate<void()>();
  action.function = _Delegate<int32_t()>();
  KeSetEvent(&thread->work, 0, FALSE);
  if (!action.wait) return;
  if (waiter.task != nullptr) {
    // Nothing else wakes a task that waits for its action: exactly one
    // wake-up comes, from the thread.
    _realTimeCoreCalls()->waitForWakeup(waiter.task, 0);
  } else {
    _blockUntilRun(&waiter);
  }
  action.result = __atomic_load_n(&waiter.result, __ATOMIC_ACQUIRE);
}

void ApcThread::execute(ApcThread* thread, void* target, const _Closure<void()>& closure, bool wait) {
  ApcAction action;
  action.target = target;
  action.action = closure;
  action.wait = wait ? 1 : 0;
  _queue(thread, action);
}

int32_t ApcThread::call(ApcThread* thread, void* target, const _Closure<int32_t()>& closure) {
  ApcAction action;
  action.target = target;
  action.function = closure;
  action.wait = 1;
  _queue(thread, action);
  return action.result;
}

void ApcThread::_run(PVOID context) {
  auto* self = static_cast<ApcThread*>(context);
  KAPC_STATE attachment;
  bool attached = self->process != nullptr && self->process->process != nullptr;
  if (attached) KeStackAttachProcess(self->process->process, &attachment);
  while (!__atomic_load_n(&self->stop, __ATOMIC_SEQ_CST)) {
    KeWaitForSingleObject(&self->work, Executive, KernelMode, FALSE, nullptr);
    ApcAction action;
    while (self->actions.pop(&action)) {
      // Tasks that the action starts take the CPU and stack size of the task
      // that waits for it. Only a waiting task is sure to be still there.
      if (action.wait && action.waiter != nullptr && action.waiter->task != nullptr) {
        if (const FrameRealTimeCalls* calls = _frameRealTimeCalls()) calls->adoptTaskSettings(action.waiter->task);
      }
      NTSTATUS caught = SehGuard([&] {
        if (!action.action.isDefault()) {
          action.action();
        } else {
          action.result = action.function();
        }
      });
      if (caught != 0) {
        action.result = _reportError(QXERROR_INTERNAL, "Apc action crashed", kSource, __LINE__);
        _log("EXCEPTION (%08X)! base=%p", unsigned(caught), _kernel() != nullptr && _kernel()->driverObject != nullptr
                                                                ? _kernel()->driverObject->DriverStart
                                                                : nullptr);
      }
      __atomic_add_fetch(&self->run_, 1, __ATOMIC_RELEASE);
      if (action.wait && action.waiter != nullptr) {
        __atomic_store_n(&action.waiter->result, action.result, __ATOMIC_RELEASE);
        _wake(action.waiter);
      }
      action = ApcAction();
    }
  }
  if (attached) KeUnstackDetachProcess(&attachment);
  if (__atomic_exchange_n(&self->endState_, uint32_t(kEnded), __ATOMIC_SEQ_CST) == kAbandoned) {
    // The stopper gave up waiting and left the record to this thread.
    self->stopped_ = 1;
    delete self;
  } else {
    KeSetEvent(&self->ended, 0, FALSE);
  }
  if (_threadsRunning.fetch_sub(1) == 1) KeSetEvent(&_allEnded.event, 0, FALSE);
  PsTerminateSystemThread(0);
}

}  // namespace QXC
