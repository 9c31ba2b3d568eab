// Stand-in for the processor inventory and the Windows-side deferred calls,
// as far as the memory manager needs them (see cpus.h).
#include "hw/cpus.h"

#include "cpl/exception.h"
#include "hw/percpu.h"
#include "machine/machine.h"

namespace QXC {

void Cpus::activate() { active_ = true; }

int32_t Cpus::count() { return int32_t(_activeProcessorCount()); }

int32_t Cpus::windowsCount() { return count(); }

uint32_t Cpus::numaNode(int32_t index) {
  if (index < 0) index += count();
  if (index < 0 || index >= count()) return 0;
  return machine::current()->windowsCpu(size_t(index)).numaNode();
}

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
