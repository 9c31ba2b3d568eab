// The short sleep of code that polls for a lock: a real-time task sleeps
// through its timed wait for wake-up, so that its processor runs other tasks
// meanwhile; any other context through KeDelayExecutionThread (previous
// mode, not alertable).
#pragma once

#include <cstdint>

namespace QXC {

class Task;

// Sleeps the calling context for hundredNs (100-ns units).
void _waitOneStep(int64_t hundredNs);

// The timed wait for wake-up of the current real-time task (Task::waitForWakeup)
// for hundredNs. A wait of 0 or less lasts until the next timer check instead
// of without limit; a longer one than the task's 32-bit time-out is cut to it.
void _taskWaitForWakeup(Task* task, int64_t hundredNs);

}  // namespace QXC
