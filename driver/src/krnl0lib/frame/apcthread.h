// The action thread of a client process: a Windows system thread in the
// process's address space that runs closures queued by code that may not
// call Windows itself (real-time tasks, deferred calls, interrupts).
#pragma once

#include "cpl/blockalloc.h"
#include "kclosure.h"
#include "klockfree.h"
#include "nt/dispatcher.h"

#include <cstdint>

namespace QXC {

class Process;

class Task;

// What a waiting caller blocks on, and the action's result. A real-time task
// blocks through its own wait for wake-up, so its CPU runs other tasks
// meanwhile; any other caller blocks on the waiting bit, which the thread
// clears once the action ran.
struct ApcWaiter {
  static constexpr uint32_t kWaiting = 0x8;
  Task* task = nullptr;
  volatile uint32_t state = 0;
  int32_t result = 0;
};

class ApcThread {
 public:
  struct ApcAction {
    void* target = nullptr;
    _Delegate<void()> action;
    _Delegate<int32_t()> function;
    uint8_t wait = 0;
    ApcWaiter* waiter = nullptr;
    int32_t result = 0;
  };
  static_assert(sizeof(_LockFreeQueue<ApcAction>::Node) == 112, "the action queue's nodes are 112 bytes");

  // Starts the thread; above Windows level the start is itself run by the
  // current process's action thread.
  explicit ApcThread(Process* process);
  ~ApcThread();
  ApcThread(const ApcThread&) = delete;
  ApcThread& operator=(const ApcThread&) = delete;

  // Queues closure; with wait the caller blocks until it ran.
  static void execute(ApcThread* thread, void* target, const _Closure<void()>& closure, bool wait);
  // Queues closure, waits until it ran and returns its result.
  static int32_t call(ApcThread* thread, void* target, const _Closure<int32_t()>& closure);
  // Stops the thread and waits up to 5 seconds for its end; true when it ended.
  // When it did not end in time, it is reported and the thread frees its own
  // record once it ends, as it still runs and still reads its fields.
  bool requestStop();
  // Stops and deletes the thread; false when it did not end in time (then the
  // thread deletes itself when it ends).
  static bool destroy(ApcThread* thread);
  // Waits until every action thread has ended: the driver's memory may go
  // only then. Windows level.
  static void waitForAllEnded();
  // Actions run so far.
  uint64_t actionsRun() const { return __atomic_load_n(&run_, __ATOMIC_ACQUIRE); }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* thread) { _freeBlock(thread); }

  Process* process;
  uint64_t reserved = 0;
  // Any level pushes; only the thread pops.
  _LockFreeQueue<ApcAction> actions;
  KEVENT work;
  KEVENT ended;
  volatile uint8_t stop = 0;

 private:
  static void _run(PVOID self);
  static void _queue(ApcThread* thread, ApcAction& action);
  void _start();
  void _destroy();
  // Who frees the record when the stop wait ran out: the stopper marks it
  // abandoned, the ending thread marks it ended; the second one decides.
  enum EndState : uint32_t { kRunning = 0, kEnded = 1, kAbandoned = 2 };
  volatile uint64_t run_ = 0;
  volatile uint8_t stopped_ = 0;
  uint32_t endState_ = kRunning;
};

}  // namespace QXC
