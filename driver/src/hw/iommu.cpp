/*
 * Takes interrupt remapping entries from the table that Windows set up and makes the units drop
 * their cached copies. Iommus maps the registers of each unit; Iommu::prepare then maps the unit's
 * table and invalidation queue if x2APIC mode and remapping are on. allocIrte and freeIrte edit
 * only the first unit's table in memory, then call _invalidate on each unit, which goes through
 * _submit and _writeDescriptor to the queue. Without a mapped table allocIrte returns -1, and
 * without a mapped queue no descriptor is sent.
 */
#include "hw/iommu.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/msr.h"
#include "machine/instructions.h"
#include "machine/mmio.h"
#include "nt/dispatcher.h"
#include "nt/irql.h"
#include "nt/mm.h"
#include "qxerror.h"

#include <immintrin.h>

namespace QXC {
namespace {
constexpr const char* kSourceFile = "hw\\iommu";

// Remapping table and queue entries are 16 bytes; the hardware reads memory,
// so every written entry leaves the cache.
void flush(const void* line) { _mm_clflush(line); }

// One pause between polls: a Windows thread sleeps 1 ms; code at raised
// levels does not wait.
void pause() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
  LARGE_INTEGER interval{};
  // A negative interval is relative, in units of 100 ns: 10000 of them make 1 ms.
  interval.QuadPart = -10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Gives up with false after kPolls tests. At PASSIVE_LEVEL that is at least about a second; at
// raised levels the tests follow one another directly.
template <typename Condition>
bool poll(Condition done) {
  for (uint32_t i = 0; i < vtd::kPolls; ++i) {
    if (done()) return true;
    pause();
  }
  return false;
}

bool x2ApicMode() {
  return machine::rdmsr(kMsrApicBase) & kApicBaseX2Apic;
}
}  // namespace

Iommu::Iommu(Iommus* owner, volatile uint8_t* registers) : _HwComponent<Iommus>(owner), window(registers) {}

Iommu::~Iommu() { unprepare(); }

int32_t Iommu::prepare() {
  // Both early exits report success and leave table null, so the driver runs on without remapping
  // entries.
  if (!x2ApicMode()) return 0;
  if (!(machine::readRegister32(window + vtd::kGlobalStatus) & vtd::kStatusRemapping)) return 0;
  owner()->remapping = 1;
  uint64_t irta = machine::readRegister64(window + vtd::kRemappingTable);
  // The low four bits hold a size exponent: 15 gives 2 << 15 = 65536 entries, 0 gives 2. The low
  // 12 bits are no part of the table address.
  tableEntries = 2u << (irta & 0xF);
  table = static_cast<uint64_t*>(Memory::mapPhysical(irta & ~0xFFFull, uint64_t(tableEntries) * 16));
  if (table == nullptr) tableEntries = 0;
  if (machine::readRegister32(window + vtd::kGlobalStatus) & vtd::kStatusQueue) {
    uint64_t iqa = machine::readRegister64(window + vtd::kQueueAddress);
    // Size 0 means 256 entries of 16 bytes, one 4 KB page; each step doubles it.
    queueEntries = 256u << (iqa & 7);
    queue = static_cast<uint64_t*>(Memory::mapPhysical(iqa & ~0xFFFull, uint64_t(queueEntries) * 16));
    if (queue == nullptr) queueEntries = 0;
  }
  return 0;
}

void Iommu::unprepare() {
  _unmapPhysical(table, uint64_t(tableEntries) * 16);
  _unmapPhysical(queue, uint64_t(queueEntries) * 16);
  table = queue = nullptr;
  tableEntries = queueEntries = 0;
  // A wait that ran out may still be written by the unit: its word stays.
  if (status != nullptr && !statusPending) Memory::free(nullptr, const_cast<uint32_t*>(status));
  status = nullptr;
}

void Iommu::_writeDescriptor(uint32_t& tail, uint64_t low, uint64_t high) {
  uint64_t* entry = queue + 2 * tail;
  entry[0] = low;
  entry[1] = high;
  // The entry must be in memory before the tail passes it, since moving the tail lets the unit
  // fetch it. The tail register takes a byte offset, so entry 3 is written as 48.
  flush(entry);
  tail = (tail + 1) % queueEntries;
  machine::writeRegister64(window + vtd::kQueueTail, uint64_t(tail) * 16);
}

void Iommu::_submit(uint64_t low, uint64_t high) {
  // The status word is allocated on the first submission and reused by later ones. If that fails,
  // nothing is queued.
  if (status == nullptr) {
    status = static_cast<volatile uint32_t*>(Memory::allocContiguous(sizeof(uint32_t), ~0ull));
    if (status == nullptr) return;
    statusPhysical = uint64_t(MmGetPhysicalAddress(const_cast<uint32_t*>(status)).QuadPart);
  }
  *status = 0;
  flush(const_cast<uint32_t*>(status));
  auto tail = uint32_t(machine::readRegister64(window + vtd::kQueueTail) / 16);
  // The queue is Windows': filling all of it but the two own descriptors with
  // no-op waits brings the tail back where Windows left it.
  for (uint32_t i = 0; i + 2 < queueEntries; ++i) _writeDescriptor(tail, 5, 0);
  _writeDescriptor(tail, low, high);
  // This wait follows the invalidation in the queue; the unit answers it by storing the 1 from the
  // upper half at statusPhysical. With 256 entries, 254 fillers and these two descriptors move the
  // tail one full round.
  _writeDescriptor(tail, 1ull << 32 | 0x65, statusPhysical);
  statusPending = !poll([&] { return *status != 0; });
}

void Iommu::_invalidate(uint32_t index) {
  if (machine::readRegister64(window + vtd::kCapability) & vtd::kCapabilityWriteBufferFlush) {
    uint32_t state = machine::readRegister32(window + vtd::kGlobalStatus);
    // The current state is written back along with the flush bit, as the command register also
    // holds the enables for remapping and the queue.
    machine::writeRegister32(window + vtd::kGlobalCommand, state | vtd::kStatusWriteBufferFlush);
    poll([&] { return !(machine::readRegister32(window + vtd::kGlobalStatus) & vtd::kStatusWriteBufferFlush); });
  }
  if (queue != nullptr) _submit(uint64_t(index & 0xFFFF) << 32 | 0x14, 0);
}

Iommus::Iommus(HwComponent* hardware, Bios* bios) : _HwComponent<HwComponent>(hardware), bios_(bios) {
  _instance = this;
}

Iommus::~Iommus() {
  unprepare();
  if (_instance == this) _instance = nullptr;
}

int32_t Iommus::prepare() {
  int32_t n = bios_->getIommuCount();
  for (int32_t i = 0; i < n; ++i) {
    auto* window = static_cast<volatile uint8_t*>(Memory::mapPhysical(bios_->getIommuAddress(i), vtd::kWindowLength));
    if (window == nullptr) return _reportError(QXERROR_NO_MEMORY, "Failed to map Iommu.", kSourceFile, __LINE__);
    iommus.append(new Iommu(this, window));
    count = iommus.count;
  }
  return 0;
}

void Iommus::unprepare() {
  for (int32_t i = 0; i < iommus.count; ++i) {
    Iommu* unit = *iommus.at(i);
    // The pointer is saved because the unit is deleted first; its registers stay mapped until its
    // own cleanup is over.
    volatile uint8_t* window = unit->window;
    delete unit;
    _unmapPhysical(const_cast<uint8_t*>(window), vtd::kWindowLength);
  }
  iommus.clear();
  count = 0;
  remapping = 0;
}

// Searches the first unit's table from the top down for count neighbouring entries whose two words
// are both zero.
int32_t Iommus::allocIrte(int32_t vector, int32_t count, uint32_t destination, bool level) {
  if (iommus.count == 0 || count <= 0) return -1;
  Iommu* first = *iommus.at(0);
  if (first->table == nullptr) return -1;
  int32_t n = int32_t(first->tableEntries) - 1;
  int32_t run = 0;
  while (n >= 0) {
    if (first->table[2 * n] != 0 || first->table[2 * n + 1] != 0) {
      // Runs start at multiples of count (multiple-message MSI needs it):
      // the search goes on at the end of the aligned block below the one
      // holding the used entry.
      run = 0;
      // With count 4 and a used entry at 1021, the search resumes at 1021 / 4 * 4 - 1 = 1019, and
      // a free run down to 1016 is returned as 1016.
      n = n / count * count - 1;
      if (n < 0) return -1;
      continue;
    }
    if (++run == count) break;
    --n;
  }
  if (n < 0) return -1;
  for (int32_t j = 0; j < count; ++j) {
    uint64_t* entry = first->table + 2 * (n + j);
    // The upper word is set first, since the lower one makes the entry valid. Vector 0x60,
    // destination 2 and edge trigger give 0x0000000200600001.
    entry[1] = 0;
    entry[0] = uint64_t(destination) << 32 | uint64_t((vector + j) & 0xFF) << 16 | (level ? 0x11 : 0x01);
    _mm_clflush(entry);
  }
  for (int32_t u = 0; u < iommus.count; ++u)
    for (int32_t j = 0; j < count; ++j) (*iommus.at(u))->_invalidate(uint32_t(n + j));
  return n;
}

// Expects the index and count of an earlier allocIrte; its failure value -1 is ignored. The sum is
// taken in 64 bits so that it cannot wrap past the bounds check.
void Iommus::freeIrte(int32_t index, int32_t count) {
  if (iommus.count == 0 || index < 0 || count <= 0) return;
  Iommu* first = *iommus.at(0);
  if (first->table == nullptr || uint64_t(index) + uint64_t(count) > first->tableEntries) return;
  for (int32_t j = 0; j < count; ++j) {
    uint64_t* entry = first->table + 2 * (index + j);
    // Two zero words are what allocIrte recognises as a free entry.
    entry[0] = entry[1] = 0;
    _mm_clflush(entry);
  }
  for (int32_t u = 0; u < iommus.count; ++u)
    for (int32_t j = 0; j < count; ++j) (*iommus.at(u))->_invalidate(uint32_t(index + j));
}

}  // namespace QXC
