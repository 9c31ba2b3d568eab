// What the firmware of the simulated PC describes, and where: which ACPI
// and MP tables exist, their variants, and the addresses of the chips they
// name. The machine writes its tables and builds its chips from it.
#pragma once

#include <cstdint>
#include <vector>

namespace machine {

// A PCI interrupt pin routed to an I/O APIC input (MP table and routing tests).
struct PciIrqRoute {
  uint8_t device;  // bus 0
  uint8_t pin;     // 0 = INTA ... 3 = INTD
  uint8_t ioApicInput;
};

struct FirmwareLayout {
  bool acpi = true;
  bool mpTable = true;
  bool hpet = true;
  bool pmTimer = true;
  bool mcfg = true;
  bool iommu = true;
  // SRAT is written when the config has NUMA nodes or this is set.
  bool srat = false;
  // MADT processor entries: x2APIC (type 9) for every CPU, or only for APIC
  // ids that do not fit a local APIC entry.
  bool x2ApicEntriesForAll = false;
  // RSDP revision 0 (RSDT only) instead of 2 (XSDT and RSDT).
  bool rsdpRevision0 = false;
  // Place the RSDP in the extended BIOS data area instead of 0xE0000-0xFFFFF.
  bool rsdpInEbda = false;

  uint64_t localApicAddress = 0xFEE00000;
  uint64_t ioApicAddress = 0xFEC00000;
  uint32_t ioApicId = 0xFFFFFFFF;  // default: number of CPUs (below 255)
  uint32_t ioApicInputs = 24;
  uint64_t hpetAddress = 0xFED00000;
  uint16_t pmTimerPort = 0x608;
  bool pmTimer32 = true;
  uint64_t mcfgBase = 0xB0000000;
  uint8_t mcfgEndBus = 0xFF;
  uint64_t iommuAddress = 0xFED90000;
  uint16_t ebdaSegment = 0x9FC0;
  std::vector<PciIrqRoute> pciRoutes{{1, 0, 16}, {2, 0, 17}, {3, 1, 19}};
};

}  // namespace machine
