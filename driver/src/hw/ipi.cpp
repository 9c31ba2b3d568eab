// Deferred calls on Windows processors and inter-processor calls on
// dedicated processors.
#include "hw/ipi.h"

#include "nt/dispatcher.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/apic.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/percpu.h"
#include "hw/realtimecore.h"
#include "machine/instructions.h"
#include "machine/interrupt_frame.h"
#include "nt/dispatcher.h"
#include "nt/irql.h"

#include <atomic>

namespace QXC {

namespace {

[[noreturn]] void _badContext(int32_t line) {
  SourcePosition position("hw\\cpus", line);
  XRunTimeError error("Bad context");
  _throwException(position, error);
}

// The simulated machine enters an IDT gate by calling a host function with
// the interrupt's frame. The gate of vector 251 points at this adapter,
// which enters the processor's copied stub natively with a processor-style
// frame, so the stub's own IRETQ ends the interrupt.
constexpr uint32_t kMaxApicIds = 1024;
std::atomic<RealTimeIpi*> _ipiByApicId[kMaxApicIds];

constexpr uint32_t kCpuidTopologyLeaf = 0xB;

// The executing processor's APIC id as CPUID reports it: the full x2APIC id
// from the topology leaf, else the 8-bit initial id of leaf 1.
uint32_t _executingApicId() {
  if (machine::cpuid(0).eax >= kCpuidTopologyLeaf) return machine::cpuid(kCpuidTopologyLeaf).edx;
  return machine::cpuid(1).ebx >> 24;
}

void _ipiGate(machine::InterruptFrame*) {
  if (machine::currentCpuIndex() < 0) return;
  const uint32_t apicId = _executingApicId();
  if (apicId >= kMaxApicIds) return;
  RealTimeIpi* ipi = _ipiByApicId[apicId].load(std::memory_order_acquire);
  if (ipi != nullptr && ipi->codeLength > 0) _enterInterruptCode(ipi->code + ipi->entryOffset);
}

LocalApic* _apicOf(Cpu* cpu) { return cpu->owner()->apic.get(); }

const int32_t kTailOffset = int32_t(_ipiTailTemplate - _ipiEntryTemplate);

}  // namespace

void NoDpc::run(const _Closure<void()>&, bool) {
  SourcePosition position("hw\\cpus", 608);
  XException error("Not supported");
  _throwException(position, error);
}

void NoIpi::run(const _Closure<void()>&, bool) { _badContext(633); }

// ---- WindowsDpc ------------------------------------------------------------

WindowsDpc::WindowsDpc(Cpu* cpu) : _CpuCall(cpu), done(0) {
  KeInitializeDpc(&dpc, &_routine, this);
  KeSetTargetProcessorDpc(&dpc, CCHAR(cpu->index));
  KeSetImportanceDpc(&dpc, MediumImportance);
}

WindowsDpc::~WindowsDpc() { KeRemoveQueueDpc(&dpc); }

void WindowsDpc::_queue() { KeInsertQueueDpc(&dpc, nullptr, nullptr); }

void WindowsDpc::run(const _Closure<void()>& closure, bool wait) {
  if (wait) {
    bool held = mutex.request(0);
    current = closure;
    _queue();
    done.waitFor(0);
    if (held) mutex.release();
    return;
  }
  queue.push(_Delegate<void()>(closure));
  // From above DISPATCH_LEVEL of Windows or from real-time code the DPC is
  // queued by the interrupt layer's Windows-side call queue; until that
  // exists it is posted to Windows directly.
  _queue();
}

void WindowsDpc::_routine(KDPC*, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<WindowsDpc*>(context);
  _ContextPush level(kLevelDispatch);
  _Delegate<void()> closure;
  while (self->queue.pop(&closure)) closure();
  if (!self->current.isDefault()) {
    self->current();
    self->current = _Delegate<void()>();
    KeSetEvent(&self->done.core()->event, 0, FALSE);
  }
}

// ---- RealTimeIpi -----------------------------------------------------------

RealTimeIpi::RealTimeIpi(Cpu* cpu) : _CpuCall(cpu) {
  _allocFpuArea(context.fpu);
  int32_t length = _templateLength(_ipiEntryTemplate);
  if (length > 0) code = _allocCode(size_t(length));
  const TemplatePatch patches[] = {
      {kMarkContext, reinterpret_cast<uint64_t>(&context)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&fpuSaveSlot)},
      {kMarkMethod, reinterpret_cast<uint64_t>(&_handler)},
      {kMarkObject, reinterpret_cast<uint64_t>(this)},
  };
  if (code != nullptr) codeLength = _copyTemplate(_ipiEntryTemplate, code, length, patches, 4);
}

RealTimeIpi::~RealTimeIpi() {
  deactivate();
  Item* item;
  while (queue.pop(&item)) delete item;
  if (code != nullptr) _freeCode(code, size_t(_templateLength(_ipiEntryTemplate)));
  _freeFpuArea(context.fpu);
}

int32_t RealTimeIpi::activate() {
  auto* idt = static_cast<Idt*>(owner()->idt.get());
  IdtEntry* entry = idt != nullptr ? idt->entry(kVectorIpi) : nullptr;
  if (entry == nullptr || codeLength == 0 ||
      !entry->install(reinterpret_cast<uint64_t>(&_ipiGate), 0)) {
    return _reportError(QXERROR_ACCESS_FAILED, "Failed to init IPI IDT entry", "hw\\cpus", 447);
  }
  uint32_t apicId = uint32_t(owner()->apicId);
  if (apicId < kMaxApicIds) _ipiByApicId[apicId].store(this, std::memory_order_release);
  return 0;
}

void RealTimeIpi::deactivate() {
  uint32_t apicId = uint32_t(owner() != nullptr ? owner()->apicId : -1);
  if (apicId < kMaxApicIds) {
    RealTimeIpi* self = this;
    _ipiByApicId[apicId].compare_exchange_strong(self, nullptr);
  }
  auto* idt = owner() != nullptr ? static_cast<Idt*>(owner()->idt.get()) : nullptr;
  if (idt != nullptr && idt->entry(kVectorIpi) != nullptr) idt->entry(kVectorIpi)->uninstall();
}

void RealTimeIpi::run(const _Closure<void()>& closure, bool wait) {
  auto* item = new Item{_Delegate<void()>(closure), nullptr, nullptr, 0};
  if (wait) {
    const uint8_t level = _executionLevel();
    if (level == kLevelWindows) {
      item->event = new Event(0);
    } else if (level == kLevelTask) {
      // A task may not wait on a Windows event; it blocks on its own kind,
      // which lets its processor run other tasks meanwhile.
      item->taskEvent = _realTimeCoreCalls()->newTaskEvent();
    } else {
      delete item;
      _badContext(474);
    }
  }
  // An unwaited item belongs to the handler once it is queued: the handler
  // may have run and freed it before send returns.
  Event* event = item->event;
  TaskEvent* taskEvent = item->taskEvent;
  queue.push(item);
  __atomic_add_fetch(&pending, 1, __ATOMIC_ACQ_REL);
  _apicOf(owner())->send(uint32_t(owner()->apicId), kVectorIpi, false);
  if (event == nullptr && taskEvent == nullptr) return;
  if (event != nullptr) {
    event->waitFor(0);
  } else {
    _realTimeCoreCalls()->waitTaskEvent(taskEvent, 0);
  }
  // The event wakes the caller while the handler may still be inside its
  // set; the item and event are freed only once the handler let go of them.
  // The handler runs with nothing preempting it, so the window is short.
  while (__atomic_load_n(&item->released, __ATOMIC_ACQUIRE) == 0) {
    if (taskEvent != nullptr) {
      __builtin_ia32_pause();
    } else {
      ZwYieldExecution();
    }
  }
  delete event;
  if (taskEvent != nullptr) _realTimeCoreCalls()->deleteTaskEvent(taskEvent);
  delete item;
}

const uint8_t* QX_MSABI RealTimeIpi::_handler(RealTimeIpi* self, uint64_t) {
  _ContextPush level(kLevelIpi);
  const uint64_t cr8 = machine::readCr8();
  machine::writeCr8(HIGH_LEVEL);
  const bool enabled = machine::interruptsEnabled();
  machine::enableInterrupts();
  Item* item;
  while (self->queue.pop(&item)) {
    __atomic_sub_fetch(&self->pending, 1, __ATOMIC_ACQ_REL);
    item->closure();
    if (item->event != nullptr || item->taskEvent != nullptr) {
      if (item->event != nullptr) {
        item->event->set();
      } else {
        _realTimeCoreCalls()->setTaskEvent(item->taskEvent);
      }
      __atomic_store_n(&item->released, 1u, __ATOMIC_RELEASE);
    } else {
      delete item;
    }
  }
  if (!enabled) machine::disableInterrupts();
  machine::writeCr8(cr8);
  _apicOf(self->owner())->writeEoi(0);
  return self->code + kTailOffset;
}

void _runOnCpu(Cpu* cpu, const _Delegate<void()>& closure) {
  auto* call = static_cast<_CpuCall*>(cpu->isWindowsCpu() ? cpu->dpc.get() : cpu->ipi.get());
  call->run(closure.closure(), true);
}

}  // namespace QXC
