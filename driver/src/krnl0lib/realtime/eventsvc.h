// The event service: events shared between Windows threads and real-time
// tasks, named events opened by several handles (and processes), quick
// mutexes at five levels, and window messages posted to user mode through
// registered pipes.
//
// Real-time code never calls the Windows kernel: setting, resetting or
// pulsing a Windows event above DISPATCH_LEVEL leaves the action in the
// event record's pending-action byte, and the first such action queues the
// record for the service's worker, which carries out the last action of
// every queued record on a Windows CPU (EventSvc::queueAction / runActions).
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "kernel/qxflags.h"
#include "kernel/tasksync.h"
#include "kksyslib/sysbasics.h"
#include "klock.h"
#include "klockfree.h"
#include "kptr.h"
#include "krnl0lib/frame/kernel.h"
#include "ktree.h"
#include "nt/dispatcher.h"

#include <cstdint>

namespace QXC {

// Creation flags of events and quick mutexes: QXF_KERNEL_EXEC makes a task
// event or a real-time quick mutex, QXF_USER_EXEC a quick mutex of Windows
// threads.
constexpr int32_t kEventManualReset = 0x00200000;

// Quick-mutex levels: the three Windows levels raise the IRQL, the task level
// is a task mutex, the processor level disables interrupts.
constexpr int32_t QX_APP_LEVEL = 0;
constexpr int32_t QX_DPC_LEVEL = 1;
constexpr int32_t QX_IPI_LEVEL = 2;
constexpr int32_t QX_TASK_LEVEL = 3;
constexpr int32_t QX_CPU_LEVEL = 4;

// Units of the gate semaphore: one per Windows waiter that may be inside.
constexpr int32_t kEventGateUnits = 65535;

class _NamedEvent;

// The event behind one or more event handles (abstract; shared and counted).
class UserEvent : public SmartObj {
 public:
  ~UserEvent() override = default;
  virtual bool isTaskEvent() = 0;
  virtual void set() = 0;
  virtual void reset() = 0;
  virtual void pulse() = 0;
  // 1 signalled, 0 not.
  virtual int32_t getState() = 0;
  // 0 signalled, QXERROR_TIMEOUT time-out, QXERROR_WRONG_CONTEXT wrong context,
  // QXERROR_ABORTED closed.
  virtual int32_t waitFor(int32_t timeout) = 0;
  // The close of the last handle: every waiter, present or coming, leaves
  // with QXERROR_ABORTED.
  virtual void close() = 0;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* event) { _freeBlock(event); }

  // The holder of a named event; it is emptied when the last reference goes.
  _NamedEvent* holder = nullptr;
};

// The last reference to a named event empties its holder first.
template <>
struct _RefCounting<UserEvent> {
  static void addRef(UserEvent* p) { _atomicAdd32(&p->refCount, 1); }
  static void release(UserEvent* p);
};

// A Windows kernel event (through the foundation's Event record) and the
// gate every Windows waiter passes, so that its destruction can wait until
// all waiters have left.
class UserWinEvent final : public UserEvent {
 public:
  explicit UserWinEvent(bool manualReset);
  // Windows context only.
  ~UserWinEvent() override;
  bool isTaskEvent() override { return false; }
  void set() override { event.set(); }
  void reset() override { event.clear(); }
  void pulse() override { event.pulse(); }
  int32_t getState() override;
  int32_t waitFor(int32_t timeout) override;
  void close() override;

  Event event;
  KSEMAPHORE gate;
  volatile uint8_t closed = 0;
};

class UserTaskEvent final : public UserEvent {
 public:
  explicit UserTaskEvent(bool manualReset) : event(manualReset) {}
  ~UserTaskEvent() override;
  bool isTaskEvent() override { return true; }
  void set() override { event.set(); }
  void reset() override { event.reset(); }
  void pulse() override { event.pulse(); }
  int32_t getState() override { return __atomic_load_n(&event.signalled, __ATOMIC_ACQUIRE) != 0 ? 1 : 0; }
  int32_t waitFor(int32_t timeout) override;
  void close() override { event.close(); }

  TaskEvent event;
};

// Named events: the holder of one name (its entry in EventSvc::namedEvents).
class _NamedEvent {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* holder) { _freeBlock(holder); }

  SpinLock lock;
  UserEvent* event = nullptr;  // not counted: the holder is emptied when the event goes
};

// The kernel object behind an event handle (type 65).
class KrnlEvent final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeEvent;
  KrnlEvent(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlEvent() override;

  void clearError() override;
  int32_t setError(int32_t code) override;
  int32_t init() override { return createObject(); }
  void shutdown() override;
  // The signal entry of a handler slot: sets the event unless the object is
  // terminated (the stored error) or disabled.
  int32_t signal(CallContext* context, int32_t count) override;

  int32_t createObject();
  bool isTaskEvent() const { return (flags & QXF_KERNEL_EXEC) != 0; }
  bool isManualReset() const { return (flags & kEventManualReset) != 0; }

  _Ptr<UserEvent> event;
  uint8_t abortedOnce = 0;
};

// ---- quick mutexes ----------------------------------------------------------------

class UserQuickMutex {
 public:
  virtual ~UserQuickMutex() = default;
  // 0 taken, QXERROR_ALREADY_HELD already held by the caller, or the lock's code.
  virtual int32_t request() = 0;
  virtual int32_t release() = 0;
  // The close of the handle: a request that would block fails instead.
  virtual void close() {}

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* mutex) { _freeBlock(mutex); }
};

class UserWinQuickMutex final : public UserQuickMutex {
 public:
  explicit UserWinQuickMutex(uint8_t irql);
  int32_t request() override;
  int32_t release() override;
  IrqlSpinLock lock;
};

class UserTaskQuickMutex final : public UserQuickMutex {
 public:
  ~UserTaskQuickMutex() override;
  int32_t request() override;
  int32_t release() override;
  void close() override { mutex.close(); }
  TaskMutex mutex;
};

class UserSpinLock final : public UserQuickMutex {
 public:
  int32_t request() override;
  int32_t release() override;
  SpinLock lock;
};

// The kernel object behind a quick-mutex handle (type 48).
class KrnlQuickMutex final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeQuickMutex;
  KrnlQuickMutex(int32_t type, const _string<char>& name, uint32_t flags, int32_t level);
  ~KrnlQuickMutex() override;
  int32_t init() override;
  // Calls may still hold the object: their requests end with the aborted
  // result before the holds are waited out.
  void shutdown() override;
  int32_t request() { return mutex->request(); }
  int32_t release() { return mutex->release(); }

  int32_t level;
  UserQuickMutex* mutex = nullptr;
};

// ---- the service --------------------------------------------------------------------

// One message-pipe registration of the user-mode library.
struct MessagePipe {
  int32_t hEvent;
  int32_t hPipe;
};

// The record QX_postMessage puts into each registered pipe.
#pragma pack(push, 4)
struct PostedMessage {
  uint64_t hWnd;
  uint32_t msg;
  uint32_t wP;
  uint32_t lP;
};
#pragma pack(pop)
static_assert(sizeof(PostedMessage) == 20);

// How QX_postMessage reaches a pipe: put one item without waiting (0,
// QXERROR_NO_MEMORY full, or another code), and whether a reader asked to be woken.
// The pipe service installs itself; without it no pipe handle names a pipe.
struct MessagePipeAccess {
  // Null when handle names no pipe; else the pipe, held through *hold until
  // the caller lets it go.
  void* (*find)(int32_t hPipe, _HandleRef* hold) = nullptr;
  int32_t (*put)(void* pipe, const void* item, int32_t size, bool* wakeReader) = nullptr;
  void (*wakeReader)(void* pipe) = nullptr;
};
extern MessagePipeAccess _messagePipeAccess;

class EventSvc final : public Service, public _SingleInstance<EventSvc> {
 public:
  EventSvc();
  ~EventSvc() override;
  const char* getName() const override { return "EventSvc"; }

  // Queues an event record whose pending action was just set from a
  // real-time level, and hands the worker to a Windows CPU.
  void queueAction(_EventCore* core);
  // The worker: carries out and clears the pending action of every queued
  // record (Windows context).
  void runActions();

  // The shared event of name, or a new one of the kind asked for; 0,
  // QXERROR_WRONG_TYPE when the name holds the other kind. *out holds a reference.
  int32_t openNamed(const _string<char>& name, bool taskEvent, bool manualReset, _Ptr<UserEvent>* out);

  int32_t registerPipe(int32_t hEvent, int32_t hPipe);
  int32_t unregisterPipe(int32_t hEvent, int32_t hPipe);
  int32_t postMessage(uint64_t hWnd, uint32_t msg, uint32_t wP, uint32_t lP);

  // Pushes onto actionQueue so far.
  uint64_t actionCount() const { return __atomic_load_n(&pushes, __ATOMIC_ACQUIRE); }

  _Map<_string<char>, _NamedEvent*> namedEvents;
  SpinLock namedLock;
  _LockFreeQueue<_EventCore*> actionQueue;
  volatile uint64_t pushes = 0;
  _Vector<MessagePipe> messagePipes;
  SpinLock pipeLock;
};

// The functions of this service without a dispatch code of their own:
// kernel DLLs reach them by ordinal.
int QX_postMessage(uint64_t hWnd, uint32_t msg, uint32_t wP, uint32_t lP);
int QX_requestQuickMutex(int32_t hMutex);
int QX_releaseQuickMutex(int32_t hMutex);

}  // namespace QXC
