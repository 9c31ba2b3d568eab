// Tasks as applications hold them: the handle object of a task (KrnlTask,
// object type 68) with the callback it runs, and the proxy real-time task
// (UserThreadTask) through which a Windows thread runs code at task level,
// both built on ExtendedTask, a real-time task whose body is a virtual method.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "kernel/krnlobject.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "kksyslib/sysbasics.h"
#include "kptr.h"
#include "qxapitable.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class KrnlCallBack;
class RealTimeDispatcher;

// The limit within which an aborted task must stop before it is killed.
constexpr int32_t kTaskAbortLimit = 5000000;
// Creation flag that asks for a ring-3 callback (the task runs in an
// application thread).
constexpr uint32_t kTaskFlagUserThread = 0x80;
constexpr int32_t kTaskContextMarker = 0x0B00;

// A real-time task that runs the virtual run of its owner.
class ExtendedTask {
 public:
  // Creates a RealTimeTask of the priority with a 64 KB stack on dispatcher
  // (null: the calling context's target dispatcher).
  ExtendedTask(int32_t priority, RealTimeDispatcher* dispatcher = nullptr);
  virtual ~ExtendedTask();
  ExtendedTask(const ExtendedTask&) = delete;
  ExtendedTask& operator=(const ExtendedTask&) = delete;

  // The task's body; one call per activation.
  virtual void run() = 0;

  RealTimeTask* realTimeTask() const { return static_cast<RealTimeTask*>(task); }

  Task* task = nullptr;
  uint8_t ownsTask = 0;
};

// The proxy task of a Windows thread: the thread hands it a closure, sleeps
// on a Windows event, and wakes with the closure's result once the proxy
// task has run it at task level.
class UserThreadTask final : public ExtendedTask, public SmartObj {
 public:
  // trigger: start the proxy's endless activation at once.
  explicit UserThreadTask(bool trigger, RealTimeDispatcher* dispatcher = nullptr);
  ~UserThreadTask() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* object) { _freeBlock(object); }

  // The proxy task's loop.
  void run() override;
  // On the Windows thread: runs closure in the proxy task and returns its
  // result; QXERROR_ABORTED once aborted. Raises QXERROR_WRONG_CONTEXT at task level.
  int32_t run(const _Closure<int32_t()>& closure);
  // Stops the proxy task: released waiters get QXERROR_ABORTED; a task that does
  // not stop within timeout is killed with exitCode.
  void abort(int32_t timeout, uint32_t exitCode);

  // The exit step of the proxy task (its exitAction).
  void _exitStep();
  // Wakes the Windows thread; from real-time levels through the event
  // service's worker, at most once until the thread has woken.
  void _setWindowsEvent();
  void _releaseDispatcherLock();

  uint8_t isUserProcess = 0;
  // The previous mode of the thread that handed the call over: the call runs
  // with it, so copies to and from that thread's memory are checked as its own.
  uint8_t callerMode = 0;
  Event windowsEvent{0};
  TaskEvent startEvent{false};
  _Delegate<int32_t()> call;
  volatile int32_t result = 0;
  volatile uint8_t aborted = 0;
  // A call ended the task (it exited instead of returning).
  volatile uint8_t ended = 0;
  volatile uint8_t inCall = 0;
  uint8_t holdsDispatcherLock = 0;
  volatile uint8_t lockHeld = 0;
  RealTimeDispatcher* dispatcher = nullptr;
  volatile uint8_t eventQueued = 0;
};

// The task context record of QX_getTaskContext (packed, 184 bytes).
using ::QXDebugMonitorContext;

// The data a ring-0 task hands its callback routine.
struct KrnlTaskContext {
  int32_t marker = kTaskContextMarker;
  int32_t reserved = 0;
};

class KrnlTask final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeTask;

  // From an existing callback (QX_createTask).
  KrnlTask(int32_t type, const _string<char>& name, uint32_t flags, KrnlCallBack* callBack, int32_t priority,
           int32_t stackSize, RealTimeDispatcher* dispatcher);
  // Creates its own callback from routine and argument first: with 0x80 in
  // callBackFlags a ring-3 callback, else a ring-0 one (QX_createTaskDirect,
  // QX_createKernelTask).
  KrnlTask(int32_t type, const _string<char>& name, uint32_t flags, void* routine, void* argument,
           uint32_t callBackFlags, int32_t priority, int32_t stackSize, RealTimeDispatcher* dispatcher);
  ~KrnlTask() override;

  void abort() override;
  int32_t init() override;
  // The answer of the task's callback.
  // The answer of the task's callback.
  bool isTarget32Bit() override;
  // Trigger through a handler slot or QX_triggerTask.
  int32_t signal(CallContext* context, int32_t count) override;
  Task* getTask() const { return task; }

  // On the application thread lent to a ring-3 task (classic entry 72).
  int32_t waitForTrigger(int32_t* taskId);
  void getContext(QXDebugMonitorContext* record);
  // Classic entry 72 may enter: the task waits for its application thread,
  // or the calling thread is that thread coming back for the next round.
  bool acceptsThread(uint64_t threadId) const;

  int32_t handleNumber = 0;
  Task* task = nullptr;
  uint8_t ownsTask = 0;
  KrnlCallBack* callBack = nullptr;
  uint8_t ownsCallBack = 0;
  Event* creationEvent = nullptr;
  uint8_t ownsCreationEvent = 0;
  _Ptr<UserThreadTask> userThreadTask;
  KrnlTaskContext context;
  int32_t handleAgain = 0;
  int32_t priority = 0;
  int32_t stackSize = 0;
  RealTimeDispatcher* dispatcher = nullptr;
  uint8_t wantsOwnCallBack = 0;
  // The Windows thread id of the application thread, once it came.
  uint64_t applicationThread = 0;

 private:
  void _createRealTimeTask();
};

// The Windows thread's proxy task, made on first use (null without a
// real-time dispatcher).
UserThreadTask* _currentUserThreadTask();
// Starts the dedicated processor of dispatcher if it is not running yet: a
// task put on a processor that is down would never run. 0 or the boot's code.
int32_t _bootCpuOf(RealTimeDispatcher* dispatcher);

// _runAtTaskLevel (kernel/krnlobject.h) of the real-time core, which the
// composition root hands to the frame.
int32_t _runAtRealTimeTaskLevel(const char* name, const _Closure<int32_t()>& call);

}  // namespace QXC
