// HPET, I/O APIC and VT-d programming checked against two sets of chips: the
// simulated PC's own models and QEMU's (q35 HPET, I/O APIC and intel-iommu)
// driven over qtest, with QEMU's guest RAM being the simulated PC's memory.
// The same cases run against both, so a difference between our models and
// QEMU's shows up as a failing case of one of them.
#include "hw/acpi.h"
#include "hw/hpet.h"
#include "hw/iommu.h"
#include "hw/ioapic.h"
#include "machine/device_windows.h"
#include "clocks/clock_fixture.h"
#include "qemu/qtest.h"

#include <string>
#include <vector>

namespace QXC {
namespace {

enum class Chips { kModels, kQemu };

class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

constexpr uint64_t kIoApicAddress = 0xFEC00000;
constexpr uint64_t kHpetAddress = 0xFED00000;
constexpr uint64_t kIommuAddress = 0xFED90000;
constexpr uint32_t kFaultStatus = 0x34;
constexpr uint32_t kQueueError = 1u << 4;
constexpr uint32_t kQueueFaults = 0x70;  // queue, completion and time-out errors
constexpr uint32_t kStatusTablePointerSet = 1u << 24;
// Global status bits that are no commands when written back (VT-d: one-shot
// status bits are masked off before a command is ORed in).
constexpr uint32_t kPersistentStatus = 0x96FFFFFF;
constexpr uint64_t kExtendedInterruptMode = 1u << 11;

class ChipBackendTest : public MemoryFixture, public ::testing::WithParamInterface<Chips> {
 protected:
  machine::MachineConfig machineConfig() override {
    auto config = machine::MachineConfig::standard(2, 1);
    config.chipModels = GetParam() == Chips::kModels;
    return config;
  }

  void SetUp() override {
    MemoryFixture::SetUp();
    HwComponent::_realTimeError = 0;
    if (GetParam() == Chips::kQemu) {
      qemu::QtestMachine::Options options;
      options.memoryFd = machine_->memory().fd();
      options.memorySize = machine_->memory().size();
      // QEMU offers extended interrupt mode (x2APIC destinations) only
      // under KVM with a split irqchip: this unit reports no EIM and reads
      // the entries as xAPIC ones, which the invalidations do not look at.
      options.arguments = {"-device", "intel-iommu,intremap=on"};
      qemu_ = std::make_unique<qemu::QtestMachine>(options);
      ASSERT_TRUE(qemu_->running()) << qemu_->error();
      ASSERT_TRUE(qemu_->forward(kIoApicAddress, 0x100));
      ASSERT_TRUE(qemu_->forward(kHpetAddress, hpet::kWindowLength));
      ASSERT_TRUE(qemu_->forward(kIommuAddress, vtd::kWindowLength));
    }
    hpet_ = static_cast<volatile uint8_t*>(machine::DeviceWindows::map(kHpetAddress, hpet::kWindowLength));
    ioApic_ = static_cast<volatile uint8_t*>(machine::DeviceWindows::map(kIoApicAddress, 0x20));
    iommu_ = static_cast<volatile uint8_t*>(machine::DeviceWindows::map(kIommuAddress, vtd::kWindowLength));
    ASSERT_NE(hpet_, nullptr);
    ASSERT_NE(ioApic_, nullptr);
    ASSERT_NE(iommu_, nullptr);
    bios_ = std::make_unique<Bios>(&root_, nullptr, 2);
    ASSERT_EQ(bios_->_activateTree(), 0);
  }

  void TearDown() override {
    bios_.reset();
    for (volatile uint8_t* window : {hpet_, ioApic_, iommu_})
      if (window != nullptr) machine::DeviceWindows::unmap(const_cast<uint8_t*>(window));
    qemu_.reset();
    // Windows' remapping table and queue, now that no unit uses them.
    for (auto [address, size] : windowsMemory_) machine_->memory().free(address, size);
    MemoryFixture::TearDown();
  }

  uint64_t hpetRegister(uint32_t offset) { return machine::readRegister64(hpet_ + offset); }
  void setHpetRegister(uint32_t offset, uint64_t value) { machine::writeRegister64(hpet_ + offset, value); }
  uint32_t ioApicRegister(uint8_t index) {
    machine::writeRegister8(ioApic_, index);
    return machine::readRegister32(ioApic_ + 0x10);
  }
  uint32_t iommuStatus() { return machine::readRegister32(iommu_ + vtd::kGlobalStatus); }
  void iommuCommand(uint32_t bit) {
    machine::writeRegister32(iommu_ + vtd::kGlobalCommand, (iommuStatus() & kPersistentStatus) | bit);
  }

  // Zeroed physical memory that "Windows" hands to the remapping unit.
  uint64_t windowsAllocate(uint64_t size) {
    auto address = machine_->memory().allocate(size);
    if (!address) return 0;
    std::memset(machine_->memory().toKernel(*address), 0, size);
    windowsMemory_.push_back({*address, size});
    return *address;
  }

  // What Windows does before the driver starts: a remapping table of
  // 2^(tableSize+1) entries in extended (x2APIC) mode and an invalidation
  // queue of 2^(queueSize+8) descriptors, latched and switched on.
  void enableRemappingLikeWindows(uint32_t tableSize, uint32_t queueSize) {
    uint64_t table = windowsAllocate((2ull << tableSize) * 16);
    uint64_t queue = windowsAllocate((256ull << queueSize) * 16);
    ASSERT_NE(table, 0u);
    ASSERT_NE(queue, 0u);
    machine::writeRegister64(iommu_ + vtd::kRemappingTable, table | kExtendedInterruptMode | tableSize);
    iommuCommand(kStatusTablePointerSet);
    ASSERT_TRUE(iommuStatus() & kStatusTablePointerSet);
    machine::writeRegister64(iommu_ + vtd::kQueueTail, 0);
    machine::writeRegister64(iommu_ + vtd::kQueueAddress, queue | queueSize);
    iommuCommand(vtd::kStatusQueue);
    ASSERT_TRUE(iommuStatus() & vtd::kStatusQueue);
    iommuCommand(vtd::kStatusRemapping);
    ASSERT_TRUE(iommuStatus() & vtd::kStatusRemapping);
    tableAddress_ = table;
  }

  TestRoot root_;
  std::unique_ptr<Bios> bios_;
  std::unique_ptr<qemu::QtestMachine> qemu_;
  volatile uint8_t* hpet_ = nullptr;
  volatile uint8_t* ioApic_ = nullptr;
  volatile uint8_t* iommu_ = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> windowsMemory_;
  uint64_t tableAddress_ = 0;
};

TEST_P(ChipBackendTest, HpetStartsItsCounterAndQuietsItsTimers) {
  struct Case {
    const char* name;
    bool running, legacy;
    bool timer0Enabled, timer2Enabled;  // interrupt enable after the start
  } cases[] = {
      {"halted", false, false, false, false},
      {"halted, legacy replacement", false, true, true, false},  // timers 0 and 1 keep theirs
      {"running", true, false, true, true},                      // found running: left alone
  };
  for (const Case& c : cases) {
    setHpetRegister(hpet::kConfiguration, 0);
    for (uint32_t n = 0; n < 3; ++n) setHpetRegister(hpet::kTimerConfiguration + 0x20 * n, hpet::kTimerInterruptEnable);
    setHpetRegister(hpet::kConfiguration, (c.running ? hpet::kEnable : 0) | (c.legacy ? hpet::kLegacyReplacement : 0));
    HpetChip chip(&root_, bios_.get());
    ASSERT_EQ(chip._activateTree(), 0) << c.name;
    const uint64_t period = hpetRegister(hpet::kCapabilities) >> 32;
    ASSERT_NE(period, 0u);
    EXPECT_EQ(chip.frequency, 1'000'000'000'000'000ull / period) << c.name;
    EXPECT_EQ(chip.legacyReplacement, c.legacy) << c.name;
    EXPECT_EQ(hpetRegister(hpet::kConfiguration) & hpet::kEnable, hpet::kEnable) << c.name;
    EXPECT_EQ((hpetRegister(hpet::kTimerConfiguration) & hpet::kTimerInterruptEnable) != 0, c.timer0Enabled) << c.name;
    EXPECT_EQ((hpetRegister(hpet::kTimerConfiguration + 0x40) & hpet::kTimerInterruptEnable) != 0, c.timer2Enabled)
        << c.name;
    chip._deactivateTree();
  }
}

TEST_P(ChipBackendTest, IoApicTakesTheFirmwareIdAndItsEntries) {
  IoApics chips(&root_, bios_.get());
  ASSERT_EQ(chips._activateTree(), 0);
  ASSERT_EQ(chips.count, 1);
  IoApic& chip = **chips.ioApics.at(0);
  // The tables name the I/O APIC 3 (the CPU count): the chip reads that id
  // back, whether it held it already or took it when the driver wrote it.
  EXPECT_EQ(chip.apicId, 3u);
  EXPECT_EQ(ioApicRegister(0) >> 24, 3u);
  EXPECT_EQ(chip.entryCount, 24u);
  EXPECT_EQ(chip.readable, 1);

  struct Case {
    uint32_t input, low, high;
    bool accepted;
  } cases[] = {
      {5, 0x0000A041, 0x03000000, true},    // level, active low, vector 0x41, APIC 3
      {0, 0x00010030, 0x00000000, true},    // masked, edge
      {16, 0x00000051, 0x01000000, true},   // edge, active high
      // Remappable format: bit 48 set, index bits 0-14 in bits 49-63,
      // index bit 15 in bit 11.
      {23, 0x00008800 | 0x60, 0x0001 | (0x1234u << 1) << 16, true},
      {24, 0x00000041, 0x00000000, false},  // no such input
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chip.writeEntry(c.input, c.low, c.high), c.accepted) << c.input;
    if (!c.accepted) continue;
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(chip.readEntry(c.input, &low, &high));
    EXPECT_EQ(low, c.low) << c.input;
    EXPECT_EQ(high, c.high) << c.input;
    EXPECT_EQ(ioApicRegister(uint8_t(0x10 + 2 * c.input)), c.low) << c.input;
    EXPECT_EQ(ioApicRegister(uint8_t(0x11 + 2 * c.input)), c.high) << c.input;
  }
  chips._deactivateTree();
}

TEST_P(ChipBackendTest, RemappingEntriesAreAllocatedAndInvalidatedThroughTheQueue) {
  enableRemappingLikeWindows(4, 0);  // 32 entries, 256 descriptors
  auto* table = static_cast<uint64_t*>(machine_->memory().toKernel(tableAddress_));
  table[2 * 31] = 1ull << 32 | 0x30ull << 16 | 1;  // Windows' own entry
  Iommus units(&root_, bios_.get());
  ASSERT_EQ(units._activateTree(), 0);
  ASSERT_EQ(units.remapping, 1);
  Iommu& unit = **units.iommus.at(0);
  ASSERT_EQ(unit.tableEntries, 32u);
  ASSERT_EQ(unit.queueEntries, 256u);
  const uint64_t tail = machine::readRegister64(iommu_ + vtd::kQueueTail);

  struct Case {
    int32_t vector, count;
    uint32_t destination;
    bool level;
    int32_t index;
  } cases[] = {
      {0x40, 4, 7, true, 24},
      {0x50, 1, 0x102, false, 30},  // an x2APIC id beyond 8 bits
      {0x60, 2, 3, false, 28},
  };
  // A wait that the unit never completes is polled for 1000 ms of machine
  // time before the driver gives up.
  Ticker ticker(machine_->clock(), Ticker::kDeadlines);
  const bool qemu = GetParam() == Chips::kQemu;
  for (const Case& c : cases) {
    ASSERT_EQ(units.allocIrte(c.vector, c.count, c.destination, c.level), c.index) << c.vector;
    for (int32_t j = 0; j < c.count; ++j) {
      EXPECT_EQ(table[2 * (c.index + j)], uint64_t(c.destination) << 32 | uint64_t((c.vector + j) & 0xFF) << 16 |
                                              (c.level ? 0x11u : 0x01u));
      EXPECT_EQ(table[2 * (c.index + j) + 1], 0u);
    }
    // The submission leaves the tail register as it found it.
    EXPECT_EQ(machine::readRegister64(iommu_ + vtd::kQueueTail), tail) << c.vector;
    const uint32_t faults = machine::readRegister32(iommu_ + kFaultStatus) & kQueueFaults;
    if (!qemu) {
      // Every descriptor ran through to the wait, which wrote the status.
      EXPECT_EQ(*unit.status, 1u) << c.vector;
      EXPECT_EQ(machine::readRegister64(iommu_ + vtd::kQueueHead), tail) << c.vector;
      EXPECT_EQ(faults, 0u) << c.vector;
    } else {
      // QEMU refuses the padding: an invalidation wait that neither writes
      // a status nor interrupts is a queue error to it, and the queue stops
      // at the first such descriptor; the status word is never written.
      EXPECT_EQ(faults, kQueueError) << c.vector;
      EXPECT_EQ(machine::readRegister64(iommu_ + vtd::kQueueHead), tail) << c.vector;
      EXPECT_EQ(*unit.status, 0u) << c.vector;
    }
  }
  if (qemu) {
    // Without the padding QEMU takes what the driver submits: the entry
    // cache invalidation and the status wait, the last two descriptors of
    // the driver's round, moved to the head.
    const uint32_t n = unit.queueEntries, head = uint32_t(tail / 16);
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t from = (head + n - 2 + k) % n, to = (head + k) % n;
      unit.queue[2 * to] = unit.queue[2 * from];
      unit.queue[2 * to + 1] = unit.queue[2 * from + 1];
    }
    *unit.status = 0;
    machine::writeRegister32(iommu_ + kFaultStatus, kQueueError);  // write 1 to clear
    machine::writeRegister64(iommu_ + vtd::kQueueTail, uint64_t((head + 2) % n) * 16);
    EXPECT_EQ(machine::readRegister32(iommu_ + kFaultStatus) & kQueueFaults, 0u);
    EXPECT_EQ(*unit.status, 1u);
    EXPECT_EQ(machine::readRegister64(iommu_ + vtd::kQueueHead), uint64_t((head + 2) % n) * 16);
    units._deactivateTree();
    return;
  }
  units.freeIrte(24, 4);
  for (int32_t i = 24; i < 28; ++i) EXPECT_EQ(table[2 * i], 0u);
  EXPECT_EQ(*unit.status, 1u);
  EXPECT_EQ(machine::readRegister32(iommu_ + kFaultStatus) & kQueueFaults, 0u);
  units._deactivateTree();
}

INSTANTIATE_TEST_SUITE_P(Chips, ChipBackendTest, ::testing::Values(Chips::kModels, Chips::kQemu),
                         [](const auto& info) { return info.param == Chips::kModels ? "Models" : "Qemu"; });

}  // namespace
}  // namespace QXC
