// Setting the Windows system time and the priority of kernel threads.
#pragma once

#include "nt/process.h"
#include "nt/types.h"

// Sets the system time (100 ns since 1601); the previous time is written
// through previousTime when not null. Every routine that reads the system
// time follows, and "\Callback\SetSystemTime" is notified.
NTSTATUS ZwSetSystemTime(LARGE_INTEGER* systemTime, LARGE_INTEGER* previousTime);

// Thread priorities (0..31, 8 for a new thread): kept per thread, for
// whoever asks; they do not change how the host schedules the thread.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);

namespace nt {

// What ZwSetSystemTime added to the boot time plus machine time, for the
// running Windows instance.
int64_t systemTimeShift();
// How many times the system time was set since this Windows started.
uint64_t systemTimeSets();

}  // namespace nt
