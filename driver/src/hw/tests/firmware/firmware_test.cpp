// The firmware-table readers on the simulated PC: tables generated from the
// machine configuration, tables compiled by iasl, MP tables, the fall-backs
// between the readers and malformed tables.
#include "hw/acpi.h"
#include "hw/bios.h"
#include "machine/firmware_tables.h"
#include "memory_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace QXC {
namespace {

// A file that cannot be opened gives an empty vector and no error, so callers that depend on the
// content check the size or the reader's answers.
std::vector<uint8_t> loadAml(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TABLE_DIR) + "/" + name + ".aml", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A root component standing where the hardware tree's root will be.
class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

class FirmwareTest : public MemoryFixture {
 protected:
  // Two Windows and two dedicated processors, with 128 MB of memory in each of two NUMA nodes.
  // Processors 2 and 3 move to node 1, which is why APIC id 3 is later expected in proximity
  // domain 1 and APIC id 1 in domain 0.
  machine::MachineConfig machineConfig() override {
    auto config = machine::MachineConfig::standard(2, 2);
    config.numaNodes = {{0, 0, 128ull << 20}, {1, 128ull << 20, 128ull << 20}};
    config.cpus[2].numaNode = 1;
    config.cpus[3].numaNode = 1;
    return config;
  }

  machine::PhysicalMemory& memory() { return machine_->memory(); }
  void write(const machine::FirmwareLayout& layout) {
    // A failed ASSERT leaves only this helper; the calling test goes on with whatever tables are
    // in memory.
    ASSERT_TRUE(machine::writeFirmwareTables(memory(), machine_->config(), layout));
  }
  // The pointer leads into the simulated memory itself, so a byte changed through it is what the
  // next activation reads.
  uint8_t* at(uint64_t physical) { return static_cast<uint8_t*>(memory().toKernel(physical)); }
  // Memory without ACPI or MP tables, so that the application's copies are
  // all the readers get (tables found in memory would replace them).
  void eraseTables() {
    machine::FirmwareLayout none;
    none.acpi = false;
    none.mpTable = false;
    write(none);
  }

  // Builds and activates the readers as the activation walk would.
  Bios& activate(void* const* tables = nullptr, uint32_t windowsProcessors = 2) {
    // The new Bios is built before the assignment destroys the old one. Tests that activate
    // repeatedly therefore reset bios_ at the end of each round, so that two never exist together
    // under root_.
    bios_ = std::make_unique<Bios>(&root_, tables, windowsProcessors);
    EXPECT_EQ(bios_->_activateTree(), 0);
    return *bios_;
  }

  void TearDown() override {
    // Without this reset the readers would live until the fixture's members are destroyed, which
    // is after MemoryFixture::TearDown has run.
    bios_.reset();
    MemoryFixture::TearDown();
  }

  // Declared before bios_ and so destroyed after it, because the Bios is given the address of this
  // root.
  TestRoot root_;
  std::unique_ptr<Bios> bios_;
};

TEST(Checksum, SumOfAllBytesIsZero) {
  // The sum is taken modulo 256: 0x80 + 0x80 is 0x100, whose low byte is 0, so it counts as valid.
  // No bytes at all also sum to 0.
  struct Case {
    std::vector<uint8_t> bytes;
    bool valid;
  } cases[] = {{{}, true}, {{0x01, 0xFF}, true}, {{0x01}, false}, {{0x80, 0x80}, true}, {{0, 0, 1}, false}};
  for (const Case& c : cases) EXPECT_EQ(_checksum(c.bytes.data(), c.bytes.size()), c.valid);
}

// The tables the machine wrote when it was built, found with no help.
TEST_F(FirmwareTest, GeneratedAcpiTablesDescribeTheMachine) {
  Bios& bios = activate();
  ASSERT_EQ(bios.selected, bios.acpi);
  EXPECT_EQ(bios.ebdaAddress, 0x9FC00u);
  EXPECT_EQ(bios.getCpuCount(false), 4);
  for (int32_t n = 0; n < 4; ++n) EXPECT_EQ(bios.getCpuApicId(n, false), n);
  EXPECT_EQ(bios.getLocalApicAddress(), 0xFEE00000u);
  EXPECT_EQ(bios.getIoApicCount(), 1);
  EXPECT_EQ(bios.getIoApicId(0), 4);
  // An index of -1 is accepted too and here gives the address of the only I/O APIC.
  EXPECT_EQ(bios.getIoApicAddress(-1), 0xFEC00000u);
  EXPECT_TRUE(bios.hasHpet());
  EXPECT_EQ(bios.getHpetAddress(), 0xFED00000u);
  EXPECT_TRUE(bios.hasPmTimer());
  EXPECT_EQ(bios.getPmTimerPort(), 0x608);
  EXPECT_EQ(bios.getPmTimerWidth(), 32);
  EXPECT_EQ(bios.getIommuCount(), 1);
  EXPECT_EQ(bios.getIommuAddress(0), 0xFED90000u);
  uint64_t base = 0, size = 0;
  ASSERT_TRUE(bios.getPciConfigArea(0, &base, &size));
  EXPECT_EQ(base, 0xB0000000u);
  // 256 buses at 1 MB of configuration space each (32 devices, 8 functions, 4096 bytes) make 256
  // MB.
  EXPECT_EQ(size, 256ull << 20);
  EXPECT_FALSE(bios.getPciConfigArea(1, &base, &size));
  EXPECT_EQ(bios.getProximityDomain(1, false), 0);
  EXPECT_EQ(bios.getProximityDomain(3, false), 1);
  // The MP table was found too and stays available for routes.
  EXPECT_TRUE(bios.mps->isPresent());
  EXPECT_EQ(bios.mps->getCpuCount(false), 4);
}

TEST_F(FirmwareTest, RsdpVariantsAreFound) {
  struct Case {
    const char* name;
    bool revision0;
    bool inEbda;
  } cases[] = {{"XSDT in BIOS area", false, false},
               {"RSDT in BIOS area", true, false},
               {"XSDT in EBDA", false, true},
               {"RSDT in EBDA", true, true}};
  for (const Case& c : cases) {
    machine::FirmwareLayout layout;
    layout.rsdpRevision0 = c.revision0;
    layout.rsdpInEbda = c.inEbda;
    // With the MP table gone, a missed RSDP can only lead to the default reader, which would
    // answer with the 2 Windows processors instead of the 4 expected here.
    layout.mpTable = false;
    write(layout);
    Bios& bios = activate();
    EXPECT_EQ(bios.selected, bios.acpi) << c.name;
    EXPECT_EQ(bios.getCpuCount(false), 4) << c.name;
    bios_.reset();
  }
}

TEST_F(FirmwareTest, X2ApicEntriesAnswerOnlyWithTheFlag) {
  machine::FirmwareLayout layout;
  layout.x2ApicEntriesForAll = true;
  write(layout);
  Bios& bios = activate();
  EXPECT_EQ(bios.getCpuCount(true), 4);
  EXPECT_EQ(bios.getCpuApicId(3, true), 3);
  // Without the flag only local APIC entries count: there are none.
  EXPECT_EQ(bios.getCpuCount(false), 0);
  // An index without an entry answers 0, which is also a valid APIC id, so a caller has to go by
  // the count.
  EXPECT_EQ(bios.getCpuApicId(0, false), 0);
}

TEST_F(FirmwareTest, IaslCompiledMadtAndSrat) {
  std::vector<uint8_t> madt = loadAml("madt_x2apic"), srat = loadAml("srat_domains");
  // 44 and 48 bytes are the fixed parts of a MADT and an SRAT. The tables must be longer to hold
  // entries, and a file that failed to load stops the test here.
  ASSERT_GT(madt.size(), 44u);
  ASSERT_GT(srat.size(), 48u);
  // The list of the application's tables ends with a null pointer.
  void* tables[] = {madt.data(), srat.data(), nullptr};
  eraseTables();
  Bios& bios = activate(tables);
  ASSERT_EQ(bios.selected, bios.acpi);
  struct CpuCase {
    bool x2;
    int32_t count;
    std::vector<int32_t> ids;
  } cpuCases[] = {
      // The disabled x2APIC entry is skipped.
      {true, 2, {0x100, 0x102}},
      {false, 2, {0, 2}},
  };
  for (const CpuCase& c : cpuCases) {
    EXPECT_EQ(bios.getCpuCount(c.x2), c.count);
    for (size_t n = 0; n < c.ids.size(); ++n) EXPECT_EQ(bios.getCpuApicId(int32_t(n), c.x2), c.ids[n]);
    EXPECT_EQ(bios.getCpuApicId(int32_t(c.ids.size()), c.x2), c.x2 ? 0 : 0);
  }
  // A local APIC affinity entry keeps the domain in two pieces, the low byte apart from the upper
  // three: 0x01 and 0x123456 join to 0x12345601. Ids from 0x100 up do not fit the 8-bit local APIC
  // field and are found only through the x2APIC entries. An id without a match answers domain 0.
  struct DomainCase {
    int32_t apicId;
    bool x2;
    int32_t domain;
  } domainCases[] = {
      {0, false, 0}, {2, false, 0x12345601}, {5, false, 0},
      {0x100, true, 7}, {0x102, true, 0x10000}, {2, true, 0},  // x2 entries exist: no local fall-back
  };
  for (const DomainCase& c : domainCases)
    EXPECT_EQ(bios.getProximityDomain(c.apicId, c.x2), c.domain) << c.apicId << " x2 " << c.x2;
  EXPECT_EQ(bios.acpi->memoryAffinities.count, 1);
  // Id 8 can only come from the application's MADT: the generated tables use 4, and the default
  // reader would give 3 for two Windows processors.
  EXPECT_EQ(bios.getIoApicId(0), 8);
  // The missing tables leave their queries at the defaults.
  EXPECT_FALSE(bios.hasHpet());
  EXPECT_FALSE(bios.hasPmTimer());
  EXPECT_EQ(bios.getIommuCount(), 0);
  uint64_t base, size;
  EXPECT_FALSE(bios.getPciConfigArea(0, &base, &size));
}

TEST_F(FirmwareTest, OverridesShapeIsaRoutes) {
  std::vector<uint8_t> madt = loadAml("madt_x2apic");
  void* tables[] = {madt.data(), nullptr};
  eraseTables();
  Bios& bios = activate(tables);
  // IRQ 0 is moved to input 2, so IRQ 2 has no input left and is refused. IRQ 9 keeps its number
  // but becomes active-low and level-triggered. The others map to the input of the same number
  // with the ISA defaults, active-high and edge-triggered.
  struct Case {
    int32_t irq;
    bool routed;
    int32_t input, activeLow, level;
  } cases[] = {
      {0, true, 2, 0, 0}, {2, false, 0, 0, 0}, {1, true, 1, 0, 0}, {9, true, 9, 1, 1}, {15, true, 15, 0, 0},
  };
  for (const Case& c : cases) {
    IrqRoute route{};
    ASSERT_EQ(bios.acpi->routeBusIrq(c.irq, kBusIsa, 0, &route), c.routed) << c.irq;
    if (!c.routed) continue;
    EXPECT_EQ(route.line, c.irq);
    EXPECT_EQ(route.input, c.input);
    EXPECT_EQ(route.activeLow, c.activeLow) << c.irq;
    EXPECT_EQ(route.level, c.level) << c.irq;
    EXPECT_EQ(route.busType, kBusIsa);
    IrqRoute back{};
    ASSERT_TRUE(bios.acpi->routeIoApicInput(c.input, 0, 0, &back));
    EXPECT_EQ(back.line, c.irq);
  }
  IrqRoute route{};
  // This reader's bus lookup refuses a PCI source; PCI lines are reached by input number instead.
  EXPECT_FALSE(bios.acpi->routeBusIrq(3, kBusPci, 0, &route));
  EXPECT_FALSE(bios.acpi->routeIoApicInput(2, 1, 0, &route));
}

TEST_F(FirmwareTest, BadChecksumKeepsNoCopyAndDefaultsAnswer) {
  std::vector<uint8_t> madt = loadAml("madt_x2apic");
  // One flipped bit behind the 36-byte header changes the byte sum by one, while signature and
  // length stay intact, so the checksum is the sole reason for the refusal.
  madt[40] ^= 1;
  void* tables[] = {madt.data(), nullptr};
  eraseTables();
  // Three Windows processors instead of the usual two make the default reader's answers
  // recognisable: 3 processors and I/O APIC id 4.
  Bios& bios = activate(tables, 3);
  EXPECT_FALSE(bios.acpi->isPresent());
  ASSERT_EQ(bios.selected, bios.defaultBios);
  EXPECT_EQ(bios.getIoApicCount(), 1);
  EXPECT_EQ(bios.getIoApicAddress(0), 0xFEC00000u);
  EXPECT_EQ(bios.getIoApicId(0), 4);  // Windows processor count + 1
  EXPECT_EQ(bios.getCpuCount(false), 3);
  IrqRoute route{};
  ASSERT_TRUE(bios.routeBusIrq(0, kBusIsa, 0, &route));
  EXPECT_EQ(route.input, 2);
  // The default routes treat the timer the same way: IRQ 0 occupies input 2, so IRQ 2 has none.
  EXPECT_FALSE(bios.routeBusIrq(2, kBusIsa, 0, &route));
}

TEST_F(FirmwareTest, TablesInMemoryReplaceTheApplicationsCopies) {
  std::vector<uint8_t> madt = loadAml("madt_x2apic");
  void* tables[] = {madt.data(), nullptr};
  write({});  // MADT of four local APICs, I/O APIC id 4
  Bios& bios = activate(tables);
  EXPECT_EQ(bios.getIoApicId(0), 4);
  // The generated MADT has local APIC entries only, and the x2APIC query falls back to them. The
  // application's copy would have answered 2.
  EXPECT_EQ(bios.getCpuCount(true), 4);
}

TEST_F(FirmwareTest, BadRevision0RsdpEndsTheSearchInItsRange) {
  machine::FirmwareLayout layout;
  layout.rsdpRevision0 = true;
  layout.mpTable = false;
  write(layout);
  // A second, broken RSDP in front of the good one.
  uint8_t* good = at(machine::firmware::kRsdpAddress);
  // RSDPs lie on 16-byte boundaries, so the copy one step lower is met first. Only 16 of the 20
  // bytes of a revision 0 structure are copied; more would overwrite the start of the good one.
  std::memcpy(at(machine::firmware::kRsdpAddress - 16), good, 16);
  // Byte 8 is the checksum. The signature before it stays intact, so the structure is still
  // recognised as an RSDP and then fails its sum.
  std::memcpy(at(machine::firmware::kRsdpAddress - 16 + 8), "x", 1);
  Bios& bios = activate();
  // The good RSDP 16 bytes further on is not reached, because the broken one ends the search of
  // this range.
  EXPECT_FALSE(bios.acpi->isPresent());
  EXPECT_EQ(bios.selected, bios.defaultBios);
}

TEST_F(FirmwareTest, MpTableWithoutAcpi) {
  machine::FirmwareLayout layout;
  layout.acpi = false;
  write(layout);
  Bios& bios = activate();
  ASSERT_EQ(bios.selected, bios.mps);
  EXPECT_EQ(bios.getCpuCount(false), 4);
  // Index -1 selects the last entry, here the fourth processor with APIC id 3.
  EXPECT_EQ(bios.getCpuApicId(-1, false), 3);
  EXPECT_EQ(bios.getIoApicId(0), 4);
  EXPECT_EQ(bios.getIoApicAddress(0), 0xFEC00000u);
  EXPECT_EQ(bios.getLocalApicAddress(), 0xFEE00000u);
  EXPECT_FALSE(bios.hasHpet());

  struct InputCase {
    int32_t input;
    bool routed;
    IrqRoute expected;
  } inputs[] = {
      {2, true, {0, 0, 2, 0, 0, kBusIsa, 1, 0, 0}},
      {16, true, {7, 0, 16, 1, 1, kBusPci, 0, 0, 1}},
      {19, true, {7, 0, 19, 1, 1, kBusPci, 0, 0, 3}},
      {20, false, {}},
  };
  for (const InputCase& c : inputs) {
    IrqRoute route{};
    ASSERT_EQ(bios.mps->routeIoApicInput(c.input, 0, 7, &route), c.routed) << c.input;
    if (c.routed) {
      // The whole structure is compared bytewise. That works because route starts zeroed, so a
      // field the reader leaves alone matches a 0 in the expected value.
      EXPECT_EQ(std::memcmp(&route, &c.expected, sizeof(route)), 0) << c.input;
    }
  }
  IrqRoute route{};
  EXPECT_FALSE(bios.mps->routeIoApicInput(2, 1, 0, &route));  // no second I/O APIC
  ASSERT_TRUE(bios.mps->routeBusIrq(5, kBusIsa, 0, &route));
  EXPECT_EQ(route.input, 5);
  EXPECT_EQ(route.ioApic, 4);  // the destination id
}

TEST_F(FirmwareTest, MpRevisionBelowFourIsNotUsed) {
  machine::FirmwareLayout layout;
  layout.acpi = false;
  write(layout);
  uint8_t* table = at(machine::firmware::kMpConfigAddress);
  // Byte 6 is the specification revision and byte 7 the checksum. Lowering the first from 4 to 1
  // takes 3 from the sum and the next line gives it back, so only the revision can cause the
  // refusal.
  table[6] = 1;
  table[7] = uint8_t(table[7] + 3);  // keep the checksum
  Bios& bios = activate();
  EXPECT_FALSE(bios.mps->isPresent());
  EXPECT_EQ(bios.selected, bios.defaultBios);
}

TEST_F(FirmwareTest, PciRoutesFallBackFromAcpiToMpsAndDefaults) {
  // ACPI is the selected reader in both rounds. The MP table only adds the device number, so
  // polarity, trigger and line must come out the same without it.
  for (bool withMp : {true, false}) {
    machine::FirmwareLayout layout;
    layout.mpTable = withMp;
    write(layout);
    Bios& bios = activate();
    ASSERT_EQ(bios.selected, bios.acpi);
    IrqRoute route{};
    ASSERT_TRUE(bios.routeIoApicInput(19, 0, 19, &route));
    EXPECT_EQ(route.line, 19);
    EXPECT_EQ(route.activeLow, 1);
    EXPECT_EQ(route.level, 1);
    EXPECT_EQ(route.busType, kBusPci);
    // Only the MP table knows the device behind the input.
    EXPECT_EQ(route.pciDevice, withMp ? 3 : 0) << withMp;
    EXPECT_EQ(route.interruptType, 0);
    bios_.reset();
  }
}

TEST_F(FirmwareTest, MpInterruptFlagsByBus) {
  // Polarity/trigger field values against the resulting active-low and level
  // bits, for an ISA and a PCI source (2 = reserved leaves the field alone).
  struct Case {
    // Bits 0 and 1 hold the polarity, bits 2 and 3 the trigger: 0 follows the bus, 1 is
    // active-high or edge, 3 is active-low or level. So 0x7 is polarity 3 and trigger 1,
    // active-low and edge. With 0x0 ISA gives high and edge, PCI low and level. In 0xA both fields
    // are 2, and the -1 stored beforehand survives.
    uint16_t flags;
    int32_t isaLow, isaLevel, pciLow, pciLevel;
  } cases[] = {
      {0x0, 0, 0, 1, 1}, {0x5, 0, 0, 0, 0}, {0xF, 1, 1, 1, 1}, {0xA, -1, -1, -1, -1}, {0x7, 1, 0, 1, 0},
  };
  machine::FirmwareLayout layout;
  layout.acpi = false;
  // One PCI route, from device 4 to input 20, an input the standard layout leaves without an
  // entry.
  layout.pciRoutes = {{4, 0, 20}};
  write(layout);
  uint8_t* table = at(machine::firmware::kMpConfigAddress);
  uint16_t length = uint16_t(table[4] | table[5] << 8);
  // Find the I/O interrupt entries of ISA IRQ 3 and of the PCI device.
  uint8_t* isaEntry = nullptr;
  uint8_t* pciEntry = nullptr;
  // Entries follow the 44-byte header without gaps. A processor entry (type 0) takes 20 bytes and
  // the other types 8, so a wrong step would misread everything behind it.
  for (uint32_t off = 44; off < length; off += table[off] == 0 ? 20 : 8) {
    uint8_t* e = table + off;
    // Type 3 is an I/O interrupt entry; byte 4 is the source bus, byte 5 the source IRQ and byte 7
    // the destination input. In the generated table bus 1 is ISA and bus 0 is PCI.
    if (e[0] == 3 && e[4] == 1 && e[5] == 3) isaEntry = e;
    if (e[0] == 3 && e[4] == 0 && e[7] == 20) pciEntry = e;
  }
  ASSERT_NE(isaEntry, nullptr);
  ASSERT_NE(pciEntry, nullptr);
  for (const Case& c : cases) {
    isaEntry[2] = pciEntry[2] = uint8_t(c.flags);
    // The checksum byte is cleared first so that the value of the round before does not enter the
    // new sum.
    table[7] = 0;
    table[7] = machine::checksumFix(table, length);
    Bios& bios = activate();
    // Every field starts at -1, because 0 is a real answer (active-high, edge) and could not be
    // told from a field left untouched.
    IrqRoute isa{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_TRUE(bios.mps->routeIoApicInput(3, 0, 0, &isa));
    EXPECT_EQ(isa.activeLow, c.isaLow) << c.flags;
    EXPECT_EQ(isa.level, c.isaLevel) << c.flags;
    IrqRoute pci{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    ASSERT_TRUE(bios.mps->routeIoApicInput(20, 0, 9, &pci));
    EXPECT_EQ(pci.activeLow, c.pciLow) << c.flags;
    EXPECT_EQ(pci.level, c.pciLevel) << c.flags;
    EXPECT_EQ(pci.pciDevice, 4);
    bios_.reset();
  }
}

TEST_F(FirmwareTest, MalformedTablesAreBounded) {
  // A MADT whose last entry claims to run past the table, and an MCFG with an
  // empty bus range: neither is read beyond its bytes or used.
  machine::FirmwareLayout layout;
  layout.mcfgEndBus = 0;
  machine::MachineConfig config = machine_->config();
  auto madt = machine::buildMadt(config, layout);
  madt[44 + 1] = 0xF0;  // first processor entry: length far past the end
  madt[9] = 0;
  madt[9] = machine::checksumFix(madt.data(), madt.size());
  auto mcfg = machine::buildMcfg(layout);
  mcfg[44 + 10] = 5;  // start bus above end bus
  mcfg[9] = 0;
  mcfg[9] = machine::checksumFix(mcfg.data(), mcfg.size());
  std::vector<uint8_t> tiny(madt.begin(), madt.begin() + 36);
  uint32_t shortLength = 8;
  std::memcpy(&tiny[4], &shortLength, 4);  // shorter than its own header
  void* tables[] = {madt.data(), mcfg.data(), tiny.data(), nullptr};
  eraseTables();
  Bios& bios = activate(tables);
  // The table itself is kept, since its header and checksum are valid; only its entries are
  // refused.
  ASSERT_TRUE(bios.acpi->isPresent());
  // The walk ends at the first bad entry, so the intact processor entries behind it are not
  // counted either.
  EXPECT_EQ(bios.acpi->localApics.count, 0);
  uint64_t base, size;
  EXPECT_FALSE(bios.getPciConfigArea(0, &base, &size));
}

// Tables with a valid checksum but shorter than the fields their queries
// read: none is kept, so nothing reads past a copy, no HPET appears at
// address 0 and no PM timer at port 0.
TEST_F(FirmwareTest, TablesShorterThanTheirFieldsAreRefused) {
  machine::FirmwareLayout layout;
  // Shortens a table and repairs both the length field at byte 4 and the checksum at byte 9, so
  // that the missing fields are the only thing left to object to.
  const auto cut = [](std::vector<uint8_t> table, uint32_t length) {
    table.resize(length);
    std::memcpy(&table[4], &length, 4);
    table[9] = 0;
    table[9] = machine::checksumFix(table.data(), table.size());
    return table;
  };
  // Each cut falls just where a needed field lies: the MADT ends at 36, before its local APIC
  // address; the HPET table at 48, in the middle of the 8-byte address starting at 44; the FADT at
  // 76, where the PM timer block begins.
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
  } cases[] = {
      {"header-only MADT", cut(machine::buildMadt(machine_->config(), layout), 36)},
      {"HPET table without its whole address", cut(machine::buildHpetTable(layout), 48)},
      {"FADT without its PM timer block", cut(machine::buildFadt(layout), 76)},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(_checksum(c.table.data(), c.table.size())) << c.name;
    void* tables[] = {c.table.data(), nullptr};
    eraseTables();
    Bios& bios = activate(tables, 3);
    EXPECT_FALSE(bios.acpi->isPresent()) << c.name;
    // These queries go to the ACPI reader directly, because through bios the selected default
    // reader would answer in its place.
    EXPECT_EQ(bios.acpi->getLocalApicAddress(), 0u) << c.name;
    EXPECT_FALSE(bios.acpi->hasHpet()) << c.name;
    EXPECT_EQ(bios.acpi->getHpetAddress(), 0u) << c.name;
    EXPECT_FALSE(bios.acpi->hasPmTimer()) << c.name;
    EXPECT_EQ(bios.acpi->getPmTimerPort(), 0) << c.name;
    EXPECT_EQ(bios.selected, bios.defaultBios) << c.name;
    bios_.reset();
  }
}

TEST_F(FirmwareTest, NoTablesAtAll) {
  machine::FirmwareLayout layout;
  layout.acpi = false;
  layout.mpTable = false;
  write(layout);
  Bios& bios = activate(nullptr, 6);
  ASSERT_EQ(bios.selected, bios.defaultBios);
  // The default id is the Windows processor count plus one, here 6 + 1.
  EXPECT_EQ(bios.getIoApicId(0), 7);
  struct Case {
    int32_t input, ioApic;
    bool routed;
    IrqRoute expected;
  } cases[] = {
      {2, 0, true, {0, 0, 2, 0, 0, kBusIsa, 0, 0, 0}},
      {1, 0, true, {1, 0, 1, 0, 0, kBusIsa, 0, 0, 0}},
      {0, 0, false, {}},
      {19, 0, true, {5, 0, 19, 1, 1, kBusPci, 0, 0, 0}},
      {3, 1, true, {5, 1, 3, 1, 1, kBusPci, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    IrqRoute route{};
    ASSERT_EQ(bios.routeIoApicInput(c.input, c.ioApic, 5, &route), c.routed) << c.input;
    if (c.routed) {
      EXPECT_EQ(std::memcmp(&route, &c.expected, sizeof(route)), 0) << c.input;
    }
  }
  IrqRoute route{};
  EXPECT_FALSE(bios.routeBusIrq(3, 2, 0, &route));
  ASSERT_TRUE(bios.routeBusIrq(11, kBusPci, 0, &route));
  EXPECT_EQ(route.input, 11);
}

}  // namespace
}  // namespace QXC
