// The timer queue that the tasks and dispatcher of a CPU use: the CPU's
// LocalRealTimer, one per dispatcher.
#pragma once

#include "krnl0lib/realtime/realtimer.h"

namespace QXC {

using LocalTaskTimers = LocalRealTimer;

}  // namespace QXC
