/*
 * Implements a PCI node on top of the Windows bus data calls. Building a node from bus and slot
 * reads 256 bytes of configuration space into a copy, and the capability scan and BAR mapping then
 * work from that copy. The MSI and MSI-X methods edit the same copy, through the pointers the scan
 * left, and write the changed bytes back to the device; they refuse to work while the copy is not
 * valid. MSI-X also needs the BAR that holds its table to be mapped. startDevice separately
 * records the interrupt resources Windows assigned.
 */
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/hwcomponent.h"
#include "hw/iommu.h"
#include "hw/memory.h"
#include "machine/mmio.h"
#include "nt/hal_bus.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr uint32_t kStatus = 0x06;
constexpr uint16_t kStatusCapabilities = 0x10;
constexpr uint32_t kCapabilityPointer = 0x34;
constexpr uint32_t kInterruptLine = 0x3C;
constexpr uint32_t kBar0 = 0x10;
constexpr uint32_t kMsiBase = 0xFEE00000;
// Capabilities start at 0x40 and take at least 4 bytes each: (256 - 64) / 4 = 48.
constexpr uint32_t kMaxCapabilities = 48;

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

// Bus and slot stay -1 and no configuration is read here, so this constructor finds no
// capabilities and maps no BARs.
PciNode::PciNode(DEVICE_OBJECT* physicalDevice)
    : PnpNode(physicalDevice), busNumber(-1), slot(-1), physicalDeviceObject(physicalDevice) {}

PciNode::PciNode(int32_t bus, int32_t slotNumber, DEVICE_OBJECT* physicalDevice)
    : PnpNode(physicalDevice), busNumber(bus), slot(slotNumber), physicalDeviceObject(physicalDevice) {
  // The copy has to be read before the scan and the mapping, which both work from it. After a
  // failed read the node still exists, but without capabilities or mappings.
  if (readConfig(configuration, 0, sizeof configuration)) configurationValid = 1;
  if (!configurationValid) return;
  _scanCapabilities();
  _mapBars();
  // A first value from the configuration header; startDevice replaces it when Windows lists a raw
  // interrupt.
  rawInterruptLine = configuration[kInterruptLine];
  // The byte after the line is the interrupt pin, and zero means the function uses none. Mode -1
  // makes a real-time activation return without connecting anything.
  if (configuration[kInterruptLine + 1] == 0) interruptMode = -1;
}

PciNode::~PciNode() {
  for (int i = 0; i < 6; ++i) {
    if (barMapping[i] != nullptr) _unmapPhysical(const_cast<uint8_t*>(barMapping[i]), barLength[i]);
  }
}

// Takes the interrupt line from the raw list and the full description from the translated one. A
// null list, or one without an interrupt, leaves the earlier values in place and is not an error.
int32_t PciNode::startDevice(CM_FULL_RESOURCE_DESCRIPTOR* raw, CM_FULL_RESOURCE_DESCRIPTOR* translated) {
  // The last interrupt of each list counts: a device with several lists its
  // message interrupts after the line.
  auto lastInterrupt = [](CM_FULL_RESOURCE_DESCRIPTOR* list) -> CM_PARTIAL_RESOURCE_DESCRIPTOR* {
    if (list == nullptr) return nullptr;
    CM_PARTIAL_RESOURCE_DESCRIPTOR* found = nullptr;
    for (ULONG i = 0; i < list->PartialResourceList.Count; ++i) {
      CM_PARTIAL_RESOURCE_DESCRIPTOR* d = &list->PartialResourceList.PartialDescriptors[i];
      if (d->Type == CmResourceTypeInterrupt) found = d;
    }
    return found;
  };
  if (CM_PARTIAL_RESOURCE_DESCRIPTOR* line = lastInterrupt(raw)) rawInterruptLine = int32_t(line->u.Interrupt.Vector);
  if (CM_PARTIAL_RESOURCE_DESCRIPTOR* interrupt = lastInterrupt(translated)) {
    // Packs type, share disposition and flags into one word: type 2, share 3 and flags 1 give
    // 0x00010302.
    interruptDescription.descriptorWord =
        uint32_t(interrupt->Type) | uint32_t(interrupt->ShareDisposition) << 8 | uint32_t(interrupt->Flags) << 16;
    interruptDescription.interfaceType = int32_t(translated->InterfaceType);
    interruptDescription.busNumber = int32_t(translated->BusNumber);
    interruptDescription.vector = interrupt->u.Interrupt.Vector;
    interruptDescription.level = uint8_t(interrupt->u.Interrupt.Level);
    interruptDescription.affinity = uint64_t(interrupt->u.Interrupt.Affinity);
  }
  return 0;
}

bool PciNode::readConfig(void* buffer, uint32_t offset, uint32_t size) const {
  // The offset is tested first so that 256 - offset cannot wrap. At offset 250 a size of 6 passes
  // and 7 is refused.
  if (buffer == nullptr || offset > 256 || size > 256 - offset) return false;
  // A partial transfer counts as failure.
  return HalGetBusDataByOffset(PCIConfiguration, ULONG(busNumber), ULONG(slot), buffer, offset, size) == size;
}

// Leaves the configuration copy alone: callers change the copy themselves and pass the changed
// bytes.
bool PciNode::writeConfig(const void* buffer, uint32_t offset, uint32_t size) {
  if (buffer == nullptr || offset > 256 || size > 256 - offset) return false;
  return HalSetBusDataByOffset(PCIConfiguration, ULONG(busNumber), ULONG(slot), const_cast<void*>(buffer), offset,
                               size) == size;
}

// Follows the capability chain through the copy. For MSI and MSI-X it keeps a pointer to the
// control word, for the other two the capability's offset; if an id occurs twice, the later one
// counts.
void PciNode::_scanCapabilities() {
  if (!(get16(configuration + kStatus) & kStatusCapabilities)) return;
  // A cyclic chain ends after the most capabilities 192 bytes can hold.
  uint32_t at = configuration[kCapabilityPointer];
  for (uint32_t n = 0; at != 0 && n < kMaxCapabilities; ++n) {
    // Below 0x40 lies the standard header. The upper limit keeps the id, the next pointer and the
    // control word inside the 256-byte copy.
    if (at < 0x40 || at > 0xFB) return;
    switch (configuration[at]) {
      case 0x01: powerManagementCapability = int32_t(at); break;
      case 0x05: msiCapability = configuration + at + 2; break;
      case 0x10: pciExpressCapability = int32_t(at); break;
      case 0x11: msixCapability = configuration + at + 2; break;
      default: break;
    }
    at = configuration[at + 1];
  }
}

void PciNode::_mapBars() {
  // Memory BARs in order; a 64-bit BAR takes the next register too.
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t low = get32(configuration + kBar0 + 4 * i);
    // I/O BARs and the upper halves of 64-bit BARs keep a null mapping, so barMapping stays
    // indexed by register number, as the MSI-X table's BAR number requires.
    if (low & 1) continue;  // I/O
    uint64_t address = low & ~0xFu;
    // Type bits of 2 mark a 64-bit BAR: a low word of 0xFEB0000C gives address 0xFEB00000 plus the
    // next register as the upper half.
    const bool is64 = ((low >> 1) & 3) == 2;
    uint32_t upperOffset = kBar0 + 4 * (i + 1);
    // BAR 5 has no register after it, so no upper half is read there.
    if (is64 && i < 5) address |= uint64_t(get32(configuration + upperOffset)) << 32;
    if (address == 0) {
      // An unassigned 64-bit BAR still uses up two registers; without this step its upper half
      // would be read as a BAR of its own.
      if (is64) ++i;
      continue;
    }
    // Sizing would disturb a running device; the MSI-X table lies in the
    // first pages, which is all the stand-in reaches.
    const uint32_t length = 0x4000;
    barMapping[i] = static_cast<volatile uint8_t*>(Memory::mapPhysical(address, length));
    if (barMapping[i] != nullptr) barLength[i] = length;
    if (is64) ++i;
  }
}

// CPUs 0 to 7 are addressed by bit (index 0 gives 0xFEE01004), the others or any CPU in x2APIC
// mode by the low 8 bits of the APIC id. A negative cpu counts back from the CPU count.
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
  const uint32_t cap = uint32_t(msiCapability - configuration) - 2;
  uint16_t control = get16(msiCapability);
  if (!enable) {
    // Clears the enable bit and the vector count in bits 4 to 6, leaving the other control bits as
    // they are.
    control &= uint16_t(~(1u | 7u << 4));
    put16(msiCapability, control);
    return writeConfig(msiCapability, cap + 2, 2);
  }
  const int offered = 1 << ((control >> 1) & 7);
  if (count > offered) {
    _reportError(qxErrorCode(QXERROR_INTERRUPT_SETUP, 0xA), "MSI vector not available", "krnl0lib\\pcinodesvc",
                 __LINE__);
    return false;
  }
  if (count < 1) return false;
  // Finds the smallest exponent that covers count: 5 vectors give e = 3, so 8 are enabled.
  uint32_t e = 0;
  while ((1 << e) < count && e < 5) ++e;
  control = uint16_t((control & ~(7u << 4)) | 1u | e << 4);
  uint32_t low, high = 0, data;
  if (remappingActive()) {
    // Bit 15 of the vector becomes address bit 2 and the low 15 bits start at bit 5: 0x8003 gives
    // 0xFEE0007C.
    low = kMsiBase | uint32_t(vector >> 15 & 1) << 2 | 1u << 3 | 1u << 4 | uint32_t(vector & 0x7FFF) << 5;
    data = 0;
  } else {
    // An unknown CPU is refused before the copy is touched, so copy and device still agree after
    // the failure.
    if (!_messageAddress(cpu, &low, &high)) return false;
    data = vector & 0xFF;
  }
  put16(msiCapability, control);
  put32(configuration + cap + 4, low);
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
  const uint32_t bir = tableWord & 7, offset = tableWord & ~7u;
  // The field holds the table size less one: 7 means 8 entries.
  const uint32_t entries = (control & 0x7FFu) + 1;
  // The whole table has to lie in the mapped part of the BAR. With 0x4000 bytes mapped, 32 entries
  // at offset 0x3F00 would end at 0x4100 and are refused.
  if (bir > 5 || barMapping[bir] == nullptr || uint64_t(offset) + entries * 16 > barLength[bir]) return false;
  uint32_t low, high = 0, data;
  if (remappingActive()) {
    low = kMsiBase | 1u << 3 | 1u << 4 | (vector & 0x7FFF) << 5 | (vector >> 15 & 1) << 2;
    data = 0;
  } else {
    if (!_messageAddress(cpu, &low, &high)) return false;
    data = vector;
  }
  volatile uint8_t* table = barMapping[bir] + offset;
  // Each 16-byte entry is address low, address high, data and control. They all receive the same
  // message, and a control word of 0 unmasks the entry.
  for (uint32_t n = 0; n < entries; ++n) {
    machine::writeRegister32(table + 16 * n, low);
    machine::writeRegister32(table + 16 * n + 4, high);
    machine::writeRegister32(table + 16 * n + 8, data);
    machine::writeRegister32(table + 16 * n + 12, 0);
  }
  // Enabling comes after the table writes, so that no entry is used before it holds its message.
  put16(msixCapability, uint16_t(control | 0x8000u));
  return writeConfig(msixCapability, cap + 2, 10);
}

}  // namespace QXC
