/*
 * Builds the ACPI and MP tables as byte vectors and copies them into the simulated PC's memory.
 * Each build function returns a finished image with its checksum set. writeFirmwareTables then
 * works from the bottom up, because each level holds the addresses of the one below: first the
 * tables, packed from kTablesAddress, then the RSDT and XSDT, then the RSDP. The MP table does not
 * depend on these and has its own pointer structure. A false return can leave part of the data
 * already written.
 */
#include "machine/firmware_tables.h"

#include <algorithm>
#include <cstring>

namespace machine {

// The checksum field must hold zero while the sum is taken, or its old value is counted too. The
// sum wraps at 8 bits: bytes adding up to 0x1F0 leave 0xF0, and the result is 0x10.
uint8_t checksumFix(const uint8_t* bytes, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = uint8_t(sum + bytes[i]);
  return uint8_t(-sum);
}

// Emits the 36-byte common header, so body fields start at offset 36. The length lands at offset 4
// and the checksum at offset 9, where finish() patches them.
AcpiTableBuilder::AcpiTableBuilder(const char* signature, uint8_t revision) {
  bytes_.assign(signature, signature + 4);
  u32(0);          // length, set by finish
  u8(revision);
  u8(0);           // checksum, set by finish
  for (char c : std::string("ORVANE")) u8(uint8_t(c));
  for (char c : std::string("SIMPC   ")) u8(uint8_t(c));
  u32(1);                                  // OEM revision
  for (char c : std::string("ORVN")) u8(uint8_t(c));  // creator id
  u32(1);                                  // creator revision
}

AcpiTableBuilder& AcpiTableBuilder::u8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
// Low byte first, which the wider writers inherit: u16(0x1234) appends 34 12.
AcpiTableBuilder& AcpiTableBuilder::u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
AcpiTableBuilder& AcpiTableBuilder::u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
AcpiTableBuilder& AcpiTableBuilder::u64(uint64_t v) { return u32(uint32_t(v)).u32(uint32_t(v >> 32)); }
AcpiTableBuilder& AcpiTableBuilder::zeros(size_t count) {
  bytes_.insert(bytes_.end(), count, 0);
  return *this;
}

// The length goes in before the sum because the checksum covers it. The builder keeps its bytes
// and the caller gets a copy.
std::vector<uint8_t> AcpiTableBuilder::finish() {
  auto length = uint32_t(bytes_.size());
  std::memcpy(&bytes_[4], &length, 4);
  bytes_[9] = 0;
  bytes_[9] = checksumFix(bytes_.data(), bytes_.size());
  return bytes_;
}

// 0xFFFFFFFF means no id was chosen. The MADT and the MP table both store the result in one byte,
// so it must fit in 8 bits.
uint32_t ioApicIdOf(const MachineConfig& config, const FirmwareLayout& layout) {
  return layout.ioApicId != 0xFFFFFFFF ? layout.ioApicId : uint32_t(config.cpus.size());
}

namespace {

// cpu.numaNode is an index into numaNodes, not a domain number; at() throws when it is out of
// range.
uint32_t domainOf(const MachineConfig& config, const CpuSpec& cpu) {
  if (config.numaNodes.empty()) return 0;
  return config.numaNodes.at(cpu.numaNode).proximityDomain;
}

// Generic address structure of one system I/O or memory register.
void gas(AcpiTableBuilder& b, uint8_t space, uint8_t bits, uint8_t access, uint64_t address) {
  b.u8(space).u8(bits).u8(0).u8(access).u64(address);
}

}  // namespace

std::vector<uint8_t> buildMadt(const MachineConfig& config, const FirmwareLayout& layout) {
  AcpiTableBuilder b("APIC", 4);
  b.u32(uint32_t(layout.localApicAddress)).u32(1);  // PC-AT compatible
  for (size_t i = 0; i < config.cpus.size(); ++i) {
    const CpuSpec& cpu = config.cpus[i];
    // The short entry has one byte for the APIC id, and 0xFF is the broadcast id, so 0xFE is the
    // largest it can name. Id 0x100 takes the 16-byte x2APIC entry. Both forms carry the index i
    // as the processor UID.
    if (!layout.x2ApicEntriesForAll && cpu.apicId < 0xFF) {
      b.u8(0).u8(8).u8(uint8_t(i)).u8(uint8_t(cpu.apicId)).u32(1);
    } else {
      b.u8(9).u8(16).u16(0).u32(cpu.apicId).u32(1).u32(uint32_t(i));
    }
  }
  b.u8(1).u8(12).u8(uint8_t(ioApicIdOf(config, layout))).u8(0);
  b.u32(uint32_t(layout.ioApicAddress)).u32(0);
  // ISA IRQ 0 reaches input 2 (the timer through the 8259 cascade pin);
  // IRQ 9 (SCI) is level triggered, active high.
  b.u8(2).u8(10).u8(0).u8(0).u32(2).u16(0);
  // 0x000D is binary 1101: the low two bits, 01, mean active high and the next two, 11, mean level
  // triggered.
  b.u8(2).u8(10).u8(0).u8(9).u32(9).u16(0x000D);
  return b.finish();
}

std::vector<uint8_t> buildFadt(const FirmwareLayout& layout) {
  AcpiTableBuilder b("FACP", 5);
  // The builder has already written 36 bytes, so the table is 276 long and the offsets below count
  // from its start.
  b.zeros(276 - 36);
  std::vector<uint8_t> t = b.finish();
  uint32_t port = layout.pmTimerPort;
  std::memcpy(&t[76], &port, 4);  // PM_TMR_BLK
  t[91] = 4;                      // PM_TMR_LEN
  uint32_t flags = layout.pmTimer32 ? 1u << 8 : 0;  // TMR_VAL_EXT
  std::memcpy(&t[112], &flags, 4);
  // X_PM_TMR_BLK: system I/O space, 32 bits, dword access.
  t[208] = 1;
  t[209] = 32;
  t[211] = 3;
  uint64_t x = port;
  std::memcpy(&t[212], &x, 8);
  // finish() summed the table before the timer fields were patched in, so the checksum is cleared
  // and taken again.
  t[9] = 0;
  t[9] = checksumFix(t.data(), t.size());
  return t;
}

std::vector<uint8_t> buildHpetTable(const FirmwareLayout& layout) {
  AcpiTableBuilder b("HPET", 1);
  // In 0xA201, bit 15 is legacy routing, bit 13 a 64-bit counter, bits 8 to 12 hold 2 (timers
  // minus one) and the low byte is revision 1. HpetModel reports the same value in its capability
  // register when it has 3 timers and revision 1.
  b.u32(0x8086A201);  // event timer block id: vendor 8086, legacy capable, 3 timers
  gas(b, 0, 64, 0, layout.hpetAddress);
  b.u8(0).u16(0x80).u8(0);  // HPET number, minimum tick, page protection
  return b.finish();
}

std::vector<uint8_t> buildMcfg(const FirmwareLayout& layout) {
  AcpiTableBuilder b("MCFG", 1);
  b.zeros(8);
  // One entry for segment 0, buses 0 to mcfgEndBus. A bus takes 1 MiB, so 0xFF with base
  // 0xB0000000 covers addresses up to 0xBFFFFFFF.
  b.u64(layout.mcfgBase).u16(0).u8(0).u8(layout.mcfgEndBus).u32(0);
  return b.finish();
}

std::vector<uint8_t> buildDmar(const FirmwareLayout& layout) {
  AcpiTableBuilder b("DMAR", 1);
  // 38 stands for 39-bit addresses.
  b.u8(38).u8(1).zeros(10);  // host address width - 1, INTR_REMAP
  // One unit for all PCI devices, with the I/O APIC in its scope.
  b.u16(0).u16(24).u8(1).u8(0).u16(0).u64(layout.iommuAddress);
  // The length of 24 given in the unit above is its own 16 bytes plus these 8; adding another
  // scope entry means raising it.
  b.u8(3).u8(8).u16(0).u8(0).u8(0xF0).u8(0x1F).u8(0);  // I/O APIC, bus F0, 1F.0
  return b.finish();
}

std::vector<uint8_t> buildSrat(const MachineConfig& config) {
  AcpiTableBuilder b("SRAT", 3);
  b.u32(1).zeros(8);
  for (const CpuSpec& cpu : config.cpus) {
    uint32_t domain = domainOf(config, cpu);
    if (cpu.apicId < 0xFF) {
      // The short entry splits the domain: its low byte comes here and the upper three follow on
      // the next line. Domain 0x010203 is stored as 03 here, then 02 01 00.
      b.u8(0).u8(16).u8(uint8_t(domain)).u8(uint8_t(cpu.apicId)).u32(1).u8(0);
      b.u8(uint8_t(domain >> 8)).u8(uint8_t(domain >> 16)).u8(uint8_t(domain >> 24)).u32(0);
    } else {
      b.u8(2).u8(24).u16(0).u32(domain).u32(cpu.apicId).u32(1).u32(0).u32(0);
    }
  }
  std::vector<NumaNode> nodes = config.numaNodes;
  // Without configured nodes one node with the whole memory size is listed, in the domain 0 that
  // domainOf gives the CPUs.
  if (nodes.empty()) nodes.push_back({0, 0, config.memorySize});
  for (const NumaNode& node : nodes) {
    b.u8(1).u8(40).u32(node.proximityDomain).u16(0).u64(node.memoryBase).u64(node.memorySize);
    b.u32(0).u32(1).zeros(8);  // enabled
  }
  return b.finish();
}

namespace {

std::vector<uint8_t> buildRsdp(uint8_t revision, uint32_t rsdt, uint64_t xsdt) {
  std::vector<uint8_t> r(revision == 0 ? 20 : 36, 0);
  std::memcpy(&r[0], "RSD PTR ", 8);
  std::memcpy(&r[9], "ORVANE", 6);
  r[15] = revision;
  std::memcpy(&r[16], &rsdt, 4);
  // This checksum covers only the first 20 bytes, the whole of a revision 0 structure. It must be
  // set before the extended checksum, whose 36 bytes include it.
  r[8] = checksumFix(r.data(), 20);
  if (revision != 0) {
    uint32_t length = 36;
    std::memcpy(&r[20], &length, 4);
    std::memcpy(&r[24], &xsdt, 8);
    r[32] = checksumFix(r.data(), 36);
  }
  return r;
}

// MP 1.4 configuration table of the CPUs that a local APIC id of 8 bits names.
std::vector<uint8_t> buildMpConfig(const MachineConfig& config, const FirmwareLayout& layout,
                                   const CpuidProfile& profile) {
  // The 44-byte header comes first; its length, entry count and checksum are filled in once the
  // entries are known.
  std::vector<uint8_t> t(44, 0);
  std::memcpy(&t[0], "PCMP", 4);
  t[6] = 4;
  std::memcpy(&t[8], "ORVANE  ", 8);
  std::memcpy(&t[16], "SIMPC       ", 12);
  uint32_t lapic = uint32_t(layout.localApicAddress);
  std::memcpy(&t[36], &lapic, 4);
  uint16_t entries = 0;
  // Entries have to be added through this lambda, or the count in the header falls behind the
  // data.
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    t.insert(t.end(), bytes);
    ++entries;
  };
  (void)profile;
  for (size_t i = 0; i < config.cpus.size(); ++i) {
    const CpuSpec& cpu = config.cpus[i];
    if (cpu.apicId >= 0xFF) continue;  // 0xFF is the broadcast id
    // Bit 0 marks the CPU enabled and bit 1 the boot processor, so the first CPU gets 3 and the
    // others 1.
    uint8_t flags = uint8_t(1 | (i == 0 ? 2 : 0));
    put({0, uint8_t(cpu.apicId), 0x14, flags, 0x54, 0x06, 0x05, 0x00, 0xFF, 0xFB, 0xEB, 0xBF,
         0, 0, 0, 0, 0, 0, 0, 0});
  }
  // Bus ids 0 (PCI) and 1 (ISA) are the source buses that the interrupt entries below refer to.
  put({1, 0, 'P', 'C', 'I', ' ', ' ', ' '});
  put({1, 1, 'I', 'S', 'A', ' ', ' ', ' '});
  auto ioapic = uint8_t(ioApicIdOf(config, layout));
  uint32_t ioAddress = uint32_t(layout.ioApicAddress);
  put({2, ioapic, 0x20, 1, uint8_t(ioAddress), uint8_t(ioAddress >> 8), uint8_t(ioAddress >> 16),
       uint8_t(ioAddress >> 24)});
  // ISA: conforming polarity and trigger; IRQ 0 to input 2, no IRQ 2.
  for (uint8_t irq = 0; irq < 16; ++irq) {
    // IRQ 0 already occupies input 2, so an entry for IRQ 2 would give that input two sources.
    if (irq == 2) continue;
    uint8_t input = irq == 0 ? 2 : irq;
    put({3, 0, 0, 0, 1, irq, ioapic, input});
  }
  // PCI: active low, level; source IRQ = device << 2 | pin.
  for (const PciIrqRoute& route : layout.pciRoutes)
    put({3, 0, 0x0F, 0, 0, uint8_t(route.device << 2 | route.pin), ioapic, route.ioApicInput});
  put({4, 3, 0, 0, 1, 0, 0xFF, 0});  // ExtINT on LINT0 of all
  put({4, 1, 0, 0, 1, 0, 0xFF, 1});  // NMI on LINT1 of all
  auto length = uint16_t(t.size());
  std::memcpy(&t[4], &length, 2);
  std::memcpy(&t[34], &entries, 2);
  t[7] = checksumFix(t.data(), t.size());
  return t;
}

// Only the first and last byte are checked, so the range between must be contiguous in the kernel
// mapping. bytes must not be empty, since size() - 1 would wrap.
bool put(PhysicalMemory& memory, uint64_t address, const std::vector<uint8_t>& bytes) {
  auto* target = static_cast<uint8_t*>(memory.toKernel(address));
  if (target == nullptr || memory.toKernel(address + bytes.size() - 1) == nullptr) return false;
  std::memcpy(target, bytes.data(), bytes.size());
  return true;
}

}  // namespace

bool writeFirmwareTables(PhysicalMemory& memory, const MachineConfig& config) {
  return writeFirmwareTables(memory, config, config.firmware);
}

bool writeFirmwareTables(PhysicalMemory& memory, const MachineConfig& config,
                         const FirmwareLayout& layout) {
  if (memory.size() < 0x100000) return false;
  // BIOS data area: COM1 at 0x3F8, the EBDA segment at 0x40E.
  std::vector<uint8_t> bda(16, 0);
  bda[0] = 0xF8;
  bda[1] = 0x03;
  bda[14] = uint8_t(layout.ebdaSegment);
  bda[15] = uint8_t(layout.ebdaSegment >> 8);
  if (!put(memory, firmware::kBdaAddress, bda)) return false;
  // A real-mode segment counts units of 16 bytes: 0x9FC0 becomes address 0x9FC00.
  uint64_t ebda = uint64_t(layout.ebdaSegment) << 4;
  // The EBDA must start above the BIOS data area, and its 1 KiB must end no higher than the
  // tables. This check precedes the memset, but the BIOS data area is already written by then.
  if (ebda < 0x500 || ebda + 1024 > firmware::kTablesAddress) return false;
  std::memset(memory.toKernel(ebda), 0, 1024);
  // Clears 0xE0000 to 0xFFFFF, which also holds the RSDP and MP addresses, so no signature of an
  // earlier layout is found there. It has to come before any table is placed.
  std::memset(memory.toKernel(firmware::kTablesAddress), 0, 0x20000);

  if (layout.acpi) {
    std::vector<std::vector<uint8_t>> tables;
    // The FADT must stay first, as the PM timer code below patches it as tables[0].
    tables.push_back(buildFadt(layout));
    tables.push_back(buildMadt(config, layout));
    if (layout.hpet) tables.push_back(buildHpetTable(layout));
    if (layout.mcfg) tables.push_back(buildMcfg(layout));
    if (layout.iommu) tables.push_back(buildDmar(layout));
    if (layout.srat || !config.numaNodes.empty()) tables.push_back(buildSrat(config));
    if (!layout.pmTimer) {
      // Without a PM timer the FADT still exists, with a port of 0.
      std::memset(&tables[0][76], 0, 4);
      tables[0][9] = 0;
      tables[0][9] = checksumFix(tables[0].data(), tables[0].size());
    }
    uint64_t at = firmware::kTablesAddress;
    std::vector<uint64_t> addresses;
    for (auto& table : tables) {
      if (!put(memory, at, table)) return false;
      addresses.push_back(at);
      // Rounds up to the next 16-byte boundary: the 276-byte FADT at 0xE0000 ends at 0xE0114, so
      // the next table starts at 0xE0120.
      at = (at + table.size() + 15) & ~15ull;
    }
    AcpiTableBuilder rsdt("RSDT", 1);
    // The narrowing loses nothing, as the tables lie in the BIOS area below 1 MiB.
    for (uint64_t a : addresses) rsdt.u32(uint32_t(a));
    uint64_t rsdtAddress = at;
    auto rsdtBytes = rsdt.finish();
    if (!put(memory, rsdtAddress, rsdtBytes)) return false;
    at = (at + rsdtBytes.size() + 15) & ~15ull;
    AcpiTableBuilder xsdt("XSDT", 1);
    for (uint64_t a : addresses) xsdt.u64(a);
    uint64_t xsdtAddress = at;
    if (!put(memory, xsdtAddress, xsdt.finish())) return false;
    // Both places are 16-byte aligned, as the search for the RSDP signature requires.
    uint64_t rsdpAddress = layout.rsdpInEbda ? ebda + 0x40 : firmware::kRsdpAddress;
    if (!put(memory, rsdpAddress,
             buildRsdp(layout.rsdpRevision0 ? 0 : 2, uint32_t(rsdtAddress), xsdtAddress)))
      return false;
  }

  if (layout.mpTable) {
    auto table = buildMpConfig(config, layout, config.cpuid);
    // The table goes in before its floating pointer, so a failure here leaves no pointer to a
    // table that was not written.
    if (!put(memory, firmware::kMpConfigAddress, table)) return false;
    std::vector<uint8_t> floating(16, 0);
    std::memcpy(&floating[0], "_MP_", 4);
    auto address = uint32_t(firmware::kMpConfigAddress);
    std::memcpy(&floating[4], &address, 4);
    floating[8] = 1;  // length in paragraphs
    floating[9] = 4;  // specification revision 1.4
    floating[10] = checksumFix(floating.data(), 16);
    if (!put(memory, firmware::kMpFloatingAddress, floating)) return false;
  }
  return true;
}

}  // namespace machine
