// Windows mutexes, waits and events as the driver uses them, and the
// generic lock over a Windows mutex.
//
// Each wrapper knows which execution level may block: from real-time levels
// a Windows mutex or wait is refused, and a Windows event is never touched
// directly but through one pending-action byte per event that the event
// service's worker carries out at Windows level, so several actions between
// two worker runs collapse into the last one.
#pragma once

#include "kclosure.h"
#include "klock.h"
#include "nt/dispatcher.h"

#include <cstdint>

namespace QXC {

// Time-outs are signed 32-bit counts of 100 ns: 0 no limit, -1 do not wait,
// positive a relative time.

// A Windows KMUTEX used in place.
class Mutex {
 public:
  Mutex() { KeInitializeMutex(&mutex, 0); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // True when acquired, false on time-out or when the caller's level may not
  // wait (reported as QXERROR_WRONG_CONTEXT). A failed wait raises XError.
  static bool request(Mutex* mutex, int32_t timeout);
  bool request(int32_t timeout) { return request(this, timeout); }
  // Releases the mutex when it is held.
  void release();

  KMUTEX mutex;
};

// An object whose first field points to a Windows dispatcher object.
class Waitable {
 public:
  explicit Waitable(void* object) : object(object) {}

  // True only when the wait succeeded. Raises XError QXERROR_WRONG_CONTEXT from
  // real-time levels, and at DISPATCH_LEVEL without a zero wait.
  bool waitFor(int32_t timeout);
  // The same checks, reported instead of raised (false); waits in kernel mode
  // with the kernel stack kept resident for a caller from user mode.
  bool waitForNoSwap(int32_t timeout);

  void* object;
};

// The Windows side of an event: the KEVENT and the pending action that
// real-time code leaves for the event service's worker. It lives apart from
// the Event object, so that an Event destroyed at a real-time level leaves
// nothing behind that the worker would still read: the worker frees this
// record when it carries out the destroy action.
struct _EventCore {
  KEVENT event;
  volatile uint8_t pendingAction;  // 0 none, 1 set, 2 reset, 3 pulse, 4 destroy
};

class Event : public Waitable {
 public:
  enum : int32_t { Notification = 1 };
  enum : uint8_t { ActionNone = 0, ActionSet = 1, ActionReset = 2, ActionPulse = 3, ActionDestroy = 4 };

  // Notification (1): manual reset; any other value: auto reset.
  explicit Event(int32_t type);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void clear();
  void pulse();

  _EventCore* core() const { return static_cast<_EventCore*>(object); }

  // Carries out and clears the pending action of an event core (the worker
  // and the destructor).
  static void _runAction(_EventCore* core);

 private:
  void _post(uint8_t action);
};

// The generic lock over a Windows mutex.
template <>
class _GenericLock<Mutex> final : public GenericLock {
 public:
  ~_GenericLock() override;
  bool lock(int32_t timeout) override { return Mutex::request(&mutex, timeout); }
  void unlock() override;
  bool heldByCaller() const override;
  Mutex mutex;
};

// Hands an event record whose pending action just went from none to an
// action (at a real-time level) to the event service's worker, which carries
// the action out on a Windows CPU (EventSvc::queueAction). Before the event
// service exists, a queue of its own serves with the same worker.
void _queueEventAction(_EventCore* core);
// The worker's loop: carries out the pending action of every queued record
// (Windows context).
void _runEventActions();
// Held by the worker while it handles one record, and by an Event destroyed
// at Windows level, which must not free a record the worker still holds.
extern SpinLock _eventWorkerLock;

// Runs closure in Windows context and returns its result: from a real-time
// task on the task's action thread (Task::postApc) while the task waits and
// its CPU runs other tasks, elsewhere on the calling thread. The calls are
// counted.
int _postApc(const _Closure<int()>& closure);
uint64_t _postApcCount();

}  // namespace QXC
