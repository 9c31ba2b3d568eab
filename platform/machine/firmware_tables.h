// The firmware tables of the simulated PC, generated from its configuration
// into physical memory: the BIOS data area, an ACPI RSDP in the BIOS area with
// RSDT and XSDT, MADT, FADT, HPET, MCFG, DMAR and SRAT, and an MP 1.4
// floating pointer with its configuration table. Layouts follow the published
// ACPI, VT-d and MultiProcessor specifications.
#pragma once

#include "machine/machine.h"

#include <cstdint>
#include <string>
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

// Fixed addresses of the generated structures (in the reserved BIOS area).
namespace firmware {
constexpr uint64_t kBdaAddress = 0x400;
constexpr uint64_t kRsdpAddress = 0xF0000;
constexpr uint64_t kTablesAddress = 0xE0000;
constexpr uint64_t kMpFloatingAddress = 0xF5A00;
constexpr uint64_t kMpConfigAddress = 0xF5B00;
constexpr uint32_t kPmTimerFrequency = 3579545;
}  // namespace firmware

// Builds one ACPI table: header with signature, revision and OEM fields;
// length and checksum are filled by finish().
class AcpiTableBuilder {
 public:
  AcpiTableBuilder(const char* signature, uint8_t revision);
  AcpiTableBuilder& u8(uint8_t v);
  AcpiTableBuilder& u16(uint16_t v);
  AcpiTableBuilder& u32(uint32_t v);
  AcpiTableBuilder& u64(uint64_t v);
  AcpiTableBuilder& zeros(size_t count);
  size_t size() const { return bytes_.size(); }
  std::vector<uint8_t> finish();

 private:
  std::vector<uint8_t> bytes_;
};

// The byte that makes the 8-bit sum of bytes zero.
uint8_t checksumFix(const uint8_t* bytes, size_t length);

// Writes the tables of config (CPUs, NUMA nodes, memory) as layout says.
// Returns false when the BIOS area of memory cannot hold them.
bool writeFirmwareTables(PhysicalMemory& memory, const MachineConfig& config,
                         const FirmwareLayout& layout = {});

// Individual tables, for tests that assemble their own images.
std::vector<uint8_t> buildMadt(const MachineConfig& config, const FirmwareLayout& layout);
std::vector<uint8_t> buildFadt(const FirmwareLayout& layout);
std::vector<uint8_t> buildHpetTable(const FirmwareLayout& layout);
std::vector<uint8_t> buildMcfg(const FirmwareLayout& layout);
std::vector<uint8_t> buildDmar(const FirmwareLayout& layout);
std::vector<uint8_t> buildSrat(const MachineConfig& config);

}  // namespace machine
