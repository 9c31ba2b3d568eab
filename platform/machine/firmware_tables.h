// The firmware tables of the simulated PC, generated from its configuration
// into physical memory: the BIOS data area, an ACPI RSDP in the BIOS area with
// RSDT and XSDT, MADT, FADT, HPET, MCFG, DMAR and SRAT, and an MP 1.4
// floating pointer with its configuration table. Layouts follow the published
// ACPI, VT-d and MultiProcessor specifications.
#pragma once

#include "machine/firmware_layout.h"
#include "machine/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace machine {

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

// Writes the tables of config (CPUs, NUMA nodes, memory) as layout says,
// replacing what the BIOS areas held. Returns false when memory cannot hold
// them (below 1 MiB).
bool writeFirmwareTables(PhysicalMemory& memory, const MachineConfig& config,
                         const FirmwareLayout& layout);
// The same with the configuration's own layout, as the machine writes them.
bool writeFirmwareTables(PhysicalMemory& memory, const MachineConfig& config);

// The I/O APIC id the tables give: the layout's, else the number of CPUs.
uint32_t ioApicIdOf(const MachineConfig& config, const FirmwareLayout& layout);

// Individual tables, for tests that assemble their own images.
std::vector<uint8_t> buildMadt(const MachineConfig& config, const FirmwareLayout& layout);
std::vector<uint8_t> buildFadt(const FirmwareLayout& layout);
std::vector<uint8_t> buildHpetTable(const FirmwareLayout& layout);
std::vector<uint8_t> buildMcfg(const FirmwareLayout& layout);
std::vector<uint8_t> buildDmar(const FirmwareLayout& layout);
std::vector<uint8_t> buildSrat(const MachineConfig& config);

}  // namespace machine
