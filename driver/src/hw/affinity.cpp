// Pinning the calling thread to processors, and the current processor's
// Windows index and control region.
#include "hw/cpus.h"

#include "cpl/exception.h"
#include "hw/percpu.h"
#include "machine/machine.h"

namespace QXC {

uint32_t _activeProcessorCount() {
  machine::Machine* m = machine::current();
  return m != nullptr ? uint32_t(m->windowsCpuCount()) : 0;
}

_Affinity _pinToCurrentProcessor() { return {machine::currentCpuIndex()}; }

void _setThreadProcessor(uint32_t index) {
  machine::Machine* m = machine::current();
  if (m == nullptr || index >= m->windowsCpuCount()) {
    SourcePosition position("hw\\cpus", __LINE__);
    XNtError error("KeGetProcessorNumberFromIndex", int32_t(0xC000000D));
    _throwException(position, error);
  }
  machine::attachCurrentThread(m->windowsCpu(index).index());
}

void _restoreAffinity(const _Affinity& previous) {
  if (previous.processor >= 0) {
    machine::attachCurrentThread(uint32_t(previous.processor));
  } else if (machine::currentCpu() != nullptr) {
    machine::detachCurrentThread();
  }
}

uint32_t _currentProcessorIndex() {
  machine::Cpu* cpu = machine::currentCpu();
  return cpu != nullptr && cpu->windowsIndex() >= 0 ? uint32_t(cpu->windowsIndex()) : 0;
}

void* _controlRegion() {
  machine::Cpu* cpu = machine::currentCpu();
  return cpu != nullptr ? cpu->controlRegion() : nullptr;
}

}  // namespace QXC
