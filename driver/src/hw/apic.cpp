// Local APIC access in xAPIC and x2APIC mode.
#include "hw/apic.h"

#include "cpl/errorreport.h"
#include "hw/bios.h"
#include "hw/cpus.h"
#include "hw/msr.h"
#include "machine/instructions.h"
#include "nt/dpc.h"
#include "nt/mm.h"

#include <atomic>

namespace QXC {

namespace {

// Interrupts off for one ICR sequence, as RFLAGS was before.
class _InterruptsOff {
 public:
  // The state is read before the body turns interrupts off. A nested object finds them off already
  // and leaves them off when it ends.
  _InterruptsOff() : enabled_(machine::interruptsEnabled()) { machine::disableInterrupts(); }
  ~_InterruptsOff() {
    if (enabled_) machine::enableInterrupts();
  }

 private:
  bool enabled_;
};

constexpr uint32_t kErrorStatusMask = 0xEF;
constexpr uint32_t kIcrInit = 0xC500;
// The same command as kIcrInit with the assert bit, bit 14, cleared.
constexpr uint32_t kIcrInitDeassert = 0x8500;
constexpr uint32_t kIcrStartup = 0x600;

// The xAPIC register page for processors without an APIC object, mapped
// once: every processor sees its own APIC at the one physical address.
std::atomic<uint8_t*> _processorApicPage{nullptr};

bool _processorInX2ApicMode() { return (machine::rdmsr(kMsrApicBase) & kApicBaseX2Apic) != 0; }

// Null for a missing processor, owner or APIC object; the callers then work on the executing
// processor's own APIC.
LocalApic* _inventoryApic(Cpu* cpu) {
  Cpus* cpus = cpu != nullptr ? cpu->owner() : nullptr;
  return cpus != nullptr ? cpus->apic.get() : nullptr;
}

// The waits of the start-up sequence in 100 ns units.
void _startupWait(int64_t hundredNs) { KeStallExecutionProcessor(ULONG(hundredNs / 10)); }

}  // namespace

// ---- common ------------------------------------------------------------------

void LocalApic::initialise(int32_t cpuIndex) {
  // Processors 0 to 7 get one bit each in the top byte, so index 3 writes 0x8000000; higher ones
  // keep what the register holds. The index must not be negative, as it is a shift count.
  if (cpuIndex < 8) writeLogicalDestination(0x1000000u << cpuIndex);
  _clearLocalVectorTable();
  // Bit 8 enables the APIC in software, which is done only after the local vector table has been
  // masked.
  writeSpuriousVector(readSpuriousVector() | 0x100);
}

void LocalApic::_clearLocalVectorTable() {
  uint32_t version = _read(xapic::kVersion);
  uint32_t last = 2;
  // Bits 16 to 23 give the index of the last vector table entry: version 0x50014 gives 5, so both
  // the error and the performance entry exist. Otherwise 2 stands, and neither is touched.
  if (!_integratedTest() || (version & 0xF0) != 0) last = (version >> 16) & 0xFF;
  // The error entry is masked first, so that an error raised by the writes below delivers no
  // interrupt.
  if (last >= 3) _write(xapic::kLvtError, kLvtMasked);
  // The first pass adds the mask and keeps vector and mode; the second clears those too, once the
  // entries can no longer fire.
  _write(xapic::kLvtTimer, _read(xapic::kLvtTimer) | kLvtMasked);
  _write(xapic::kLvtLint0, _read(xapic::kLvtLint0) | kLvtMasked);
  _write(xapic::kLvtLint1, _read(xapic::kLvtLint1) | kLvtMasked);
  if (last >= 4) _write(xapic::kLvtPerf, _read(xapic::kLvtPerf) | kLvtMasked);
  _write(xapic::kLvtTimer, kLvtMasked);
  _write(xapic::kLvtLint0, kLvtMasked);
  _write(xapic::kLvtLint1, kLvtMasked);
  if (last >= 3) _write(xapic::kLvtError, kLvtMasked);
  if (last >= 4) _write(xapic::kLvtPerf, kLvtMasked);
}

// The timer LVT is free while masked and not all ones (no APIC answers).
bool LocalApic::setupTimer(uint8_t vector, bool oneShot, bool tscDeadline) {
  uint32_t lvt = _read(xapic::kLvtTimer);
  if (!(lvt & kLvtMasked) || lvt == 0xFFFFFFFF) return false;
  // tscDeadline counts only together with oneShot; otherwise the timer is periodic.
  uint32_t mode = oneShot ? (tscDeadline ? 2u : 0u) : 1u;
  // The entry stays masked, so no timer interrupt arrives until unmaskTimer is called.
  _write(xapic::kLvtTimer, vector | (mode << 17) | kLvtMasked);
  return true;
}

bool LocalApic::unmaskTimer() {
  uint32_t lvt = _read(xapic::kLvtTimer);
  if (!(lvt & kLvtMasked) || lvt == 0xFFFFFFFF) return false;
  _write(xapic::kLvtTimer, lvt & ~kLvtMasked);
  return true;
}

void LocalApic::maskTimer() { _write(xapic::kLvtTimer, _read(xapic::kLvtTimer) | kLvtMasked); }

bool LocalApic::startFreeRunningTimer() {
  uint32_t lvt = _read(xapic::kLvtTimer);
  if (!(lvt & kLvtMasked)) return false;
  // Clears the vector, the mask and the low mode bit, then sets vector 0xFF, the mask and periodic
  // mode. The timer thus reloads and counts on without interrupting.
  _write(xapic::kLvtTimer, (lvt & 0xFFF8FF00) | 0x300FF);
  setTimerInitialCount(0xFFFFFFFF);
  return true;
}

bool LocalApic::isTimerUnmasked() { return !(_read(xapic::kLvtTimer) & kLvtMasked); }

// ---- xAPIC -------------------------------------------------------------------

XApic::XApic(Cpus* cpus) : LocalApic(cpus) {
  uint64_t base = cpus != nullptr && cpus->bios != nullptr ? cpus->bios->getLocalApicAddress() : 0xFEE00000;
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = LONGLONG(base);
  // The destructor undoes both this mapping and the access object built over it.
  mapped_ = MmMapIoSpace(physical, 1024, MmNonCached);
  access = new _MemoryAccess<uint32_t>(mapped_, 1024);
  accessOwned = true;
  _readModel();
}

XApic::XApic(Cpus* cpus, _MemoryAccess<uint32_t>* access, bool owned)
    : LocalApic(cpus), access(access), accessOwned(owned) {
  _readModel();
}

XApic::~XApic() {
  if (mapped_ != nullptr) MmUnmapIoSpace(mapped_, 1024);
  if (accessOwned) delete access;
}

void XApic::_readModel() {
  // A value below 0x10000000 has its top four bits clear, which is the cluster model; the flat
  // model has them all set.
  clusterModel = access->read(xapic::kDfr) < 0x10000000;
}

void XApic::initialise(int32_t cpuIndex) {
  // The model found at construction is written on each processor initialised, before the logical
  // destination whose meaning depends on it.
  writeDestinationFormat(clusterModel ? 0x0FFFFFFF : 0xFFFFFFFF);
  LocalApic::initialise(cpuIndex);
}

void XApic::_waitIdle() {
  // Spins without a time limit until the previous command has been delivered.
  while (access->read(xapic::kIcrLow) & kIcrBusy) {
  }
}

void XApic::send(uint32_t apicId, uint8_t vector, bool levelTriggered) {
  _InterruptsOff off;
  _waitIdle();
  // The high half is put back at the end, so code interrupted between its own two ICR writes still
  // finds its destination there.
  uint32_t high = access->read(xapic::kIcrHigh);
  // The destination must be in place first, because writing the low half sends the interrupt. Only
  // the low 8 bits of apicId survive the shift.
  access->write(xapic::kIcrHigh, apicId << 24);
  access->write(xapic::kIcrLow, vector | kIcrAssert | (levelTriggered ? kIcrLevel : 0));
  _waitIdle();
  access->write(xapic::kIcrHigh, high);
}

void XApic::broadcast(uint8_t vector) {
  _InterruptsOff off;
  _waitIdle();
  // The shorthand replaces the destination, so the high half needs no saving; the sender is
  // interrupted too.
  access->write(xapic::kIcrLow, vector | kIcrAssert | kIcrAllIncludingSelf);
}

void XApic::setTimerInitialCount(uint32_t count) {
  // The divider comes first, because writing the initial count starts the countdown.
  access->write(xapic::kTimerDivide, kDivideBy1);
  access->write(xapic::kTimerInitial, count);
}

bool XApic::startProcessor(const uint64_t* startAddress, uint32_t apicId) {
  _InterruptsOff off;
  _waitIdle();
  uint32_t high = access->read(xapic::kIcrHigh);
  readSpuriousVector();
  access->write(xapic::kEsr, 0);
  // The write before this read latches the errors collected so far. The method's result rests on
  // this one reading, taken before INIT is sent, and does not tell whether the target started.
  uint32_t firstError = access->read(xapic::kEsr);
  access->write(xapic::kIcrHigh, apicId << 24);
  access->write(xapic::kIcrLow, kIcrInit);
  _waitIdle();
  // 100000 units of 100 ns are 10 ms, spent in a busy wait with interrupts off.
  _startupWait(100000);
  access->write(xapic::kIcrLow, kIcrInitDeassert);
  _waitIdle();
  _startupWait(100000);
  for (int i = 0; i < 2; ++i) {
    readSpuriousVector();
    access->write(xapic::kEsr, 0);
    access->read(xapic::kEsr);
    // The start-up vector is the page number of the start address, 0x8000 giving 8. The address
    // must be 4 KiB aligned and below 1 MiB, or its upper bits would run into the command bits.
    access->write(xapic::kIcrLow, uint32_t(*startAddress >> 12) | kIcrStartup);
    _waitIdle();
    _startupWait(10000);
    access->write(xapic::kEsr, 0);
    // An error after the first start-up command suppresses the second.
    if (access->read(xapic::kEsr) & kErrorStatusMask) break;
  }
  access->write(xapic::kIcrHigh, high);
  return firstError == 0;
}

void XApic::sendInit(uint32_t apicId) {
  _InterruptsOff off;
  _waitIdle();
  uint32_t high = access->read(xapic::kIcrHigh);
  access->write(xapic::kIcrHigh, apicId << 24);
  access->write(xapic::kIcrLow, kIcrInit);
  _waitIdle();
  access->write(xapic::kIcrLow, kIcrInitDeassert);
  _waitIdle();
  access->write(xapic::kIcrHigh, high);
}

// ---- x2APIC ------------------------------------------------------------------

uint32_t X2Apic::_read(uint32_t offset) { return uint32_t(machine::rdmsr(kMsrX2ApicBase + (offset >> 4))); }

// The MSR number follows from the xAPIC offset: 0x320 becomes index 0x32. These MSR writes do not
// serialise, so the fences make earlier stores visible first.
void X2Apic::_write(uint32_t offset, uint32_t value) {
  __asm__ volatile("mfence; lfence" ::: "memory");
  machine::wrmsr(kMsrX2ApicBase + (offset >> 4), value);
}

// Destination and command go out in a single 64-bit write, so the senders need neither a busy wait
// nor a saved high half.
void X2Apic::_writeIcr(uint64_t value) {
  __asm__ volatile("mfence; lfence" ::: "memory");
  machine::wrmsr(x2apic::kIcr, value);
}

uint32_t X2Apic::getApicId() { return uint32_t(machine::rdmsr(x2apic::kId)); }

void X2Apic::send(uint32_t apicId, uint8_t vector, bool levelTriggered) {
  _writeIcr((uint64_t(apicId) << 32) | vector | kIcrAssert | (levelTriggered ? kIcrLevel : 0));
}

void X2Apic::broadcast(uint8_t vector) { _writeIcr(vector | kIcrAssert | kIcrAllIncludingSelf); }

void X2Apic::setTimerInitialCount(uint32_t count) {
  _write(xapic::kTimerDivide, kDivideBy1);
  _write(xapic::kTimerInitial, count);
}

bool X2Apic::startProcessor(const uint64_t* startAddress, uint32_t apicId) {
  _InterruptsOff off;
  readSpuriousVector();
  _write(xapic::kEsr, 0);
  uint32_t firstError = _read(xapic::kEsr);
  const uint64_t destination = uint64_t(apicId) << 32;
  _writeIcr(destination | kIcrInit);
  _startupWait(100000);
  _writeIcr(destination | kIcrInitDeassert);
  _startupWait(100000);
  for (int i = 0; i < 2; ++i) {
    readSpuriousVector();
    _write(xapic::kEsr, 0);
    _read(xapic::kEsr);
    // The target is named again in each command, as no separate destination register keeps it.
    _writeIcr(destination | uint32_t(*startAddress >> 12) | kIcrStartup);
    _startupWait(10000);
    _write(xapic::kEsr, 0);
    if (_read(xapic::kEsr) & kErrorStatusMask) break;
  }
  return firstError == 0;
}

void X2Apic::sendInit(uint32_t apicId) {
  const uint64_t destination = uint64_t(apicId) << 32;
  _writeIcr(destination | kIcrInit);
  _writeIcr(destination | kIcrInitDeassert);
}

// ---- the executing processor --------------------------------------------------

void _mapProcessorApic() {
  // Must have run before _endOfInterrupt or _sendFixedInterrupt falls back on the page; without it
  // they do nothing in xAPIC mode.
  if (_processorApicPage.load(std::memory_order_acquire) != nullptr || machine::currentCpuIndex() < 0) return;
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = LONGLONG(machine::rdmsr(kMsrApicBase) & kApicBaseAddressMask);
  auto* page = static_cast<uint8_t*>(MmMapIoSpace(physical, PAGE_SIZE, MmNonCached));
  uint8_t* none = nullptr;
  // Two processors may map the page at once; the exchange keeps one mapping and the loser removes
  // its own.
  if (page != nullptr && !_processorApicPage.compare_exchange_strong(none, page, std::memory_order_acq_rel)) {
    MmUnmapIoSpace(page, PAGE_SIZE);
  }
}

void _endOfInterrupt(Cpu* cpu) {
  if (LocalApic* apic = _inventoryApic(cpu)) {
    apic->writeEoi(0);
  } else if (_processorInX2ApicMode()) {
    machine::wrmsr(x2apic::kEoi, 0);
  } else if (uint8_t* page = _processorApicPage.load(std::memory_order_acquire)) {
    machine::writeRegister32(page + xapic::kEoi, 0);
  }
}

void _sendFixedInterrupt(Cpu* cpu, uint32_t apicId, uint8_t vector) {
  if (LocalApic* apic = _inventoryApic(cpu)) {
    apic->send(apicId, vector, false);
  } else if (_processorInX2ApicMode()) {
    // The target must see memory written before this interrupt, which the MSR write alone does not
    // ensure.
    __asm__ volatile("mfence; lfence" ::: "memory");
    machine::wrmsr(x2apic::kIcr, (uint64_t(apicId) << 32) | vector | kIcrAssert);
  } else if (uint8_t* page = _processorApicPage.load(std::memory_order_acquire)) {
    // The two ICR halves form one sequence, which an interrupt handler sending on this processor
    // must not split.
    _InterruptsOff off;
    while (machine::readRegister32(page + xapic::kIcrLow) & kIcrBusy) {
    }
    const uint32_t high = machine::readRegister32(page + xapic::kIcrHigh);
    machine::writeRegister32(page + xapic::kIcrHigh, apicId << 24);
    machine::writeRegister32(page + xapic::kIcrLow, vector | kIcrAssert);
    machine::writeRegister32(page + xapic::kIcrHigh, high);
  }
}

}  // namespace QXC
