/*
 * Builds an interrupt routine from a template, hooks it into one processor's IDT and, on each
 * interrupt, records that processor's time-stamp counter. The constructor prepares code and gate,
 * activate installs the gate, and deactivate removes it. A failed build shows up later, as a null
 * gate in activate.
 */
#include "hw/tscipihandler.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/clocks.h"
#include "hw/context.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/msr.h"
#include "machine/instructions.h"
#include "qxerror.h"

namespace QXC {

TscIpiHandler::TscIpiHandler(HwComponent* dispatcher, Cpu* cpu) : _HwComponent<HwComponent>(dispatcher), cpu(cpu) {
  const int32_t length = _templateLength(_plainEntryTemplate);
  if (length > 0) code = _allocCode(size_t(length));
  const TemplatePatch patches[] = {
      {kMarkMethod, reinterpret_cast<uint64_t>(&_sample)},
      {kMarkObject, reinterpret_cast<uint64_t>(this)},
  };
  // The patches bind the copied routine to _sample and to this object, which must therefore
  // outlive the installed entry.
  if (code != nullptr) codeLength = _copyTemplate(_plainEntryTemplate, code, length, patches, 2);
  // Nothing here runs at another privilege level, so the routine never
  // swaps GS: the interrupted context always has the processor's own.
  if (codeLength > 0) gate = _makeGate(code, false);
}

TscIpiHandler::~TscIpiHandler() {
  // The IDT entry goes first, then the gate, then the code it leads to, so nothing installed
  // points at freed memory.
  deactivate();
  _freeGate(gate);
  if (code != nullptr) _freeCode(code, size_t(_templateLength(_plainEntryTemplate)));
}

int32_t TscIpiHandler::activate() {
  auto* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr;
  IdtEntry* entry = idt != nullptr ? idt->entry(kVectorTscIpi) : nullptr;
  if (entry == nullptr || gate == nullptr || !entry->install(reinterpret_cast<uint64_t>(gate), 0)) {
    return _reportError(QXERROR_ACCESS_FAILED, "Failed to init IPI IDT entry", "hw\\cpus", 447);
  }
  installed = true;
  return 0;
}

void TscIpiHandler::deactivate() {
  if (!installed) return;
  auto* idt = static_cast<Idt*>(cpu->idt.get());
  if (idt != nullptr && idt->entry(kVectorTscIpi) != nullptr) idt->entry(kVectorTscIpi)->uninstall();
  installed = false;
}

void QX_MSABI TscIpiHandler::_sample(TscIpiHandler* self) {
  Cpu* cpu = self->cpu;
  const int32_t i = cpu->index;
  if (i >= 0 && i < 64) {
    TscClock::samples[i] = machine::rdtsc();
    // Keeps the low 32 bits, as the register's upper half is reserved: an offset of -5 becomes
    // 0xFFFFFFFB.
    machine::wrmsr(kMsrTscAux, uint32_t(TscClock::offsets[i]));
  }
  // Sent even when the index has no slot; otherwise the APIC would hold back interrupts of equal
  // or lower priority.
  cpu->owner()->apic->writeEoi(0);
}

}  // namespace QXC
