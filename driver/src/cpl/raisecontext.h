// What the raise helpers ask of the execution context: is a real-time task
// running on this processor, ending that task, and the processor's interrupt
// priority (CR8). The task scheduler and the machine's control registers
// answer.
#pragma once

#include <cstdint>

namespace QXC {

class Task;

// The real-time task running on this processor, or null when the execution
// level is not the task level.
Task* _currentRealTimeTask();
// Ends task with the exit code unless it has already ended; does not return
// when task is the current one.
void _killRealTimeTask(Task* task, int32_t exitCode);
// The current processor's interrupt priority register (0 on a thread that
// runs on no simulated processor).
uint64_t _readInterruptPriority();

}  // namespace QXC
