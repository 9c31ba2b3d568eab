// Firmware tables generated from the configuration, and the HPET, I/O APIC,
// PM timer and VT-d models reached through device windows.
#include "machine/device_windows.h"
#include "machine/firmware_tables.h"
#include "machine/hpet.h"
#include "machine/ioapic.h"
#include "machine/machine.h"
#include "machine/pm_timer.h"
#include "machine/vtd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace machine {
namespace {

// Adds bytes modulo 256. A firmware table is valid when the sum over its whole length, checksum
// byte included, is 0.
uint8_t sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = uint8_t(s + p[i]);
  return s;
}
// Copied with memcpy because table fields may sit at addresses not aligned for their type.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

TEST(FirmwareTables, EveryTableReachableFromTheXsdtHasAValidChecksum) {
  Machine m(MachineConfig::standard(2, 2));
  FirmwareLayout layout;
  layout.srat = true;
  ASSERT_TRUE(writeFirmwareTables(m.memory(), m.config(), layout));
  auto* rsdp = static_cast<uint8_t*>(m.memory().toKernel(firmware::kRsdpAddress));
  ASSERT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0);
  // The RSDP has two checksums: one over the first 20 bytes, the part older readers know, and one
  // over all 36.
  EXPECT_EQ(sum(rsdp, 20), 0);
  EXPECT_EQ(sum(rsdp, 36), 0);
  // Offset 24 of the RSDP holds the 64-bit physical address of the XSDT, which toKernel turns into
  // a usable pointer.
  auto* xsdt = static_cast<uint8_t*>(m.memory().toKernel(u64(rsdp + 24)));
  ASSERT_EQ(std::memcmp(xsdt, "XSDT", 4), 0);
  EXPECT_EQ(sum(xsdt, u32(xsdt + 4)), 0);
  std::string signatures;
  // The XSDT is a 36-byte header followed by 8-byte table addresses; the length at offset 4 covers
  // both. With the six tables expected here it is 36 + 6 * 8 = 84.
  for (uint32_t at = 36; at < u32(xsdt + 4); at += 8) {
    auto* t = static_cast<uint8_t*>(m.memory().toKernel(u64(xsdt + at)));
    signatures += std::string(reinterpret_cast<char*>(t), 4) + " ";
    EXPECT_EQ(sum(t, u32(t + 4)), 0) << std::string(reinterpret_cast<char*>(t), 4);
  }
  // Compares the order of the tables as well as their presence.
  EXPECT_EQ(signatures, "FACP APIC HPET MCFG DMAR SRAT ");
  auto* floating = static_cast<uint8_t*>(m.memory().toKernel(firmware::kMpFloatingAddress));
  EXPECT_EQ(std::memcmp(floating, "_MP_", 4), 0);
  EXPECT_EQ(sum(floating, 16), 0);
  // The floating structure is 16 bytes long and points at the configuration table with a 32-bit
  // address at offset 4.
  auto* config = static_cast<uint8_t*>(m.memory().toKernel(u32(floating + 4)));
  EXPECT_EQ(std::memcmp(config, "PCMP", 4), 0);
  // The length of this table is a 16-bit field at offset 4, unlike the 32-bit length of the ACPI
  // tables above.
  EXPECT_EQ(sum(config, config[4] | config[5] << 8), 0);
  // The BIOS data area keeps the segment of the extended BIOS data area at 0x40E; segment 0x9FC0
  // is physical address 0x9FC00.
  auto* bda = static_cast<uint8_t*>(m.memory().toKernel(0x40E));
  EXPECT_EQ(bda[0] | bda[1] << 8, 0x9FC0);
}

TEST(FirmwareTables, LargeApicIdsGetX2ApicEntries) {
  MachineConfig config = MachineConfig::standard(2, 0);
  // 300 does not fit the 8-bit id of a local APIC entry, so this CPU needs the x2APIC form.
  config.cpus[1].apicId = 300;
  FirmwareLayout layout;
  auto madt = buildMadt(config, layout);
  // Header 44, local APIC entry (8), then an x2APIC entry (16).
  ASSERT_GE(madt.size(), 44u + 8 + 16);
  // The first byte of an entry is its type: 0 for a local APIC, 9 for an x2APIC. The second entry
  // starts at 44 + 8 = 52 and has its 32-bit id 4 bytes in, at 56.
  EXPECT_EQ(madt[44], 0);
  EXPECT_EQ(madt[44 + 8], 9);
  EXPECT_EQ(u32(&madt[44 + 8 + 4]), 300u);
}

// The machine writes its tables and builds the chips they name by itself,
// as the layout of its configuration says.
TEST(MachineFirmware, TablesAndChipsFollowTheLayout) {
  struct Case {
    const char* name;
    bool hpet, pmTimer, iommu;
    uint64_t hpetAddress;
    uint16_t pmTimerPort;
    std::string signatures;
  } cases[] = {
      {"everything", true, true, true, 0xFED00000, 0x608, "FACP APIC HPET MCFG DMAR SRAT "},
      {"moved chips", true, true, true, 0xFED04000, 0x408, "FACP APIC HPET MCFG DMAR SRAT "},
      {"no HPET, PM timer or VT-d", false, false, false, 0xFED00000, 0x608, "FACP APIC MCFG SRAT "},
  };
  for (const Case& c : cases) {
    MachineConfig config = MachineConfig::standard(2, 1);
    config.firmware.hpet = c.hpet;
    config.firmware.pmTimer = c.pmTimer;
    config.firmware.iommu = c.iommu;
    config.firmware.hpetAddress = c.hpetAddress;
    config.firmware.pmTimerPort = c.pmTimerPort;
    // A timer count other than the usual three shows that the option reaches the chip; the
    // capability register reports it less one, as 3.
    config.hpet.timers = 4;
    config.ioApic.idReadsZero = true;
    // Built anew for each case and destroyed at the end of the iteration, which frees the device
    // addresses for the next machine.
    Machine m(config);
    auto* rsdp = static_cast<uint8_t*>(m.memory().toKernel(firmware::kRsdpAddress));
    ASSERT_EQ(std::memcmp(rsdp, "RSD PTR ", 8), 0) << c.name;
    auto* xsdt = static_cast<uint8_t*>(m.memory().toKernel(u64(rsdp + 24)));
    std::string signatures;
    for (uint32_t at = 36; at < u32(xsdt + 4); at += 8) {
      auto* t = static_cast<uint8_t*>(m.memory().toKernel(u64(xsdt + at)));
      signatures += std::string(reinterpret_cast<char*>(t), 4) + " ";
      if (std::memcmp(t, "HPET", 4) == 0) {
        // Offset 44 is the 36-byte header, 4 bytes of block id and the 4 bytes that describe the
        // address which follows.
        EXPECT_EQ(u64(t + 44), c.hpetAddress) << c.name;
      }
      if (std::memcmp(t, "FACP", 4) == 0) {
        // Offset 76 of the FACP is the PM timer's port; it must be 0 when there is no timer, so
        // that a reader does not poll a dead port.
        EXPECT_EQ(u32(t + 76), c.pmTimer ? c.pmTimerPort : 0u) << c.name;
      }
    }
    EXPECT_EQ(signatures, c.signatures) << c.name;

    // The I/O APIC answers at its table address with the table's id, once
    // written (its options say the id reads 0 until then).
    ASSERT_NE(m.ioApic(), nullptr);
    auto* io = static_cast<uint8_t*>(DeviceWindows::map(0xFEC00000, 0x20));
    ASSERT_NE(io, nullptr) << c.name;
    // The I/O APIC shows one register at a time: a write at offset 0 selects it and offset 0x10 is
    // its data. Register 0 is the id.
    writeRegister8(io, 0);
    EXPECT_EQ(readRegister32(io + 0x10), 0u) << c.name;
    writeRegister8(io, 1);
    // Bits 16 to 23 of register 1 hold the index of the last entry, so 23 stands for 24 inputs.
    EXPECT_EQ(readRegister32(io + 0x10) >> 16 & 0xFF, 23u) << c.name;
    DeviceWindows::unmap(io);

    EXPECT_EQ(m.hpet() != nullptr, c.hpet) << c.name;
    EXPECT_EQ(DeviceWindows::claimed(c.hpetAddress, 1024), c.hpet) << c.name;
    if (c.hpet) {
      auto* r = static_cast<uint8_t*>(DeviceWindows::map(c.hpetAddress, 1024));
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(readRegister64(r) >> 8 & 0x1F, 3u) << "four timers, " << c.name;
      DeviceWindows::unmap(r);
    }
    EXPECT_EQ(m.pmTimer() != nullptr, c.pmTimer) << c.name;
    // The clock counts in units of 100 ns, so this is one second and the timer must have made as
    // many ticks as its frequency says. Without a timer nobody claims the port and the read gives
    // all ones.
    m.clock().advance(10'000'000);
    EXPECT_EQ(m.ports().read(c.pmTimerPort, 4), c.pmTimer ? firmware::kPmTimerFrequency : 0xFFFFFFFFu) << c.name;
    EXPECT_EQ(m.iommu() != nullptr, c.iommu) << c.name;
    EXPECT_EQ(DeviceWindows::claimed(0xFED90000, 4096), c.iommu) << c.name;
  }
  EXPECT_FALSE(DeviceWindows::claimed(0xFEC00000, 0x100)) << "the chips went with their machine";
}

TEST(MachineFirmware, AReplacedChipTakesOverTheAddress) {
  Machine m(MachineConfig::standard(1, 0));
  // Mapped before the replacement and used after it: a mapping belongs to the address, so whoever
  // claims the address now answers.
  auto* r = static_cast<uint8_t*>(DeviceWindows::map(0xFED00000, 8));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readRegister64(r) >> 8 & 0x1F, 2u) << "three timers";
  // Another address in the options is not taken: the tables name the chip.
  HpetModel& hpet = m.replaceHpet({0x1000, 1, HpetModel::kDefaultPeriodFs, 1});
  EXPECT_EQ(m.hpet(), &hpet);
  EXPECT_EQ(readRegister64(r) >> 8 & 0x1F, 0u) << "one timer";
  EXPECT_FALSE(DeviceWindows::claimed(0x1000, 8));
  DeviceWindows::unmap(r);
}

TEST(MachineFirmware, MemoryBelowOneMegabyteHoldsNoTables) {
  MachineConfig config = MachineConfig::standard(1, 0);
  config.memorySize = 512 << 10;
  // No destructor runs for an object whose constructor throws, so the constructor itself has to
  // give back what it took. The checks below look for leftovers: a current machine and a claimed
  // device address.
  EXPECT_THROW(Machine m(config), std::invalid_argument);
  EXPECT_EQ(current(), nullptr);
  EXPECT_FALSE(DeviceWindows::claimed(0xFEC00000, 0x100));
}

TEST(DeviceWindows, MappingsReachTheClaimedRangeOnly) {
  uint64_t value = 0;
  // The read answer packs offset and width together, so one value shows what the handler was
  // given.
  auto token = DeviceWindows::claim(
      0xFEB00000, 0x100, [](uint64_t offset, unsigned width) { return offset << 8 | width; },
      [&](uint64_t offset, unsigned, uint64_t v) { value = offset << 32 | v; });
  ASSERT_NE(token, 0u);
  EXPECT_EQ(DeviceWindows::claim(0xFEB00080, 0x100, nullptr, nullptr), 0u);  // overlap
  // 0xF0 + 0x20 = 0x110 exceeds the claimed 0x100 bytes; a mapping that fits in part is refused as
  // a whole.
  EXPECT_EQ(DeviceWindows::map(0xFEB000F0, 0x20), nullptr);                  // runs past
  auto* base = static_cast<uint8_t*>(DeviceWindows::map(0xFEB00010, 0x40));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base) & 0xFFF, 0x10u);
  // Offsets count from the start of the claim, not of the mapping: 0x10 + 4 = 0x14, read 4 bytes
  // wide, gives 0x1404.
  EXPECT_EQ(readRegister32(base + 4), 0x14u << 8 | 4);
  writeRegister64(base + 8, 0x1234);
  EXPECT_EQ(value, 0x18ull << 32 | 0x1234);
  // Released while still mapped. The pointer stays usable until unmap, and reads give all ones, as
  // on a bus with no device.
  DeviceWindows::release(token);
  EXPECT_EQ(readRegister32(base), 0xFFFFFFFFu);  // nobody answers
  EXPECT_TRUE(DeviceWindows::unmap(base));
  EXPECT_FALSE(DeviceWindows::unmap(base));
}

TEST(HpetModel, CounterRunsWithTheClockWhileEnabled) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  HpetModel hpet(clock, {});
  auto* r = static_cast<uint8_t*>(DeviceWindows::map(0xFED00000, 1024));
  ASSERT_NE(r, nullptr);
  uint64_t caps = readRegister64(r);
  // The upper half of the capability register is the length of a tick in femtoseconds.
  EXPECT_EQ(caps >> 32, HpetModel::kDefaultPeriodFs);
  EXPECT_EQ(caps >> 8 & 0x1F, 2u);  // three timers
  clock.advance(1000);
  // Time has passed, but the counter stands until bit 0 of the register at 0x10 is set.
  EXPECT_EQ(readRegister64(r + 0xF0), 0u);  // halted
  writeRegister64(r + 0x10, 1);
  clock.advance(10'000'000);
  // Ten million units of 100 ns are one second, so the count equals the frequency; the 1000 units
  // before the enable must not appear in it.
  uint64_t oneSecond = readRegister64(r + 0xF0);
  EXPECT_EQ(oneSecond, hpet.frequency());
  writeRegister64(r + 0x10, 0);
  clock.advance(5'000'000);
  EXPECT_EQ(readRegister64(r + 0xF0), oneSecond);
  EXPECT_EQ(readRegister32(r + 0xF4), uint32_t(oneSecond >> 32));
  // Offset 0x100 is the configuration of timer 0, and bit 2 enables its interrupt; the bit must
  // read back.
  writeRegister32(r + 0x100, 1u << 2);
  EXPECT_TRUE(readRegister32(r + 0x100) & 1u << 2);
  DeviceWindows::unmap(r);
}

TEST(IoApicModel, SelectAndDataWindow) {
  // With idReadsZero the id is 0 until software writes it; with ignoresIdWrites as well, it stays
  // 0 after the write.
  struct Case {
    bool idReadsZero, ignoresIdWrites;
    uint32_t idBefore, idAfterWrite;
  } cases[] = {{false, false, 5u << 24, 9u << 24}, {true, false, 0, 9u << 24}, {true, true, 0, 0}};
  for (const Case& c : cases) {
    IoApicModel model({0xFEC00000, 5, 24, c.idReadsZero, c.ignoresIdWrites});
    auto* r = static_cast<uint8_t*>(DeviceWindows::map(0xFEC00000, 0x40));
    ASSERT_NE(r, nullptr);
    writeRegister8(r, 0);
    EXPECT_EQ(readRegister32(r + 0x10), c.idBefore);
    writeRegister32(r + 0x10, 9u << 24);
    EXPECT_EQ(readRegister32(r + 0x10), c.idAfterWrite);
    writeRegister8(r, 1);
    EXPECT_EQ(readRegister32(r + 0x10) >> 16 & 0xFF, 23u);
    // Entry n takes two registers, the low half at 0x10 + 2n and the high half at 0x11 + 2n; entry
    // 3 is at 0x16 and 0x17.
    writeRegister8(r, 0x10 + 2 * 3);
    writeRegister32(r + 0x10, 0x0000A031);
    writeRegister8(r, 0x11 + 2 * 3);
    writeRegister32(r + 0x10, 0x07000000);
    EXPECT_EQ(model.entry(3), 0x070000000000A031ull);
    DeviceWindows::unmap(r);
  }
}

TEST(PmTimerModel, CountsAtItsFrequencyAndWraps) {
  Clock clock(ClockMode::Virtual, 1'000'000'000);
  PortBus ports;
  PmTimerModel timer24(clock, ports, 0x608, false);
  clock.advance(10'000'000);
  EXPECT_EQ(ports.read(0x608, 4), firmware::kPmTimerFrequency);
  clock.advance(50'000'000);  // 6 s: past the 24-bit period of 4.69 s
  // 10 and 50 million units make six seconds; the count has passed 2^24 once and shows the
  // remainder.
  EXPECT_EQ(ports.read(0x608, 4), (6ull * firmware::kPmTimerFrequency) & 0xFFFFFF);
}

// Firmware and the driver take two equal counts in a row for a stopped
// timer; a port read lasts longer than a tick on real hardware.
TEST(PmTimerModel, SuccessiveReadsInRealTimeNeverRepeat) {
  // Real mode, because under a virtual clock time would stand still between two reads and the
  // counts would repeat.
  Clock clock(ClockMode::Real, 1'000'000'000);
  PortBus ports;
  PmTimerModel timer(clock, ports, 0x608, false);
  uint32_t previous = ports.read(0x608, 4);
  int repeats = 0;
  for (int i = 0; i < 1000; ++i) {
    const uint32_t now = ports.read(0x608, 4);
    repeats += now == previous;
    previous = now;
  }
  EXPECT_EQ(repeats, 0);
  timer.stop(true);
  EXPECT_EQ(ports.read(0x608, 4), 0u) << "a stopped timer reads 0, every time";
  EXPECT_EQ(ports.read(0x608, 4), 0u);
}

TEST(VtdModel, QueueProcessesInvalidationsAndWaits) {
  Machine m(MachineConfig::standard(1, 0));
  VtdModel& unit = *m.iommu();
  unit.enableLikeWindows(7, 0);
  auto* r = static_cast<uint8_t*>(DeviceWindows::map(0xFED90000, 4096));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(readRegister32(r + vtd::kGlobalStatus) & (vtd::kStatusRemapping | vtd::kStatusQueue),
            vtd::kStatusRemapping | vtd::kStatusQueue);
  // A table entry is 16 bytes, two of these words, so entry 5 starts at word 10. Its first word
  // has the present bit at 0, the vector from bit 16 and the destination from bit 32.
  auto* table = static_cast<uint64_t*>(m.memory().toKernel(unit.tableAddress()));
  // This lookup finds nothing and leaves that answer in the cache, which is what the invalidation
  // further down has to undo.
  EXPECT_FALSE(unit.translate(5).has_value());
  table[2 * 5] = 7ull << 32 | 0x41ull << 16 | 1;
  // The entry stays cached as absent until it is invalidated.
  EXPECT_FALSE(unit.translate(5).has_value());
  auto status = m.memory().allocate(4096);
  ASSERT_TRUE(status.has_value());
  auto* word = static_cast<uint32_t*>(m.memory().toKernel(*status));
  *word = 0;
  auto* queue = static_cast<uint64_t*>(m.memory().toKernel(unit.queueAddress()));
  // Head and tail are byte offsets into the queue, hence the division by 8 to index words.
  uint64_t tail = readRegister64(r + vtd::kQueueTail);
  // Two descriptors of 16 bytes: the first invalidates the cached entry with index 5, the second
  // is a wait that stores the value 1 at the status address once the work before it is done.
  queue[tail / 8] = 5ull << 32 | 0x14;
  queue[tail / 8 + 1] = 0;
  queue[tail / 8 + 2] = 1ull << 32 | 0x65;
  queue[tail / 8 + 3] = *status;
  // Moving the tail past the 32 new bytes starts the work. It is finished when the write returns,
  // so the status word and the head can be checked at once.
  writeRegister64(r + vtd::kQueueTail, tail + 32);
  EXPECT_EQ(*word, 1u);
  EXPECT_EQ(readRegister64(r + vtd::kQueueHead), tail + 32);
  EXPECT_EQ(unit.invalidatedIndices(), std::vector<uint32_t>{5});
  auto t = unit.translate(5);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->vector, 0x41);
  EXPECT_EQ(t->destination, 7u);
  DeviceWindows::unmap(r);
}

}  // namespace
}  // namespace machine
