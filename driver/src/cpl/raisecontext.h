// What the raise helpers ask of the execution context: is a real-time task
// running on this processor, ending that task, and the processor's interrupt
// priority (CR8).
//
// They belong to the task scheduler (QXC::Task::current, Task::kill), the per-CPU
// execution-context descriptor and the machine's control registers. Until those
// exist, raisecontext_standin.cpp answers "a Windows thread, CR8 = 0" and lets a
// test put a different context in place.
#pragma once

#include <cstdint>

namespace QXC {

// The real-time task running on this processor, or null when the execution level
// is not the task level.
void* _currentRealTimeTask();
// Ends task with the exit code unless it has already ended.
void _killRealTimeTask(void* task, int32_t exitCode);
// The current processor's interrupt priority register.
uint64_t _readInterruptPriority();

// Test control of the stand-in: the context seen by the calling thread.
class RaiseContextTesting {
 public:
  // task: what _currentRealTimeTask answers (null = not a task); cr8: the priority.
  static void set(void* task, uint64_t cr8);
  static void reset();
  // The last _killRealTimeTask call on this thread (task null when none).
  static void* killedTask();
  static int32_t killedExitCode();
};

}  // namespace QXC
