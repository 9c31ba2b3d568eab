// Descriptor tables and the vector pool.
#include "hw/descriptors.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/ipi.h"
#include "hw/percpu.h"
#include "katomic.h"
#include "machine/instructions.h"
#include "qxerror.h"

#include <atomic>
#include <cstring>

namespace QXC {

namespace {

constexpr uint16_t kKernelCodeSelector = 0x10;
constexpr uint8_t kPresentInterruptGate = 0x8E;  // present, DPL 0, 64-bit interrupt gate

// A base of 0 means that no table is recorded. The limit is stored before the base and loaded
// after it, so a reader that sees a new base also sees the limit that goes with it.
struct _RecordedTable {
  std::atomic<uint64_t> base{0};
  std::atomic<uint16_t> limit{0};
};
_RecordedTable _recordedTables[kMaxProcessors];

}  // namespace

// ---- Interrupt gates -------------------------------------------------------------

void _writeGate(void* gate, uint64_t handler, uint8_t interruptStack) {
  auto* words = static_cast<uint64_t*>(gate);
  // For handler 0xFFFFF80012345678 and stack index 0 the low word is 0x12348E0000105678: the
  // address splits around selector and gate type, and its upper half, 0xFFFFF800, goes into the
  // second word.
  const uint64_t low = (handler & 0xFFFF) | (uint64_t(kKernelCodeSelector) << 16) |
                       (uint64_t(interruptStack & 7) << 32) | (uint64_t(kPresentInterruptGate) << 40) |
                       ((handler >> 16) & 0xFFFF) << 48;
  __atomic_store_n(&words[1], handler >> 32, __ATOMIC_RELAXED);
  __atomic_store_n(&words[0], low, __ATOMIC_RELEASE);
}

void _clearGate(void* gate) {
  auto* words = static_cast<uint64_t*>(gate);
  __atomic_store_n(&words[0], uint64_t(0), __ATOMIC_RELEASE);
  __atomic_store_n(&words[1], uint64_t(0), __ATOMIC_RELAXED);
}

uint64_t _gateHandler(const void* gate) {
  const auto* words = static_cast<const uint64_t*>(gate);
  const uint64_t low = __atomic_load_n(&words[0], __ATOMIC_ACQUIRE);
  const uint64_t high = __atomic_load_n(&words[1], __ATOMIC_RELAXED);
  return (low & 0xFFFF) | (((low >> 48) & 0xFFFF) << 16) | ((high & 0xFFFFFFFF) << 32);
}

// ---- Interrupt tables --------------------------------------------------------------

void _setProcessorTable(int32_t cpuIndex, uint64_t base, uint16_t limit) {
  if (cpuIndex < 0 || cpuIndex >= kMaxProcessors) return;
  _recordedTables[cpuIndex].limit.store(limit, std::memory_order_relaxed);
  _recordedTables[cpuIndex].base.store(base, std::memory_order_release);
}

uint8_t* _interruptTable(Cpu* cpu, int32_t cpuIndex, int32_t vectors) {
  if (vectors <= 0) return nullptr;
  // An inventory table decides alone: when it is too short, the result is null and the recorded
  // table is not tried.
  if (auto* idt = cpu != nullptr ? static_cast<Idt*>(cpu->idt.get()) : nullptr) {
    IdtEntry* first = idt->entry(0);
    IdtEntry* last = idt->entry(vectors - 1);
    // Entries past the limit of Windows' table exist but have no gate, so a gate in the last one
    // wanted shows that the table is long enough.
    if (first == nullptr || last == nullptr || first->gate == nullptr || last->gate == nullptr) return nullptr;
    return static_cast<uint8_t*>(first->gate);
  }
  if (cpuIndex < 0 || cpuIndex >= kMaxProcessors) return nullptr;
  const uint64_t base = _recordedTables[cpuIndex].base.load(std::memory_order_acquire);
  const uint32_t limit = _recordedTables[cpuIndex].limit.load(std::memory_order_relaxed);
  // The limit is the offset of the last valid byte: 256 vectors need at least 256 * 16 - 1 = 4095.
  if (base == 0 || limit < uint32_t(vectors) * kGateSize - 1) return nullptr;
  return reinterpret_cast<uint8_t*>(base);
}

// ---- GDT -----------------------------------------------------------------------

GdtEntry::GdtEntry(Gdt* gdt, uint64_t* descriptor)
    : _HwComponent<Gdt>(gdt), descriptor(descriptor), saved(*descriptor) {}

uint64_t GdtEntry::read() const { return __atomic_load_n(descriptor, __ATOMIC_ACQUIRE); }

bool GdtEntry::replace(uint64_t value) {
  uint8_t expected = 0;
  if (!__atomic_compare_exchange_n(&modified, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return false;
  // The value from construction may be out of date by now. Only the winner of the exchange gets
  // here, so a second replace cannot overwrite what restore needs.
  saved = read();
  __atomic_store_n(descriptor, value, __ATOMIC_RELEASE);
  return true;
}

bool GdtEntry::restore() {
  if (__atomic_load_n(&modified, __ATOMIC_ACQUIRE) != 1) return false;
  __atomic_store_n(descriptor, saved, __ATOMIC_RELEASE);
  // Cleared after the write, since a replace let in earlier would have its new descriptor
  // overwritten.
  __atomic_store_n(&modified, 0, __ATOMIC_RELEASE);
  return true;
}

GdtEntry* Gdt::entry(int32_t index) {
  // With 16 entries, -1 becomes 15 and -17 becomes -1, which the next test rejects.
  if (index < 0) index += int32_t(entries.size());
  if (index < 0 || index >= int32_t(entries.size())) return nullptr;
  return entries[size_t(index)].get();
}

void Gdt::_wrap(uint64_t base, uint32_t count) {
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) entries.push_back(new GdtEntry(this, reinterpret_cast<uint64_t*>(base) + i));
}

int32_t WindowsGdt::activate() {
  machine::DescriptorTableRegister gdtr{};
  _runOnCpu(owner(), [&gdtr] { gdtr = machine::storeGdtr(); });
  // A GDT that the machine never loaded has no descriptors to wrap.
  if (gdtr.base != 0) _wrap(gdtr.base, (uint32_t(gdtr.limit) + 1) >> 3);
  return 0;
}

DedicatedGdt::DedicatedGdt(Cpu* cpu) : Gdt(cpu) {}

int32_t DedicatedGdt::activate() {
  if (entries.empty()) _wrap(reinterpret_cast<uint64_t>(descriptors), 16);
  return 0;
}

// Only looks and reserves nothing; replace decides who gets the slot. Index 0 asks for a search
// from the top, 15 first in an unused table, and the search leaves out the null descriptor, so
// that 0 can mean none.
int32_t DedicatedGdt::findFree(int32_t index) {
  auto isFree = [this](int32_t i) {
    GdtEntry* e = entry(i);
    return e != nullptr && !e->modified && !(e->read() & (1ull << 47));
  };
  if (index != 0) return isFree(index) ? index : 0;
  for (int32_t i = int32_t(entries.size()) - 1; i >= 1; --i) {
    if (isFree(i)) return i;
  }
  return 0;
}

// ---- IDT -----------------------------------------------------------------------

bool RealTimeIdtEntry::claim() { return __atomic_exchange_n(&inUse, 1, __ATOMIC_ACQ_REL) == 0; }

void RealTimeIdtEntry::release() { __atomic_store_n(&inUse, 0, __ATOMIC_RELEASE); }

bool RealTimeIdtEntry::install(uint64_t handler, uint8_t interruptStack) {
  if (__atomic_exchange_n(&installed, 1, __ATOMIC_ACQ_REL) != 0) return false;
  auto* words = static_cast<uint64_t*>(gate);
  savedGate[0] = words[0];
  savedGate[1] = words[1];
  _writeGate(gate, handler, interruptStack);
  return true;
}

int32_t RealTimeIdtEntry::uninstall() {
  if (__atomic_load_n(&installed, __ATOMIC_ACQUIRE) == 0) return 0;
  auto* words = static_cast<uint64_t*>(gate);
  __atomic_store_n(&words[0], savedGate[0], __ATOMIC_RELEASE);
  __atomic_store_n(&words[1], savedGate[1], __ATOMIC_RELEASE);
  // Cleared last, so that an install cannot start saving a gate that is still being put back.
  __atomic_store_n(&installed, 0, __ATOMIC_RELEASE);
  return 0;
}

void WindowsIdt::_wrap(uint64_t base, uint32_t limit) {
  // 4080 is the offset of gate 255, so a limit of 4095 gives 256 entries over gates; one of 127
  // gives 8, and the rest are filled up without gates.
  if (limit > 4080) limit = 4080;
  for (uint32_t i = 0; i <= limit >> 4; ++i) entries.push_back(new WindowsIdtEntry(this, reinterpret_cast<void*>(base + 16 * i)));
  while (entries.size() < 256) entries.push_back(new WindowsIdtEntry(this, nullptr));
}

int32_t WindowsIdt::activate() {
  machine::DescriptorTableRegister idtr{};
  _runOnCpu(owner(), [&idtr] { idtr = machine::storeIdtr(); });
  _wrap(idtr.base, idtr.limit);
  return 0;
}

int32_t DedicatedIdt::activate() {
  if (!entries.empty()) return 0;
  for (int i = 0; i < 256; ++i) entries.push_back(createEntry(gates + 16 * i));
  return 0;
}

// On success the vectors stay claimed; on failure this call keeps none and does not write first.
// Windows' entries refuse every claim, so a search of its table ends in the error.
int32_t allocateVectors(Idt* idt, int32_t* first, int32_t count) {
  // Rounds up to a multiple of count: a first vector of 50 and a count of 4 would give 53 / 4 * 4
  // = 52.
  int32_t start = (kFirstDeviceVector + count - 1) / count * count;
  if (count > 0 && start <= kLastDeviceVector) {
    int32_t run = 0;
    int32_t runFirst = 0;
    int32_t v = start;
    while (v <= kLastDeviceVector) {
      IdtEntry* e = idt->entry(v);
      if (e != nullptr && e->claim()) {
        if (run == 0) runFirst = v;
        if (++run == count) {
          *first = runFirst;
          return 0;
        }
        ++v;
        continue;
      }
      for (int32_t i = 0; i < run; ++i) idt->entry(runFirst + i)->release();
      run = 0;
      // Jumps to the next aligned start, which keeps each run aligned: with a count of 4, a
      // refusal at 54 continues at 56.
      v = (v / count + 1) * count;
    }
    for (int32_t i = 0; i < run; ++i) idt->entry(runFirst + i)->release();
  }
  return _reportError(QXERROR_NO_VECTOR, "No free interrupt vector found", "hw\\cpus", 314);
}

}  // namespace QXC
