// The short sleep of code that polls for a lock: a real-time task sleeps
// through its timed wait for wake-up, any other context through
// KeDelayExecutionThread (previous mode, not alertable).
#pragma once

#include <cstdint>

namespace QXC {

// Sleeps the calling context for hundredNs (100-ns units).
void _waitOneStep(int64_t hundredNs);

// The timed wait for wake-up of a real-time task (the scheduler's
// Task::waitForWakeup). Until the scheduler exists, taskwait_standin.cpp
// stands in: it counts the waits of the calling thread and yields it.
void _taskWaitForWakeup(void* task, int64_t hundredNs);
// Waits of the calling thread through the stand-in so far (tests).
uint64_t _taskWaitCount();

}  // namespace QXC
