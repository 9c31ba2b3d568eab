// Pinning the calling thread to processors, and the current processor's
// Windows index and control region.
#include "hw/cpus.h"

#include "cpl/exception.h"
#include "hw/percpu.h"
#include "hw/msr.h"
#include "machine/instructions.h"
#include "nt/machine_link.h"

namespace QXC {

uint32_t _activeProcessorCount() { return nt::currentMachine() != nullptr ? nt::windowsCpuCount() : 0; }

_Affinity _pinToCurrentProcessor() { return {nt::currentWindowsCpu()}; }

void _setThreadProcessor(uint32_t index) {
  if (nt::currentMachine() == nullptr || index >= nt::windowsCpuCount()) {
    SourcePosition position("hw\\cpus", __LINE__);
    XNtError error("KeGetProcessorNumberFromIndex", int32_t(0xC000000D));
    _throwException(position, error);
  }
  nt::moveToWindowsCpu(index);
}

void _restoreAffinity(const _Affinity& previous) {
  if (previous.processor >= 0) {
    nt::moveToWindowsCpu(uint32_t(previous.processor));
  } else {
    nt::leaveWindowsCpu();
  }
}

uint32_t _currentProcessorIndex() {
  const int index = nt::currentWindowsCpu();
  return index >= 0 ? uint32_t(index) : 0;
}

// GS points at the processor's control region.
void* _controlRegion() {
  return machine::currentCpuIndex() >= 0 ? reinterpret_cast<void*>(machine::rdmsr(kMsrGsBase)) : nullptr;
}

}  // namespace QXC
