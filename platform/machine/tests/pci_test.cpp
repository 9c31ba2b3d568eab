// The PCI bus model against the layout of the PCI Local Bus and PCI Express
// specifications: type-0 header, configuration mechanism 1 and ECAM, BAR
// sizing and decoding, the capability list, MSI and MSI-X messages and where
// they arrive.
#include "machine/device_windows.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace machine {
namespace {

using namespace test;

constexpr uint64_t kNicBar0 = 0xF0000000;  // 128 KiB registers
constexpr uint64_t kNicBar2 = 0xF1000000;  // 16 KiB MSI-X
constexpr uint64_t kNicBar4 = 0x2'0000'0000;  // 64-bit, prefetchable
constexpr uint16_t kNicIo = 0xE000;

// A network controller with every capability the model has.
PciDeviceSpec nic() {
  PciDeviceSpec s;
  s.bus = 0;
  s.device = 3;
  s.function = 0;
  s.vendorId = 0x8086;
  s.deviceId = 0x10D3;
  s.subsystemVendorId = 0x8086;
  s.subsystemId = 0xA01F;
  s.revision = 0x02;
  s.classCode = 0x020000;
  s.interruptLine = 19;
  s.interruptPin = 1;
  s.bars[0] = {0x20000, kNicBar0};
  s.bars[1] = {0x20, kNicIo, true};
  s.bars[2] = {0x4000, kNicBar2};
  s.bars[4] = {0x10000, kNicBar4, false, true, true};
  s.powerManagement = true;
  s.msiVectors = 4;
  s.msi64 = true;
  s.msixEntries = 5;
  s.msixBar = 2;
  s.msixTableOffset = 0x0;
  s.msixPbaOffset = 0x2000;
  s.pciExpress = true;
  return s;
}

// A plain function without capabilities, on bus 2, two functions.
PciDeviceSpec serial(uint8_t function) {
  PciDeviceSpec s;
  s.bus = 2;
  s.device = 0;
  s.function = function;
  s.vendorId = 0x1415;
  s.deviceId = 0x9501;
  s.classCode = 0x070002;
  s.interruptLine = 17;
  s.bars[0] = {0x8, uint64_t(0xD000 + 0x10 * function), true};
  return s;
}

// xAPIC mode: logical flat destinations and the 8-bit destination field of
// remapping entries.
MachineConfig config() {
  MachineConfig c = MachineConfig::standard(2, 1);
  c.x2Apic = false;
  c.pciDevices = {nic(), serial(0), serial(1)};
  return c;
}

uint32_t mech1(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  return pci::kConfigEnable | bus << 16 | device << 11 | function << 8 | (offset & 0xFC);
}

class Pci : public ::testing::Test {
 protected:
  void SetUp() override { attachCurrentThread(0); }
  void TearDown() override { detachCurrentThread(); }
  PciBus& bus() { return machine_.pci(); }
  PciFunctionModel& nicFunction() { return *bus().function(0, 3, 0); }
  uint32_t cfg(uint32_t offset, unsigned width = 4) { return bus().readConfig(0, 3, 0, offset, width); }
  void setCfg(uint32_t offset, unsigned width, uint32_t value) { bus().writeConfig(0, 3, 0, offset, width, value); }
  Machine machine_{config()};
};

TEST_F(Pci, HeaderBytesFollowTheType0Layout) {
  uint8_t header[64];
  for (uint32_t i = 0; i < 64; ++i) header[i] = uint8_t(cfg(i, 1));
  const uint8_t expected[64] = {
      0x86, 0x80, 0xD3, 0x10,  // vendor, device
      0x07, 0x00, 0x10, 0x00,  // command: I/O, memory, bus master; status: capability list
      0x02, 0x00, 0x00, 0x02,  // revision, interface, sub-class, base class (Ethernet)
      0x00, 0x00, 0x00, 0x00,  // cache line, latency, header type 0 (single function), BIST
      0x00, 0x00, 0x00, 0xF0,  // BAR0: 32-bit memory
      0x01, 0xE0, 0x00, 0x00,  // BAR1: I/O
      0x00, 0x00, 0x00, 0xF1,  // BAR2
      0x00, 0x00, 0x00, 0x00,  // BAR3: none
      0x0C, 0x00, 0x00, 0x00,  // BAR4: 64-bit prefetchable, low half
      0x02, 0x00, 0x00, 0x00,  // BAR5: its high half
      0x00, 0x00, 0x00, 0x00,  // CardBus CIS
      0x86, 0x80, 0x1F, 0xA0,  // subsystem vendor, subsystem
      0x00, 0x00, 0x00, 0x00,  // expansion ROM
      0x40, 0x00, 0x00, 0x00,  // capability pointer
      0x00, 0x00, 0x00, 0x00,  // reserved
      0x13, 0x01, 0x00, 0x00,  // interrupt line 19, pin INTA, min grant, max latency
  };
  EXPECT_EQ(std::vector<uint8_t>(header, header + 64), std::vector<uint8_t>(expected, expected + 64));
}

TEST_F(Pci, CapabilityListLinksPowerManagementMsiMsiXAndPciExpress) {
  struct Cap {
    uint8_t offset, id;
  };
  std::vector<Cap> chain;
  for (uint8_t at = uint8_t(cfg(pci::kCapabilityPointer, 1)); at != 0 && chain.size() < 48;
       at = uint8_t(cfg(at + 1u, 1)))
    chain.push_back({at, uint8_t(cfg(at, 1))});
  ASSERT_EQ(chain.size(), 4u);
  EXPECT_EQ(chain[0].id, pci::kCapPowerManagement);
  EXPECT_EQ(chain[1].id, pci::kCapMsi);
  EXPECT_EQ(chain[2].id, pci::kCapMsiX);
  EXPECT_EQ(chain[3].id, pci::kCapPciExpress);
  for (size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(chain[i].offset % 4, 0) << "capabilities are dword aligned";
    EXPECT_GE(chain[i].offset, 0x40);
    if (i > 0) {
      EXPECT_GT(chain[i].offset, chain[i - 1].offset);
    }
  }
  EXPECT_EQ(nicFunction().msiCapability(), chain[1].offset);
  const uint32_t msi = chain[1].offset;
  // 4 vectors offered (MMC 2), 64-bit address, no per-vector masking, off.
  EXPECT_EQ(cfg(msi + 2, 2), 2u << 1 | pci::kMsi64Bit);
  const uint32_t msix = chain[2].offset;
  EXPECT_EQ(cfg(msix + 2, 2), 4u) << "table size is N - 1, disabled, not masked";
  EXPECT_EQ(cfg(msix + 4), 0x0u | 2) << "table at offset 0 of BAR 2";
  EXPECT_EQ(cfg(msix + 8), 0x2000u | 2) << "pending bits at 0x2000 of BAR 2";
  const uint32_t pcie = chain[3].offset;
  EXPECT_EQ(cfg(pcie + 0x0C) >> 10 & 3, 3u) << "L0s and L1 supported";
  // The ASPM control bits of Link Control are writable.
  setCfg(pcie + 0x10, 2, 3);
  EXPECT_EQ(cfg(pcie + 0x10, 2), 3u);
  setCfg(pcie + 0x10, 2, 0);
  EXPECT_EQ(cfg(pcie + 0x10, 2), 0u);
  // A function without capabilities has the status bit clear and pointer 0.
  EXPECT_EQ(bus().readConfig(2, 0, 0, pci::kStatus, 2) & pci::kStatusCapabilities, 0u);
  EXPECT_EQ(bus().readConfig(2, 0, 0, pci::kCapabilityPointer, 1), 0u);
}

TEST_F(Pci, ReadOnlyRegistersIgnoreWrites) {
  struct Case {
    uint32_t offset;
    unsigned width;
    uint32_t value;
    uint32_t expected;
  };
  const Case cases[] = {
      {pci::kVendorId, 4, 0x12345678, 0x10D38086},
      {pci::kRevision, 4, 0xFFFFFFFF, 0x02000002},
      {pci::kSubsystemVendorId, 4, 0, 0xA01F8086},
      {pci::kCapabilityPointer, 1, 0x80, 0x40},
      {pci::kInterruptLine, 2, 0xFF05, 0x0105},  // line writable, pin not
      {pci::kCommand, 2, 0xFFFF, 0x0547},         // only the defined command bits
  };
  for (const Case& c : cases) {
    setCfg(c.offset, c.width, c.value);
    EXPECT_EQ(cfg(c.offset, c.width), c.expected) << "offset " << c.offset;
  }
}

TEST_F(Pci, ConfigurationMechanism1ReachesTheSameSpaceAsEcam) {
  outl(pci::kConfigAddressPort, mech1(0, 3, 0, 0));
  EXPECT_EQ(inl(pci::kConfigAddressPort), mech1(0, 3, 0, 0));
  EXPECT_EQ(inl(pci::kConfigDataPort), 0x10D38086u);
  EXPECT_EQ(inw(pci::kConfigDataPort + 2), 0x10D3u);
  EXPECT_EQ(inb(pci::kConfigDataPort + 1), 0x80u);
  // The low two bits of the address register do not exist.
  outl(pci::kConfigAddressPort, mech1(0, 3, 0, 0x3C) | 3);
  EXPECT_EQ(inl(pci::kConfigAddressPort) & 3, 0u);
  outb(pci::kConfigDataPort, 0x0A);  // interrupt line
  EXPECT_EQ(cfg(pci::kInterruptLine, 1), 0x0Au);
  // A byte write to 0xCF8 is not the address register.
  outb(pci::kConfigAddressPort, 0);
  EXPECT_EQ(inl(pci::kConfigAddressPort), mech1(0, 3, 0, 0x3C));
  // Without the enable bit, and for an empty slot, the data port floats.
  outl(pci::kConfigAddressPort, mech1(0, 3, 0, 0) & ~pci::kConfigEnable);
  EXPECT_EQ(inl(pci::kConfigDataPort), 0xFFFFFFFFu);
  outl(pci::kConfigAddressPort, mech1(0, 4, 0, 0));
  EXPECT_EQ(inl(pci::kConfigDataPort), 0xFFFFFFFFu);
  outl(pci::kConfigAddressPort, mech1(2, 0, 1, 0));
  EXPECT_EQ(inl(pci::kConfigDataPort), 0x95011415u);

  // ECAM: bus << 20 | device << 15 | function << 12.
  auto* ecam = static_cast<volatile uint8_t*>(DeviceWindows::map(pci::kEcamBase, 16u << 20));
  ASSERT_NE(ecam, nullptr);
  EXPECT_EQ(readRegister32(ecam + (3u << 15)), 0x10D38086u);
  EXPECT_EQ(readRegister16(ecam + (3u << 15) + pci::kClassCode + 1), 0x0200u);
  EXPECT_EQ(readRegister32(ecam + (2u << 20) + (1u << 12) + pci::kBar0), 0xD011u);
  EXPECT_EQ(readRegister32(ecam + (4u << 15)), 0xFFFFFFFFu) << "empty slot";
  EXPECT_EQ(readRegister32(ecam + (3u << 15) + 0x100), 0u) << "extended space without capabilities";
  writeRegister8(ecam + (3u << 15) + pci::kInterruptLine, 0x21);
  EXPECT_EQ(cfg(pci::kInterruptLine, 1), 0x21u);
  EXPECT_TRUE(DeviceWindows::unmap(const_cast<uint8_t*>(ecam)));
}

TEST_F(Pci, FunctionZeroOfAMultiFunctionDeviceSaysSo) {
  EXPECT_EQ(bus().readConfig(2, 0, 0, pci::kHeaderType, 1), pci::kHeaderMultiFunction);
  EXPECT_EQ(bus().readConfig(2, 0, 1, pci::kHeaderType, 1), 0u);
  EXPECT_EQ(cfg(pci::kHeaderType, 1), 0u);
  EXPECT_EQ(bus().lastBus(), 2u);
}

TEST_F(Pci, BarSizingReadsTheSizeMaskAndDecodingFollowsTheRegister) {
  struct Case {
    uint32_t bar;
    uint32_t sized;  // what all ones read back as
  };
  const Case cases[] = {
      {0, 0xFFFE0000},               // 128 KiB memory
      {1, 0xFFFFFFE1},               // 32 ports, I/O
      {2, 0xFFFFC000},               // 16 KiB
      {3, 0x00000000},               // absent
      {4, 0xFFFF000C},               // 64 KiB, 64-bit prefetchable
      {5, 0xFFFFFFFF},               // its high half
  };
  setCfg(pci::kCommand, 2, pci::kCommandBusMaster);  // decoding off while sizing
  for (const Case& c : cases) {
    const uint32_t offset = pci::kBar0 + 4 * c.bar;
    const uint32_t saved = cfg(offset);
    setCfg(offset, 4, 0xFFFFFFFF);
    EXPECT_EQ(cfg(offset), c.sized) << "BAR " << c.bar;
    setCfg(offset, 4, saved);
    EXPECT_EQ(cfg(offset), saved);
  }
  EXPECT_EQ(nicFunction().barAddress(0), 0u) << "memory decoding is off";

  // Moved and enabled, the registers answer at the new address.
  uint32_t seenOffset = 0;
  nicFunction().setBarHandlers(
      0, [&](uint64_t offset, unsigned) -> uint64_t { seenOffset = uint32_t(offset); return 0xC0FFEE; }, nullptr);
  setCfg(pci::kBar0, 4, 0xF8000000);
  setCfg(pci::kCommand, 2, pci::kCommandMemory | pci::kCommandIo | pci::kCommandBusMaster);
  EXPECT_EQ(nicFunction().barAddress(0), 0xF8000000u);
  EXPECT_EQ(nicFunction().barAddress(4), kNicBar4);
  EXPECT_EQ(nicFunction().barAddress(1), kNicIo);
  auto* regs = static_cast<volatile uint8_t*>(DeviceWindows::map(0xF8000000, 0x20000));
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(readRegister32(regs + 0x5B54), 0xC0FFEEu);
  EXPECT_EQ(seenOffset, 0x5B54u);
  DeviceWindows::unmap(const_cast<uint8_t*>(regs));
  EXPECT_FALSE(DeviceWindows::claimed(kNicBar0, 0x20000)) << "the old range is free";
}

TEST_F(Pci, IoBarReachesTheFunctionThroughPorts) {
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  nicFunction().setBarHandlers(
      1, [](uint64_t offset, unsigned) -> uint64_t { return 0xA0 + offset; },
      [&](uint64_t offset, unsigned, uint64_t value) { writes.emplace_back(offset, value); });
  EXPECT_EQ(inb(kNicIo + 4), 0xA4u);
  outl(kNicIo + 8, 0x1234);
  EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{{8, 0x1234}}));
  setCfg(pci::kCommand, 2, pci::kCommandMemory);
  EXPECT_EQ(inb(kNicIo + 4), 0xFFu) << "I/O decoding off";
}

// Programs MSI for count vectors starting at vector to the local APIC
// destination (physical, fixed delivery).
void programMsi(PciBus& bus, uint32_t destination, uint8_t vector, uint32_t log2Count) {
  const uint32_t cap = bus.function(0, 3, 0)->msiCapability();
  bus.writeConfig(0, 3, 0, cap + 4, 4, uint32_t(pci::kInterruptAddressBase) | destination << 12);
  bus.writeConfig(0, 3, 0, cap + 8, 4, 0);
  bus.writeConfig(0, 3, 0, cap + 12, 2, vector);
  bus.writeConfig(0, 3, 0, cap + 2, 2, pci::kMsiEnable | log2Count << pci::kMsiMultipleEnableShift);
}

TEST_F(Pci, MsiWithFourVectorsRaisesConsecutiveVectorsAtTheNamedApic) {
  programMsi(bus(), 1, 0xF0, 2);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(nicFunction().signalMsi(i)) << i;
  EXPECT_FALSE(nicFunction().signalMsi(4)) << "only four vectors are enabled";
  const auto d = bus().deliveries();
  ASSERT_EQ(d.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i].vector, 0xF0 + i);
    EXPECT_EQ(d[i].apicId, 1u);
    EXPECT_EQ(d[i].data, 0xF0 + i) << "the function fills the low data bits";
    EXPECT_TRUE(machine_.cpu(1).apic().pending(uint8_t(0xF0 + i)));
    EXPECT_FALSE(machine_.cpu(0).apic().pending(uint8_t(0xF0 + i)));
  }
  // Without bus mastering the function cannot write its message.
  setCfg(pci::kCommand, 2, pci::kCommandMemory);
  EXPECT_FALSE(nicFunction().signalMsi(0));
  EXPECT_EQ(bus().deliveries().size(), 4u);
}

TEST_F(Pci, MultipleMessageEnableAboveTheCapabilityIsClamped) {
  programMsi(bus(), 0, 0x40, 5);  // asks 32, the function offers 4
  EXPECT_TRUE(nicFunction().signalMsi(3));
  EXPECT_FALSE(nicFunction().signalMsi(4));
  EXPECT_EQ(bus().deliveries().back().vector, 0x43);
}

TEST_F(Pci, MsiXEntriesAreMaskedUntilTheDriverUnmasksThem) {
  const uint32_t cap = nicFunction().msixCapability();
  setCfg(cap + 2, 2, pci::kMsiXEnable);
  auto* table = static_cast<volatile uint8_t*>(DeviceWindows::map(kNicBar2, 0x4000));
  ASSERT_NE(table, nullptr);
  for (uint32_t n = 0; n < 5; ++n)
    EXPECT_EQ(readRegister32(table + n * 16 + 12), pci::kMsiXVectorMasked) << "entry " << n << " starts masked";
  // Entry 2 to APIC 2 vector 0xF4, still masked: the message waits.
  writeRegister32(table + 2 * 16 + 0, uint32_t(pci::kInterruptAddressBase) | 2u << 12);
  writeRegister32(table + 2 * 16 + 4, 0);
  writeRegister32(table + 2 * 16 + 8, 0xF4);
  EXPECT_FALSE(nicFunction().signalMsi(2));
  EXPECT_TRUE(nicFunction().msixPending(2));
  EXPECT_EQ(readRegister64(table + 0x2000), 1u << 2) << "pending bit array";
  EXPECT_TRUE(bus().deliveries().empty());
  // Unmasking sends it.
  writeRegister32(table + 2 * 16 + 12, 0);
  EXPECT_FALSE(nicFunction().msixPending(2));
  ASSERT_EQ(bus().deliveries().size(), 1u);
  EXPECT_EQ(bus().deliveries()[0].vector, 0xF4);
  EXPECT_EQ(bus().deliveries()[0].apicId, 2u);
  // The function mask holds every entry; clearing it releases them.
  setCfg(cap + 2, 2, pci::kMsiXEnable | pci::kMsiXFunctionMask);
  EXPECT_FALSE(nicFunction().signalMsi(2));
  setCfg(cap + 2, 2, pci::kMsiXEnable);
  EXPECT_EQ(bus().deliveries().size(), 2u);
  EXPECT_FALSE(nicFunction().signalMsi(5)) << "beyond the table";
  // Enabled MSI-X wins over enabled MSI.
  programMsi(bus(), 0, 0x60, 0);
  EXPECT_TRUE(nicFunction().signalMsi(2));
  EXPECT_EQ(bus().deliveries().back().vector, 0xF4);
  DeviceWindows::unmap(const_cast<uint8_t*>(table));
}

TEST_F(Pci, RemappableMessagesTakeTheirInterruptFromTheRemappingEntry) {
  std::vector<uint32_t> looked;
  bus().setRemapper([&](uint32_t index) -> std::optional<PciBus::Remapped> {
    looked.push_back(index);
    if (index == 0x8005 || index == 0x12) return PciBus::Remapped{uint8_t(0x30 + (index & 0xF)), 2u << 8};
    return std::nullopt;
  });
  struct Case {
    uint64_t address;
    uint32_t data;
    uint32_t index;
    uint8_t vector;  // 0: not delivered
  };
  const Case cases[] = {
      // handle 5 with bit 15 in address bit 2, remappable (bit 4)
      {pci::kInterruptAddressBase | 5u << 5 | 1u << 4 | 1u << 2, 0, 0x8005, 0x35},
      // sub-handle valid (bit 3): handle 0x10 + data 2
      {pci::kInterruptAddressBase | 0x10u << 5 | 1u << 4 | 1u << 3, 2, 0x12, 0x32},
      // an entry the table does not hold: blocked
      {pci::kInterruptAddressBase | 7u << 5 | 1u << 4, 0, 7, 0},
  };
  // xAPIC mode: the entry names the APIC id in bits 8-15.
  ASSERT_FALSE(machine_.cpu(0).apic().x2ApicMode());
  for (const Case& c : cases) {
    looked.clear();
    const size_t before = bus().deliveries().size();
    bus().deliverMessage(c.address, c.data);
    EXPECT_EQ(looked, std::vector<uint32_t>{c.index});
    const auto d = bus().deliveries();
    ASSERT_EQ(d.size(), before + 1);
    if (c.vector == 0) {
      EXPECT_EQ(d.back().apicId, UINT32_MAX);
    } else {
      EXPECT_EQ(d.back().vector, c.vector);
      EXPECT_EQ(d.back().apicId, 2u);
      EXPECT_TRUE(machine_.cpu(2).apic().pending(c.vector));
    }
  }
}

TEST_F(Pci, LogicalFlatDestinationReachesEveryApicWhoseBitIsSet) {
  machine_.cpu(0).apic().writeRegister(apic::kLdr, 1u << 24);
  machine_.cpu(1).apic().writeRegister(apic::kLdr, 2u << 24);
  bus().deliverMessage(pci::kInterruptAddressBase | 3u << 12 | 1u << 2, 0x51);
  EXPECT_TRUE(machine_.cpu(0).apic().pending(0x51));
  EXPECT_TRUE(machine_.cpu(1).apic().pending(0x51));
  bus().deliverMessage(pci::kInterruptAddressBase | 2u << 12 | 1u << 2, 0x52);
  EXPECT_FALSE(machine_.cpu(0).apic().pending(0x52));
  EXPECT_TRUE(machine_.cpu(1).apic().pending(0x52));
}

TEST_F(Pci, AMessageOutsideTheApicRangeIsAMemoryWrite) {
  const uint64_t page = *machine_.memory().allocate(4096);
  bus().deliverMessage(page + 8, 0xDEADBEEF);
  uint32_t value;
  std::memcpy(&value, static_cast<uint8_t*>(machine_.memory().toKernel(page)) + 8, 4);
  EXPECT_EQ(value, 0xDEADBEEFu);
  EXPECT_TRUE(bus().deliveries().empty());
  bus().deliverMessage(machine_.memory().size() + 0x1000, 1);  // beyond memory: dropped
  machine_.memory().free(page, 4096);
}

TEST_F(Pci, WithoutMessagesTheFunctionAssertsItsLine) {
  std::vector<std::pair<uint8_t, bool>> lines;
  bus().setLineSink([&](uint8_t line, bool asserted) { lines.emplace_back(line, asserted); });
  EXPECT_TRUE(nicFunction().signalMsi(0));
  EXPECT_TRUE(nicFunction().intxAsserted());
  EXPECT_EQ(cfg(pci::kStatus, 2) & pci::kStatusInterrupt, pci::kStatusInterrupt);
  EXPECT_FALSE(nicFunction().signalMsi(1)) << "one line only";
  nicFunction().deassertIntx();
  EXPECT_EQ(cfg(pci::kStatus, 2) & pci::kStatusInterrupt, 0u);
  // Interrupt Disable keeps the line quiet, the status still shows the cause.
  setCfg(pci::kCommand, 2, 0x0007 | pci::kCommandInterruptDisable);
  EXPECT_FALSE(nicFunction().signalMsi(0));
  EXPECT_EQ(cfg(pci::kStatus, 2) & pci::kStatusInterrupt, pci::kStatusInterrupt);
  EXPECT_EQ(lines, (std::vector<std::pair<uint8_t, bool>>{{19, true}, {19, false}}));
}

TEST(PciSpec, ImpossibleFunctionsAreRefused) {
  struct Case {
    const char* name;
    void (*change)(PciDeviceSpec&);
  };
  const Case cases[] = {
      {"BAR size not a power of two", [](PciDeviceSpec& s) { s.bars[0].size = 0x3000; }},
      {"unaligned BAR", [](PciDeviceSpec& s) { s.bars[0].address = kNicBar0 + 0x1000; }},
      {"64-bit BAR in the last slot", [](PciDeviceSpec& s) { s.bars[5] = {0x1000, 0xE0000000, false, true}; }},
      {"64-bit BAR over a used BAR", [](PciDeviceSpec& s) { s.bars[0].is64 = true; }},
      {"32-bit BAR above 4 GiB", [](PciDeviceSpec& s) { s.bars[3] = {0x1000, 0x1'0000'0000}; }},
      {"three MSI vectors", [](PciDeviceSpec& s) { s.msiVectors = 3; }},
      {"MSI-X table past its BAR", [](PciDeviceSpec& s) { s.msixTableOffset = 0x3FF0; }},
      {"MSI-X in an I/O BAR", [](PciDeviceSpec& s) { s.msixBar = 1; }},
      {"device 32", [](PciDeviceSpec& s) { s.device = 32; }},
  };
  for (const Case& c : cases) {
    MachineConfig m = MachineConfig::standard(1, 0);
    PciDeviceSpec s = nic();
    c.change(s);
    m.pciDevices = {s};
    EXPECT_THROW(Machine{m}, std::invalid_argument) << c.name;
  }
  MachineConfig twice = MachineConfig::standard(1, 0);
  twice.pciDevices = {nic(), nic()};
  EXPECT_THROW(Machine{twice}, std::invalid_argument) << "two functions in one slot";
}

// An MSI raised by the device model reaches the handler of its vector on a
// dedicated CPU, through that CPU's IDT.
std::atomic<int> dedicatedSeen{0};
std::atomic<uint32_t> dedicatedVector{0};
void msiHandler(InterruptFrame* frame) {
  dedicatedVector = frame->vector;
  wrmsr(kX2Eoi, 0);
  ++dedicatedSeen;
}

TEST(PciDelivery, MsiReachesTheHandlerOnADedicatedCpu) {
  MachineConfig c = MachineConfig::standard(1, 1);
  c.pciDevices = {nic()};
  Machine m(c);
  static TestIdt idt;
  idt.set(0xF2, msiHandler);
  Cpu& dedicated = m.cpu(1);
  dedicated.runAndWait([] {
    useIdtAndX2Apic(idt);
    enableInterrupts();
  });
  PciBus& bus = m.pci();
  const uint32_t cap = bus.function(0, 3, 0)->msiCapability();
  bus.writeConfig(0, 3, 0, cap + 4, 4, uint32_t(pci::kInterruptAddressBase) | dedicated.apicId() << 12);
  bus.writeConfig(0, 3, 0, cap + 12, 2, 0xF0);
  bus.writeConfig(0, 3, 0, cap + 2, 2, pci::kMsiEnable | 1u << pci::kMsiMultipleEnableShift);
  dedicatedSeen = 0;
  ASSERT_TRUE(bus.function(0, 3, 0)->signalMsi(0));  // 0xF0: no gate, dropped
  ASSERT_TRUE(bus.function(0, 3, 0)->signalMsi(1));  // 0xF1: no gate
  bus.writeConfig(0, 3, 0, cap + 12, 2, 0xF2);
  ASSERT_TRUE(bus.function(0, 3, 0)->signalMsi(0));
  waitUntil([] { return dedicatedSeen.load() == 1; });
  EXPECT_EQ(dedicatedVector.load(), 0xF2u);
  waitUntil([&] { return dedicated.stats().undeliverable.load() == 2; });
  dedicated.runAndWait([] { disableInterrupts(); });
}

}  // namespace
}  // namespace machine
