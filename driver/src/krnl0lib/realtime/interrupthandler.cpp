#include "krnl0lib/realtime/interrupthandler.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "hw/percpu.h"
#include "kernel/taskdispatcher.h"
#include "hw/debuglog.h"
#include "krnl0lib/realtime/realtimer.h"
#include "qxerror.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";
constexpr uint8_t kParcelInterrupt = 8;
constexpr uint8_t kParcelTask = 9;
constexpr uint8_t kParcelIdle = 10;
constexpr int32_t kVectors = 256;

// Holders of the entries of tables that no interrupt-table object wraps
// (one per machine processor and vector): the first holder keeps an entry.
std::atomic<InterruptHandler*> _machineTableHolders[kMaxProcessors][kVectors];

// The recorded table of a processor without an inventory entry.
uint8_t* _machineTable(int32_t cpuIndex) { return _interruptTable(nullptr, cpuIndex, kVectors); }

}  // namespace

// The handler around an entry record (the record is what the copied entry
// passes).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
size_t InterruptHandler::_entryOffset() { return offsetof(InterruptHandler, entry); }
#pragma GCC diagnostic pop

InterruptHandler::InterruptHandler(RealTimeDispatcher* target, int32_t v)
    : _HwComponent<RealTimeDispatcher>(target),
      cpu(target != nullptr ? target->getCpu() : nullptr),
      vector(v),
      cpuIndex_(target != nullptr ? target->cpuIndex : -1) {
  _initEntry(&entry, target, v);
}

InterruptHandler::~InterruptHandler() {
  uninstall();
  // An interrupt taken just before the table entry was restored may still
  // be in the routine or on its way out through the copy. A processor that
  // does not show that it left keeps the copy and the gate: never freed is
  // safer than freed under it.
  if (mayBeEntered_ && !_processorLeft()) {
    _log("InterruptHandler::~InterruptHandler; cpu=%d, vector=%08X, entry kept", cpuIndex_, unsigned(vector));
    entry.owned = 0;
    gate_ = nullptr;
  }
  _dropCopy();
}

bool InterruptHandler::_processorLeft() {
  RealTimeDispatcher* d = entry.dispatcher;
  // A dispatcher that is gone took its processor's service with it.
  if (d == nullptr || !RealTimeDispatcher::_alive(d)) return true;
  if (!d->_leftInterrupts()) return false;
  mayBeEntered_ = 0;
  return true;
}

int32_t InterruptHandler::_initEntry(InterruptEntry* record, RealTimeDispatcher* target, int32_t v) {
  record->dispatcher = target;
  record->vector = v;
  record->templateSource = _interruptEntryTemplate;
  record->copy = nullptr;
  record->copySize = 0;
  record->entryOffset = 0;
  record->owned = 0;
  // The default closure answers false: no selection.
  record->closure = _Delegate<bool()>();
  record->installed = 0;
  record->interruptedRip = 0;
  const int32_t length = _templateLength(record->templateSource);
  if (length <= 0) return _reportError(QXERROR_INTERNAL, "End label not found", kSource, __LINE__);
  record->copy = _allocCode(size_t(length));
  if (record->copy == nullptr) return 0;
  record->copySize = length;
  record->owned = 1;
  return _copyTemplate(record->templateSource, record->copy, length, nullptr, 0) > 0 ? 0 : QXERROR_INTERNAL;
}

void InterruptHandler::_dropCopy() {
  _freeGate(gate_);
  gate_ = nullptr;
  if (entry.owned && entry.copy != nullptr) _freeCode(entry.copy, size_t(entry.copySize));
  entry.copy = nullptr;
  entry.copySize = 0;
  entry.owned = 0;
}

int32_t InterruptHandler::install(const _Delegate<bool()>& closure) {
  RealTimeDispatcher* d = entry.dispatcher;
  if (entry.copy == nullptr || d == nullptr) {
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  // Copied again from the template, so that earlier patches are undone.
  const TemplatePatch patches[] = {
      {kMarkContext, reinterpret_cast<uint64_t>(&d->currentFrame)},
      {kMarkObject, reinterpret_cast<uint64_t>(&entry)},
      {kMarkMethod, reinterpret_cast<uint64_t>(&InterruptHandler::_interruptMethod)},
      {kMarkFpu, reinterpret_cast<uint64_t>(&d->currentFpu)},
  };
  if (_copyTemplate(entry.templateSource, entry.copy, entry.copySize, patches, 4) <= 0) {
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  if (entry.installed) return 0;
  if (!closure.isDefault()) entry.closure = closure;
  if (cpu == nullptr) _mapProcessorApic();
  _log("InterruptHandler::install; cpu=%d, vector=%08X", cpuIndex_, unsigned(vector));
  // The interrupted context itself goes on in the entry, so that a switch
  // can save it like any other.
  if (gate_ == nullptr) gate_ = _makeGate(entry.copy + entry.entryOffset, true);
  if (gate_ == nullptr || !_setTableEntry(reinterpret_cast<uint64_t>(gate_))) {
    return _reportError(QXERROR_IDT, "Failed to set interrupt vector in IDT", kSource, __LINE__);
  }
  entry.installed = 1;
  mayBeEntered_ = 1;
  return 0;
}

void InterruptHandler::uninstall() {
  if (!entry.installed) return;
  // The dispatcher may be gone by now: only the table is touched.
  _log("InterruptHandler::uninstall; cpu=%d, vector=%08X", cpuIndex_, unsigned(vector));
  _restoreTableEntry();
  entry.installed = 0;
}

bool InterruptHandler::_setTableEntry(uint64_t handler) {
  if (auto* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr) {
    const int32_t count = int32_t(idt->entries.size());
    IdtEntry* e = idt->entry(vector < 0 ? count + vector : vector);
    if (e == nullptr || !e->install(handler, 0)) return false;
    tableEntry_ = e;
    return true;
  }
  uint8_t* table = _machineTable(cpuIndex_);
  const int32_t index = vector < 0 ? kVectors + vector : vector;
  if (table == nullptr || index < 0 || index >= kVectors) return false;
  InterruptHandler* none = nullptr;
  auto& holder = _machineTableHolders[cpuIndex_][index];
  if (!holder.compare_exchange_strong(none, this, std::memory_order_acq_rel)) return false;
  std::memcpy(savedGate_, table + kGateSize * uint32_t(index), sizeof savedGate_);
  _writeGate(table + kGateSize * uint32_t(index), handler);
  tableIndex_ = index;
  return true;
}

void InterruptHandler::_restoreTableEntry() {
  if (tableEntry_ != nullptr) {
    tableEntry_->uninstall();
    tableEntry_->release();
    tableEntry_ = nullptr;
    return;
  }
  if (tableIndex_ < 0) return;
  if (uint8_t* table = _machineTable(cpuIndex_)) std::memcpy(table + kGateSize * uint32_t(tableIndex_), savedGate_, sizeof savedGate_);
  _machineTableHolders[cpuIndex_][tableIndex_].store(nullptr, std::memory_order_release);
  tableIndex_ = -1;
}

const uint8_t* QX_MSABI InterruptHandler::_interruptMethod(InterruptEntry* record, uint64_t interruptedRip) {
  // The interrupt frame the entry was given lies above this call's return
  // address, the entry's 40 bytes of call area and its two pushed words.
  _completeInterruptedReturn(static_cast<uint64_t*>(__builtin_frame_address(0)) + 9, interruptedRip);
  RealTimeDispatcher* d = record->dispatcher;
  bool select;
  {
    ContextScope scope;
    scope.enter(0, kLevelDispatcher);
    record->interruptedRip = interruptedRip;
    auto* handler = reinterpret_cast<InterruptHandler*>(reinterpret_cast<uint8_t*>(record) - _entryOffset());
    __atomic_fetch_add(&handler->calls, 1, __ATOMIC_RELAXED);
    const auto code = uint16_t(d->cpuIndex);
    _postSystemParcel(kParcelInterrupt, code, 0, uint64_t(_rawMasterTime()));
    select = record->closure();
    _postSystemParcel(d->getCurrentTask() == &d->idleTask ? kParcelIdle : kParcelTask, code, 0,
                      uint64_t(_rawMasterTime()));
    _endOfInterrupt(handler->cpu);
  }
  return select ? d->_switchFromInterrupt() : reinterpret_cast<const uint8_t*>(&_interruptReturn);
}

}  // namespace QXC
