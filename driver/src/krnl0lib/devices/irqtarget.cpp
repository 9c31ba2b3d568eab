// The processor behind a target dispatcher. In a file of its own: the
// dispatcher's declarations and the descriptor tables' both name the
// reschedule vector, so no file of the interrupt sources includes both.
#include "krnl0lib/devices/irqs.h"
#include "kernel/taskdispatcher.h"

namespace QXC {

Cpu* _dispatcherCpu(RealTimeDispatcher* dispatcher) { return dispatcher != nullptr ? dispatcher->getCpu() : nullptr; }

}  // namespace QXC
