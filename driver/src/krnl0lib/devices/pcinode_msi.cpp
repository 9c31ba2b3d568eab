// MSI and MSI-X programming of a PCI node: the configuration copy is edited
// and the edited bytes written back.
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/iommu.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr uint32_t kMsiBase = 0xFEE00000;

uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

bool remappingActive() { return Iommus::_instance != nullptr && Iommus::_instance->remapping != 0; }
}  // namespace

// Builds the message address for one CPU. A negative cpu counts from the end, so -1 of 4 CPUs is
// index 3. The first eight CPUs get a bit mask with bit 2 set (index 3 gives 0xFEE08004); higher
// ones, or x2APIC mode, get the APIC id instead (id 10 gives 0xFEE0A000).
bool PciNode::_messageAddress(int cpu, uint32_t* low, uint32_t* high) const {
  Cpus* cpus = Cpus::_current;
  Cpu* target = cpus != nullptr ? cpus->cpu(cpu) : nullptr;
  if (target == nullptr) return false;
  const int32_t index = cpu < 0 ? cpu + cpus->cpuCount() : cpu;
  if (index >= 8 || cpus->x2Apic) {
    *low = kMsiBase | uint32_t(target->apicId & 0xFF) << 12;
  } else {
    *low = kMsiBase | (1u << index) << 12 | 1u << 2;
  }
  *high = 0;
  return true;
}

bool PciNode::enableMsi(bool enable, int cpu, uint16_t vector, int count) {
  if (!configurationValid || msiCapability == nullptr) return false;
  // msiCapability points at the control word, two bytes into the capability, so cap is the offset
  // of the capability itself in configuration space.
  const uint32_t cap = uint32_t(msiCapability - configuration) - 2;
  uint16_t control = get16(msiCapability);
  if (!enable) {
    control &= uint16_t(~(1u | 7u << 4));
    put16(msiCapability, control);
    return writeConfig(msiCapability, cap + 2, 2);
  }
  // Bits 1 to 3 hold the offered vectors as a power of two: 3 means 8.
  const int offered = 1 << ((control >> 1) & 7);
  if (count > offered) {
    _reportError(qxErrorCode(QXERROR_INTERRUPT_SETUP, 0xA), "MSI vector not available", "krnl0lib\\pcinodesvc",
                 __LINE__);
    return false;
  }
  if (count < 1) return false;
  // Rounds count up to a power of two, as the enable field stores only the exponent: 3 vectors
  // give e = 2, which enables 4.
  uint32_t e = 0;
  while ((1 << e) < count && e < 5) ++e;
  control = uint16_t((control & ~(7u << 4)) | 1u | e << 4);
  uint32_t low, high = 0, data;
  if (remappingActive()) {
    // With remapping the address carries an index instead of a CPU: bit 15 goes to address bit 2,
    // the low 15 bits to bit 5 upwards. Vector 0x12 gives 0xFEE00258, and cpu is not used.
    low = kMsiBase | uint32_t(vector >> 15 & 1) << 2 | 1u << 3 | 1u << 4 | uint32_t(vector & 0x7FFF) << 5;
    data = 0;
  } else {
    if (!_messageAddress(cpu, &low, &high)) return false;
    data = vector & 0xFF;
  }
  put16(msiCapability, control);
  put32(configuration + cap + 4, low);
  // Bit 7 marks a 64-bit message address, which pushes the data word from offset 8 to 12. The
  // write then covers 2 + 4 + 4 + 2 = 12 bytes instead of 8.
  if (control & 0x80) {
    put32(configuration + cap + 8, high);
    put16(configuration + cap + 12, uint16_t(data));
    return writeConfig(configuration + cap + 2, cap + 2, 12);
  }
  put16(configuration + cap + 8, uint16_t(data));
  return writeConfig(configuration + cap + 2, cap + 2, 8);
}

bool PciNode::enableMsiX(bool enable, int cpu, uint32_t vector) {
  if (!configurationValid || msixCapability == nullptr) return false;
  const uint32_t cap = uint32_t(msixCapability - configuration) - 2;
  uint16_t control = get16(msixCapability);
  if (!enable) {
    put16(msixCapability, uint16_t(control & ~0x8000u));
    return writeConfig(msixCapability, cap + 2, 2);
  }
  const uint32_t tableWord = get32(configuration + cap + 4);
  // The low three bits name the BAR and the rest is the table's offset in it: 0x2003 is BAR 3,
  // offset 0x2000.
  const uint32_t bir = tableWord & 7, offset = tableWord & ~7u;
  const uint32_t entries = (control & 0x7FFu) + 1;
  HwAccess* table = _barAccessor(bir);
  if (table == nullptr || table->isIoPort() || uint64_t(offset) + entries * 16 > table->length) return false;
  uint32_t low, high = 0, data;
  if (remappingActive()) {
    low = kMsiBase | 1u << 3 | 1u << 4 | (vector & 0x7FFF) << 5 | (vector >> 15 & 1) << 2;
    data = 0;
  } else {
    if (!_messageAddress(cpu, &low, &high)) return false;
    data = vector;
  }
  // All entries get the same message, and a zero control word unmasks them.
  for (uint32_t n = 0; n < entries; ++n) {
    table->write32(offset + 16 * n, low);
    table->write32(offset + 16 * n + 4, high);
    table->write32(offset + 16 * n + 8, data);
    table->write32(offset + 16 * n + 12, 0);
  }
  // The enable bit is set once the table is filled, so the device does not signal through stale
  // entries.
  put16(msixCapability, uint16_t(control | 0x8000u));
  return writeConfig(msixCapability, cap + 2, 10);
}

}  // namespace QXC
