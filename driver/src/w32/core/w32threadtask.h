// Win32 threads that kernel DLLs create: each a real-time task of its own,
// created dormant, started by its creator once the thread has its handle,
// registered before its routine runs, and ended through ExitThread.
#pragma once

#include "qxerror.h"
#include "w32/core/w32thread.h"

#include "kernel/tasksync.h"

#include <cstdint>

namespace QXC {

class KrnlTask;
class W32Process;

class W32ThreadTask : public W32Thread {
 public:
  // The Win32 thread procedure.
  using StartRoutine = uint32_t(__attribute__((ms_abi)) *)(void* parameter);
  // The exit code of a thread started without a routine.
  static constexpr uint32_t kNoRoutine = uint32_t(QXERROR_FAILED);

  // Creates the task (dormant) on the CPU the manager chooses; on failure
  // the record stays without a task and never runs.
  W32ThreadTask(W32Process* process, int32_t priority, int32_t stackSize);
  ~W32ThreadTask() override;

  // Starts the task and returns once it is registered under its id; a
  // suspended thread is suspended before it calls its routine.
  void start(StartRoutine routine, void* parameter, bool suspended);
  // The new task's body.
  void run();
  bool hasTask() const { return krnlTask != nullptr; }

  KrnlTask* krnlTask = nullptr;
  TaskEvent started{false};
  TaskEvent go{false};
  StartRoutine routine = nullptr;
  void* parameter = nullptr;
  W32Process* process;
  // Set when the task ended before it registered: its creator stops waiting.
  volatile uint8_t ended = 0;
};

// Waits (task time units, 0 for ever) until thread has ended; true when it has.
bool _waitForW32Thread(W32Thread* thread, int32_t timeout);
// Whether thread has ended, without waiting.
bool _w32ThreadEnded(W32Thread* thread);
// The task that runs thread, or null when it has none (any more).
Task* _w32ThreadTask(W32Thread* thread);

// Ends the calling Win32 thread with exitCode; does not return.
[[noreturn]] void _exitW32Thread(W32ThreadMgr& manager, uint32_t exitCode);

}  // namespace QXC
