// HPET, I/O APIC and VT-d programming against the machine's chip models.
#include "hw/acpi.h"
#include "hw/hpet.h"
#include "hw/iommu.h"
#include "hw/ioapic.h"
#include "machine/hpet.h"
#include "machine/ioapic.h"
#include "machine/vtd.h"
#include "memory_fixture.h"
#include "nt/registry.h"

#include <set>

namespace QXC {
namespace {

// Each test brings a simulated chip into a known state, activates the driver object over it, then
// compares the driver's fields and return values with what the chip's registers or tables hold.
// ChipsTest supplies the firmware tables that the driver objects are built on; IommuTest adds the
// cleanup of remapping memory, and XApicIommuTest runs the same setup on a machine without x2APIC.
// A chip has to be replaced or programmed before the driver object is activated, because
// activation reads its state. The driver object is deactivated before teardown releases the
// tables.
class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

class ChipsTest : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    // This is a static shared by every component, so a value left by an earlier test in the
    // process would carry over.
    HwComponent::_realTimeError = 0;
    bios_ = std::make_unique<Bios>(&root_, nullptr, 2);
    ASSERT_EQ(bios_->_activateTree(), 0);
    ASSERT_EQ(bios_->selected, bios_->acpi);
  }
  void TearDown() override {
    // Released here and not by the fixture's destructor, which would run only after the base
    // teardown has checked the memory footprint.
    bios_.reset();
    MemoryFixture::TearDown();
  }
  TestRoot root_;
  std::unique_ptr<Bios> bios_;
};

TEST_F(ChipsTest, HpetHaltedCounterIsStartedWithTimersQuiet) {
  struct Case {
    bool running, legacy;
    // With legacy replacement, timer 0 keeps its interrupt enable and timer 2 still loses it. A
    // counter found running leaves both untouched.
    uint64_t expectedTimer0, expectedTimer2;
  } cases[] = {
      {false, false, 0, 0},
      {false, true, hpet::kTimerInterruptEnable, 0},
      {true, false, hpet::kTimerInterruptEnable, hpet::kTimerInterruptEnable},  // kept as found
  };
  for (const Case& c : cases) {
    machine::HpetModel& model = machine_->replaceHpet({});
    for (uint64_t n = 0; n < 3; ++n) model.writeRegister(0x100 + 0x20 * n, hpet::kTimerInterruptEnable);
    // Bit 0 runs the counter and bit 1 selects legacy replacement.
    model.writeRegister(0x10, (c.running ? 1 : 0) | (c.legacy ? 2 : 0));
    HpetChip chip(&root_, bios_.get());
    ASSERT_EQ(chip._activateTree(), 0);
    EXPECT_EQ(chip.frequency, model.frequency());
    EXPECT_EQ(chip.legacyReplacement, c.legacy);
    EXPECT_EQ(model.readRegister(0x10) & 1, 1u);
    EXPECT_EQ(model.readRegister(0x100) & hpet::kTimerInterruptEnable, c.expectedTimer0);
    EXPECT_EQ(model.readRegister(0x140) & hpet::kTimerInterruptEnable, c.expectedTimer2);
    uint64_t before = chip.readCounter();
    // The clock counts in units of 100 ns, so this is one second and the counter must move by
    // exactly its frequency.
    machine_->clock().advance(10'000'000);
    EXPECT_EQ(chip.readCounter() - before, model.frequency());
    chip._deactivateTree();
  }
}

TEST_F(ChipsTest, HpetWithInvalidCapabilitiesFails) {
  // Each row spoils one value: the last field is 0, the second is 1 where the other rows have 3,
  // or the period is 0xFFFFFFFF fs, about 4.3 µs where the HPET specification allows at most 100
  // ns.
  for (auto options : {machine::HpetModel::Options{0xFED00000, 3, machine::HpetModel::kDefaultPeriodFs, 0},
                       machine::HpetModel::Options{0xFED00000, 1, machine::HpetModel::kDefaultPeriodFs, 1},
                       machine::HpetModel::Options{0xFED00000, 3, 0xFFFFFFFF, 1}}) {
    machine::HpetModel& model = machine_->replaceHpet(options);
    HpetChip chip(&root_, bios_.get());
    EXPECT_EQ(chip.activate(), 0x101F0000);
    // The capabilities have to be rejected before the enable bit is written, so a refused chip
    // stays halted.
    EXPECT_EQ(model.readRegister(0x10) & 1, 0u);
    chip.deactivate();
  }
}

TEST_F(ChipsTest, IoApicIdentityAndReadability) {
  struct Case {
    const char* name;
    bool idReadsZero, ignoresIdWrites;
    // When this is 0 the driver leaves the id register alone, so a chip that would have accepted
    // the id ends up like one that ignores writes: known by the firmware's id, but not readable.
    int writeIoApicId;  // -1: absent
    uint32_t expectedId;
    bool readable;
  } cases[] = {
      // The chip holds id 4; the firmware names it 3 (the CPU count).
      {"id as programmed", false, false, -1, 4, true},
      {"reads 0, accepts a written id", true, false, -1, 3, true},
      {"reads 0 and ignores writes", true, true, -1, 3, false},
      {"reads 0, writing switched off", true, false, 0, 3, false},
  };
  for (const Case& c : cases) {
    // The registry outlives an iteration, and a row with -1 needs the value to be absent.
    nt::windows().registry().clear();
    if (c.writeIoApicId >= 0)
      nt::windows().registry().setDword(u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Base", u"WriteIoApicId",
                                        ULONG(c.writeIoApicId));
    machine_->replaceIoApic({0xFEC00000, 4, 24, c.idReadsZero, c.ignoresIdWrites});
    IoApics chips(&root_, bios_.get());
    ASSERT_EQ(chips._activateTree(), 0) << c.name;
    ASSERT_EQ(chips.count, 1);
    IoApic& chip = **chips.ioApics.at(0);
    EXPECT_EQ(chip.apicId, c.expectedId) << c.name;
    EXPECT_EQ(chip.entryCount, 24u);
    EXPECT_EQ(chip.readable, c.readable) << c.name;
    uint32_t low = 0, high = 0;
    // Reading an entry must fail on a chip marked unreadable, so callers have to check the result
    // before using low and high.
    EXPECT_EQ(chip.readEntry(3, &low, &high), c.readable);
    chips._deactivateTree();
    EXPECT_EQ(chips.count, 0);
  }
}

// An entry spans two 32-bit registers. Masking the low half first keeps the input from firing with
// a mix of old and new halves while the high half changes.
TEST_F(ChipsTest, IoApicEntryIsWrittenMaskedFirst) {
  machine::IoApicModel& model = machine_->replaceIoApic({0xFEC00000, 4, 24, false, false});
  IoApics chips(&root_, bios_.get());
  ASSERT_EQ(chips._activateTree(), 0);
  IoApic& chip = **chips.ioApics.at(-1);
  // Activation may write registers too, so only writes from here on are counted.
  size_t before = model.writes().size();
  ASSERT_TRUE(chip.writeEntry(5, 0x0000A041, 0x03000000));
  // Inputs run from 0 to 23. The count of three writes below also shows that this refused call
  // touched no register.
  EXPECT_FALSE(chip.writeEntry(24, 0, 0));
  auto writes = model.writes();
  ASSERT_EQ(writes.size() - before, 3u);
  // Entry n has its low half at index 0x10 + 2n and its high half one above: 0x1A and 0x1B for
  // entry 5.
  EXPECT_EQ(writes[before].index, 0x1A);
  EXPECT_EQ(writes[before].value, ioapic::kMasked);
  EXPECT_EQ(writes[before + 1].index, 0x1B);
  EXPECT_EQ(writes[before + 1].value, 0x03000000u);
  EXPECT_EQ(writes[before + 2].index, 0x1A);
  EXPECT_EQ(model.entry(5), 0x030000000000A041ull);
  uint32_t low, high;
  ASSERT_TRUE(chip.readEntry(5, &low, &high));
  EXPECT_EQ(low, 0x0000A041u);
  EXPECT_EQ(high, 0x03000000u);
  chips._deactivateTree();
}

class IommuTest : public ChipsTest {
 protected:
  // The remapping table and queue that Windows set up are freed with the
  // unit: a fresh unit gives their memory back before the footprint check.
  void TearDown() override {
    machine_->replaceIommu({});
    ChipsTest::TearDown();
  }
  machine::VtdModel::Options unitOptions() {
    machine::VtdModel::Options o;
    // The write buffer flush count in the allocation test depends on this option.
    o.requiresWriteBufferFlush = true;
    o.flushPolls = 1;
    return o;
  }
};

TEST_F(IommuTest, AllocatedEntriesAreInvalidatedAndTranslated) {
  machine::VtdModel& unit = machine_->replaceIommu(unitOptions());
  unit.enableLikeWindows(4, 0);  // 32 entries, 256 descriptors
  // Windows' own entry at the top of the table.
  auto* table = static_cast<uint64_t*>(machine_->memory().toKernel(unit.tableAddress()));
  // An entry is two 64-bit words, so entry 31 starts at word 62. Destination 1 sits in the upper
  // half, vector 0x30 from bit 16, and bit 0 marks the entry present.
  table[2 * 31] = 1ull << 32 | 0x30ull << 16 | 1;
  Iommus units(&root_, bios_.get());
  ASSERT_EQ(units._activateTree(), 0);
  ASSERT_EQ(units.remapping, 1);
  Iommu& first = **units.iommus.at(0);
  EXPECT_EQ(first.tableEntries, 32u);
  EXPECT_EQ(first.queueEntries, 256u);
  uint64_t tailBefore = unit.read(machine::vtd::kQueueTail, 8);
  // Every entry cached before the allocation: only invalidation refreshes it.
  for (uint32_t i = 0; i < 32; ++i) unit.translate(i);

  struct Case {
    int32_t vector, count;
    uint32_t destination;
    bool level;
    int32_t index;
  } cases[] = {
      {0x40, 4, 7, true, 24},   // block 28-31 holds Windows' entry
      {0x50, 1, 2, false, 30},  // the free entry next to a used one
      {0x60, 2, 3, false, 28},  // 28-29: free and aligned beside 30
  };
  for (const Case& c : cases) {
    // Blocks are taken from the top of the table downwards, aligned to their size. Entry 31 is
    // used, so four entries land on 24, one on 30 and two on 28.
    int32_t index = units.allocIrte(c.vector, c.count, c.destination, c.level);
    ASSERT_EQ(index, c.index) << c.vector;
    for (int32_t j = 0; j < c.count; ++j) {
      auto t = unit.translate(uint32_t(index + j));
      ASSERT_TRUE(t.has_value()) << "entry " << index + j << " was not invalidated";
      // A block's vectors are consecutive: the first case gives 0x40 to 0x43.
      EXPECT_EQ(t->vector, (c.vector + j) & 0xFF);
      EXPECT_EQ(t->destination, c.destination);
      EXPECT_EQ(t->level, c.level);
    }
  }
  // A submission is padded to go once round the ring, which brings the tail back to the value
  // Windows last saw.
  EXPECT_EQ(unit.read(machine::vtd::kQueueTail, 8), tailBefore);
  // The cases fill 4 + 1 + 2 = 7 entries, with at least one flush for each.
  EXPECT_GE(unit.writeBufferFlushes(), 7u);
  units.freeIrte(24, 4);
  // The translations above cached these entries as present, so an empty result proves that freeing
  // invalidates as well.
  for (uint32_t i = 24; i < 28; ++i) EXPECT_FALSE(unit.translate(i).has_value());
  // The exact total shows that no entry outside the allocated and freed blocks was invalidated.
  EXPECT_EQ(unit.invalidatedIndices().size(), 7u + 4u);
  units._deactivateTree();
}

TEST_F(IommuTest, FullTableGivesNoEntry) {
  machine::VtdModel& unit = *machine_->iommu();
  unit.enableLikeWindows(0, 0);  // 2 entries
  auto* table = static_cast<uint64_t*>(machine_->memory().toKernel(unit.tableAddress()));
  table[0] = 1;
  Iommus units(&root_, bios_.get());
  ASSERT_EQ(units._activateTree(), 0);
  // A pair would need both entries, and entry 0 is taken. The single request then gets entry 1,
  // which leaves nothing for the last one.
  EXPECT_EQ(units.allocIrte(0x40, 2, 0, false), -1);
  EXPECT_EQ(units.allocIrte(0x40, 1, 0, false), 1);
  EXPECT_EQ(units.allocIrte(0x41, 1, 0, false), -1);
  units._deactivateTree();
}

// The machine's unit as it is built: Windows did not switch remapping on.
TEST_F(IommuTest, RemappingOffLeavesTheTableAlone) {
  Iommus units(&root_, bios_.get());
  ASSERT_EQ(units._activateTree(), 0);
  EXPECT_EQ(units.remapping, 0);
  // Remapping being off is no activation error: the unit is listed without a table, and allocation
  // answers -1.
  EXPECT_EQ((*units.iommus.at(0))->table, nullptr);
  EXPECT_EQ(units.allocIrte(0x40, 1, 0, false), -1);
  units._deactivateTree();
}

class XApicIommuTest : public IommuTest {
 protected:
  machine::MachineConfig machineConfig() override {
    auto config = machine::MachineConfig::standard(2, 1);
    config.x2Apic = false;
    return config;
  }
};

TEST_F(XApicIommuTest, NoRemappingWithoutX2ApicMode) {
  machine::VtdModel& unit = *machine_->iommu();
  // The same call leads to remapping being used in the allocation test; here the missing x2APIC
  // mode alone makes the driver decline a table that Windows has switched on.
  unit.enableLikeWindows(4, 0);
  Iommus units(&root_, bios_.get());
  ASSERT_EQ(units._activateTree(), 0);
  EXPECT_EQ(units.remapping, 0);
  EXPECT_EQ((*units.iommus.at(0))->table, nullptr);
  units._deactivateTree();
}

}  // namespace
}  // namespace QXC
