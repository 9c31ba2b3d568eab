// Real-time tasks: identity, priorities and their derivation, the state word
// and the request bytes through which other code asks the dispatcher to
// change it, the task's own stack, register frame and extended-state area,
// its trigger and time-out timers, blocking and waking, joining, ending and
// killing. ContextScope switches the per-CPU execution-context descriptor.
#pragma once

#include "kclosure.h"
#include "kernel/tasksync.h"
#include "kalloc.h"
#include "klist.h"
#include "klock.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class RealTimeDispatcher;
class LocalRealTimer;
class ApcThread;

// State bits.
constexpr uint32_t TASK_DORMANT = 0x01;
constexpr uint32_t TASK_WAITING = 0x08;
constexpr uint32_t TASK_SUSPENDED = 0x10;
constexpr uint32_t TASK_TERMINATED = 0x20;
constexpr uint32_t TASK_HALTED = 0x40;
constexpr uint32_t kTaskNotRunnable = 0x79;

constexpr int32_t kDefaultTaskStack = 0x10000;
constexpr int32_t kDefaultTargetProcessor = 0x40000000;

// The saved processor context of a task; the switch code reads and writes it
// at these offsets.
struct RegisterFrame {
  uint64_t rip, rflags;
  uint64_t rax, rcx, rdx, rbx, rsi, rdi, rsp, rbp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t cs, ds, ss, es, fs;
  uint64_t unused;
  uint64_t cr3;
  void* context;       // the current-context slot's value
  uint64_t saveStack;  // stack pointer of a cooperative save
  uint64_t live;       // 1 while loaded on a CPU
  uint64_t perCpu58, perCpu60;
  void init();
};
static_assert(offsetof(RegisterFrame, rax) == 16 && offsetof(RegisterFrame, rsp) == 64 &&
              offsetof(RegisterFrame, r8) == 80 && offsetof(RegisterFrame, r15) == 136 &&
              offsetof(RegisterFrame, cs) == 144 && offsetof(RegisterFrame, fs) == 176 &&
              offsetof(RegisterFrame, cr3) == 192 && offsetof(RegisterFrame, context) == 200 &&
              offsetof(RegisterFrame, saveStack) == 208 && offsetof(RegisterFrame, live) == 216 &&
              offsetof(RegisterFrame, perCpu58) == 224 && offsetof(RegisterFrame, perCpu60) == 232);
static_assert(sizeof(RegisterFrame) == 240);

// Extended-state record of a task (same layout as the interrupt records').
struct TaskFpu {
  void* allocation;
  void* area;  // 64-byte aligned
  uint64_t cr0;
  uint8_t saved;
  uint8_t pad[7];
};
static_assert(sizeof(TaskFpu) == 32 && offsetof(TaskFpu, area) == 8 && offsetof(TaskFpu, cr0) == 16 &&
              offsetof(TaskFpu, saved) == 24);

// A master-time event of a task, kept in the timer queue of its CPU.
class TaskTimer {
 public:
  TaskTimer(Task* task);
  virtual ~TaskTimer();
  virtual void expire(int64_t now) = 0;
  // Queue link and key (the negated due time).
  TaskTimer* next = nullptr;
  TaskTimer* previous = nullptr;
  int64_t key = 0;
  uint8_t inQueue = 0;
  Task* task;
  LocalRealTimer* queue;
  int64_t dueTime = 0;
};

class ExternTaskTimer : public TaskTimer {
 public:
  using TaskTimer::TaskTimer;
  void expire(int64_t now) override;
  volatile uint8_t active = 0;
  int32_t period = 0;
  uint8_t rearmFromExpiry = 0;
};

class TimeoutTaskTimer : public TaskTimer {
 public:
  using TaskTimer::TaskTimer;
  void expire(int64_t now) override;
};

// The execution-context descriptor (20 bytes, the per-CPU layout).
#pragma pack(push, 1)
struct TaskContextDescriptor {
  uint8_t cpu;
  uint8_t level;
  uint8_t flags;
  uint8_t depth;
  void* owner;
  TaskContextDescriptor* previous;
};
#pragma pack(pop)
static_assert(sizeof(TaskContextDescriptor) == 20);

class Task : public SyncObject {
 public:
  enum : uint8_t { kWaited = 0, kHeld = 1 };
  enum : uint8_t { kFollowedBy = 0, kFollows = 1 };
  struct ChainNode {
    Task* task;
    uint8_t kind;
    int32_t distance;
  };
  struct SyncObjectNode {
    SyncObject* object;
    uint8_t kind;
    int32_t count;
  };
  static_assert(sizeof(ChainNode) == 16 && sizeof(SyncObjectNode) == 16);

  // The bare task of a dispatcher's idle context.
  explicit Task(RealTimeDispatcher* dispatcher);
  Task(int32_t priority, void* handleObject, RealTimeDispatcher* dispatcher);
  ~Task() override;

  // Slot order as the dispatcher and the objects call them.
  void detachTask(Task* task) override;
  virtual void reschedule();
  virtual bool isSchedulable() { return true; }
  virtual int32_t stackSize() { return 0; }
  virtual int32_t stackUsed() { return 0; }
  virtual void prepareContext() = 0;
  virtual bool isActive() = 0;
  virtual void releaseSyncObjects();

  static Task* current();
  [[noreturn]] static void exitCurrent(uint32_t code);
  int32_t waitForWakeup(int32_t timeout);
  int32_t join(int32_t timeout);
  void kill(uint32_t code);
  void requestAbort();
  bool pollStopped(int32_t limit);
  void startTimer(int64_t start, int32_t period);
  void stopTimer();
  // Refuses a priority outside 0..254 with the bad-parameter code.
  int32_t setPriority(int32_t priority);
  int32_t setPriorityRelative(Task* reference, int32_t distance);
  void exit(bool end);
  void trigger();
  // Runs closure on this task's own action thread (a Windows system thread
  // of the task's process, started on first use) and returns its result.
  // The task blocks meanwhile and its CPU runs other tasks. Only the current
  // task may post; any other caller gets QXERROR_WRONG_CONTEXT.
  int32_t postApc(const _Closure<int32_t()>& closure);

  void _updateRelativePriority();
  void _updateEffectivePriority();
  void _addSyncEntry(SyncObject* object, uint8_t kind, int32_t count);
  bool _removeSyncEntry(SyncObject* object, uint8_t kind);
  bool runnable() const { return (state & kTaskNotRunnable) == 0; }

  // The ready-list link, which knows its task.
  struct ReadyLink : _ListLink {
    Task* task;
  };
  ReadyLink readyLink;
  int32_t id;
  RealTimeDispatcher* dispatcher;
  int32_t targetProcessor = kDefaultTargetProcessor;
  int32_t defaultStackSize = kDefaultTaskStack;
  void* owner = nullptr;
  void* handleObject = nullptr;
  volatile int32_t wakeResult = 0;
  volatile uint8_t timedOut = 0;
  int32_t queuedPriority = 0;
  volatile uint32_t state = 0;
  volatile uint8_t triggered = 0;
  volatile uint8_t woken = 0;
  volatile uint8_t requeue = 0;
  volatile uint8_t restart = 0;
  volatile uint8_t dormant = 1;
  volatile uint8_t abortRequested = 0;
  uint8_t queued = 0;
  uint32_t exitCode = 0;
  // The Win32 last-error value of the task's kernel-DLL code.
  uint32_t lastError = 0;
  _List<ChainNode> relations;
  ExternTaskTimer* triggerTimer = nullptr;
  TimeoutTaskTimer* timeoutTimer = nullptr;
  _List<SyncObjectNode> syncList;
  int32_t basePriority = 0;
  int32_t relativePriority = 0;
  volatile int32_t effectivePriority = 0;
  int32_t requestedCount = 0;
  _Delegate<void()> exitAction;
  ApcThread* apcThread = nullptr;
  // Actions of this task's that an action thread (its own or a process's)
  // has not yet answered: the waiter record of each lies on the task's stack.
  volatile int32_t apcWaits = 0;
  SpinLock joinLock;

  // Tasks created so far (the next id).
  static inline volatile int32_t _nextId = 0;
  // Creation and deletion of tasks, for the task service's id map and the
  // debug monitor's events (kind 1 created, 0 deleted).
  static inline void (*_registerHook)(Task* task, int kind) = nullptr;

 protected:
  void _stopTimers();
  // Waits until the processor of a killed task has switched away from it,
  // however long its clock takes; false when the processor no longer serves
  // its dispatcher or never answered.
  bool _awaitSwitchedAway();
  // Stops and deletes the action thread; false when it did not end in time
  // and so may still write into the task (its stack included).
  bool _endApcThread();
  // Waits until no action thread still has to answer this task (up to
  // limit); false when one still has.
  bool _waitApcAnswered(int64_t limit);
};

// A task's chains and sync-object list, like the waiter lists, take their
// nodes from fixed-block pools (created at memory activation).
using _TaskChainNodePool = _AllocationBlock<_List<Task::ChainNode, 0>::Node, 0x40000, 1>;
using _TaskSyncObjectNodePool = _AllocationBlock<_List<Task::SyncObjectNode, 0>::Node, 0x40000, 1>;
template <>
struct _NodeStorage<_List<Task::ChainNode, 0>::Node> {
  static void* alloc() { return _TaskChainNodePool::alloc(); }
  static void free(void* node) { _TaskChainNodePool::release(static_cast<_List<Task::ChainNode, 0>::Node*>(node)); }
};
template <>
struct _NodeStorage<_List<Task::SyncObjectNode, 0>::Node> {
  static void* alloc() { return _TaskSyncObjectNodePool::alloc(); }
  static void free(void* node) {
    _TaskSyncObjectNodePool::release(static_cast<_List<Task::SyncObjectNode, 0>::Node*>(node));
  }
};

class RealTimeTask : public Task {
 public:
  RealTimeTask(const _Delegate<void()>& function, int32_t priority, int32_t stackSize, void* handleObject,
               RealTimeDispatcher* dispatcher);
  ~RealTimeTask() override;
  int32_t stackSize() override { return int32_t(stackTop - stackLimit); }
  int32_t stackUsed() override;
  void prepareContext() override;
  bool isActive() override { return frame.live != 0; }
  void _awaitStackLeft();

  // The start routine of every activation.
  static void __attribute__((ms_abi, noreturn)) _run(RealTimeTask* task);

  void* tlsSlots[64] = {};
  void* tlsAllocations[64] = {};
  // The load of the kernel DLL whose block each slot holds (0: none), so a
  // TLS index that a later DLL takes over gets a block of its own.
  uint64_t tlsSerials[64] = {};
  uint8_t tlsAttached = 0;
  uint8_t tlsAllocated = 0;
  // Set when the kernel DLLs of the task's process have had their thread
  // attach on this task: its thread detach is then owed at thread end.
  uint8_t dllThreadAttached = 0;
  TaskContextDescriptor descriptor{};
  RegisterFrame frame{};
  TaskFpu fpu{};
  void (*entry)(RealTimeTask*) = nullptr;
  uint8_t* stack = nullptr;
  uint8_t stackOwned = 0;
  uint64_t guardPage = 0, stackLimit = 0, stackTop = 0;
  // The guard page is out of the real-time address space; its frame for
  // the give-back.
  uint8_t guardRemoved = 0;
  uint64_t guardFrame = 0;
  _Delegate<void()> function;

 protected:
  friend class RealTimeDispatcher;
  // The idle task of a dispatcher: no stack, no function, no timers.
  explicit RealTimeTask(RealTimeDispatcher* dispatcher);
  void _fillDescriptor();
};

// The guard that makes another execution-context descriptor current.
class ContextScope {
 public:
  ContextScope();
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  // Enters a copy of the current descriptor with flags ORed in and depth + 1;
  // with level >= 0 the copy gets that level.
  void enter(uint8_t flags, int32_t level = -1);

  TaskContextDescriptor* descriptor;
  TaskContextDescriptor embedded{};
  uint8_t entered = 0;
};

// Gives the support library's raise helpers and lock polling the tasks of the
// real-time core (on), or takes them away (off): a raise inside a task ends
// the task, and a task that polls sleeps on its own timed wait.
void _installRealTimeTaskOperations(bool on);

}  // namespace QXC
