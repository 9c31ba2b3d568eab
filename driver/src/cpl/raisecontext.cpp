#include "cpl/raisecontext.h"

#include "kernel/task.h"
#include "machine/instructions.h"

namespace QXC {

Task* _currentRealTimeTask() { return Task::current(); }

void _killRealTimeTask(Task* task, int32_t exitCode) {
  if (task != nullptr) task->kill(static_cast<uint32_t>(exitCode));
}

uint64_t _readInterruptPriority() { return machine::currentCpuIndex() >= 0 ? machine::readCr8() : 0; }

}  // namespace QXC
