/*
 * Routes hardware interrupts to per-processor handler objects. Each installed vector's IDT entry
 * points at one shared entry routine, which finds the object in a table indexed by APIC id and
 * vector. Installing fills the table before the IDT, and uninstalling undoes them in reverse, so a
 * live gate finds its handler.
 */
#include "hw/interrupthandler.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/irqs.h"
#include "machine/cpu.h"
#include "machine/interrupts.h"

#include <atomic>

namespace QXC {

namespace {
constexpr int32_t kMaxProcessors = 256;
// Installed handlers by APIC id and vector; the entry reads it in interrupt
// context without a lock.
std::atomic<InterruptHandler*> installedHandlers[kMaxProcessors][256];
}  // namespace

InterruptHandler::InterruptHandler(RealTimeDispatcher* target, int32_t v)
    : dispatcher(target), cpu(_dispatcherCpu(target)), vector(v) {}

InterruptHandler::~InterruptHandler() { uninstall(); }

int32_t InterruptHandler::install(const _Delegate<bool()>& closure) {
  handler = closure;
  // A repeated install only swaps the closure; the gate and table slot stay as they are.
  if (installed) return 0;
  auto* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr;
  IdtEntry* entry = idt != nullptr ? idt->entry(vector) : nullptr;
  const int32_t processor = cpu != nullptr ? cpu->apicId : -1;
  // Ids from 0 to 255 fit the table; -1 stands for a missing cpu.
  if (entry == nullptr || processor < 0 || processor >= kMaxProcessors) {
    return _reportError(0x13010000, "Failed to set interrupt vector in IDT", "krnl0lib\\basics", __LINE__);
  }
  // An interrupt can arrive as soon as the gate is written, so the slot comes first. The release
  // store pairs with the acquire load in _entry, making the closure visible along with the
  // pointer.
  installedHandlers[processor][vector].store(this, std::memory_order_release);
  if (!entry->install(reinterpret_cast<uint64_t>(&InterruptHandler::_entry), 0)) {
    installedHandlers[processor][vector].store(nullptr, std::memory_order_release);
    return _reportError(0x13010000, "Failed to set interrupt vector in IDT", "krnl0lib\\basics", __LINE__);
  }
  installed = 1;
  return 0;
}

void InterruptHandler::uninstall() {
  if (!installed) return;
  auto* idt = static_cast<Idt*>(cpu->idt.get());
  idt->entry(vector)->uninstall();
  installedHandlers[cpu->apicId][vector].store(nullptr, std::memory_order_release);
  installed = 0;
}

void InterruptHandler::_entry(machine::InterruptFrame* frame) {
  machine::Cpu* current = machine::currentCpu();
  const int64_t processor = current != nullptr ? int64_t(current->apicId()) : -1;
  InterruptHandler* h = processor >= 0 && processor < kMaxProcessors
                            ? installedHandlers[processor][frame->vector & 0xFF].load(std::memory_order_acquire)
                            : nullptr;
  if (h != nullptr) {
    __atomic_fetch_add(&h->calls, 1, __ATOMIC_RELAXED);
    h->handler();
  }
  // Sent after the handler, and even when none was found: until the EOI, the local APIC holds back
  // interrupts of equal or lower priority.
  if (Cpus::_current != nullptr && Cpus::_current->apic.get() != nullptr) Cpus::_current->apic->writeEoi(0);
}

}  // namespace QXC
