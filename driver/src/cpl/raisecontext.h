// What the raise helpers ask of the execution context: is a real-time task
// running on this processor, ending that task, and the processor's interrupt
// priority (CR8). The real-time core answers for its tasks through the
// operations it installs; the machine's control registers answer the rest.
#pragma once

#include <cstdint>

namespace QXC {

class Task;

// The task operations of the real-time core. The core installs them while it
// runs tasks; without them no task is running anywhere.
struct TaskOperations {
  // The task running on this processor at the task level, or null.
  Task* (*current)();
  // Ends task with the exit code unless it has already ended; does not
  // return when task is the current one.
  void (*kill)(Task* task, uint32_t exitCode);
  // The task's timed wait for wake-up (100-ns units; 0 = no limit).
  void (*waitForWakeup)(Task* task, int32_t timeout);
};

// Null removes them.
void _installTaskOperations(const TaskOperations* operations);

// The real-time task running on this processor, or null when the execution
// level is not the task level.
Task* _currentRealTimeTask();
// Ends task with the exit code unless it has already ended; does not return
// when task is the current one.
void _killRealTimeTask(Task* task, int32_t exitCode);
// The timed wait for wake-up of a task that _currentRealTimeTask gave.
void _waitForRealTimeWakeup(Task* task, int32_t timeout);
// The current processor's interrupt priority register (0 on a thread that
// runs on no simulated processor).
uint64_t _readInterruptPriority();

}  // namespace QXC
