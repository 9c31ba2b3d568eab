// The target dispatcher of the tests, made where the descriptor tables'
// declarations are not seen (both name the reschedule vector).
#include "kernel/taskdispatcher.h"

namespace QXC {

RealTimeDispatcher* _makeTestDispatcher(Cpu* cpu, int32_t machineIndex, uint32_t apicId) {
  return new RealTimeDispatcher(nullptr, cpu, machineIndex, apicId);
}

void _dropTestDispatcher(RealTimeDispatcher* dispatcher) { delete dispatcher; }

}  // namespace QXC
