// Device interrupts connected through the I/O APIC, MSI and MSI-X of the
// simulated PCI bus, from the refusals to the handler called on a dedicated
// processor.
#include "cpl/tests/reported.h"
#include "hw/descriptors.h"
#include "krnl0lib/realtime/interrupthandler.h"
#include "hw/iommu.h"
#include "hw/ioapic.h"
#include "krnl0lib/devices/irqs.h"
#include "kernel/pcinode.h"
#include "machine/ioapic.h"
#include "machine/local_apic.h"
#include "machine/msr.h"
#include "machine/pci.h"
#include "machine/vtd.h"
#include "memory_fixture.h"
#include "nt/irql.h"
#include "nt/pnp.h"
#include "nt/registry.h"

#include <atomic>
#include <thread>

namespace QXC {

// Connects device interrupts on a simulated machine and follows each one from creation to removal.
// A test hands a handler delegate, a kind and a PciNode to Irqs::createIrq, inspects the resulting
// vectors, I/O APIC entry, configuration space or remapping entries, raises the interrupt and
// removes it with an equal delegate. IrqsTest and RemappedIrqsTest aim at a dedicated processor,
// machine CPU 2, without and with the IOMMU translating. WindowsIrqsTest leaves the connection to
// the simulated Windows and needs no dispatcher. The fixtures build Irqs last and drop it first,
// since it is handed pointers to the other components.
RealTimeDispatcher* _makeTestDispatcher(Cpu* cpu, int32_t machineIndex, uint32_t apicId);
void _dropTestDispatcher(RealTimeDispatcher* dispatcher);

namespace {

class TestRoot : public HwComponent {
 public:
  const char* getName() const override { return "Hardware"; }
  int32_t getId() const override { return 0; }
};

// A device driver's interrupt routine: counts its calls.
struct Device {
  // Atomic because the routine runs for the dedicated processor while the test thread polls the
  // count in waitFor.
  std::atomic<int> calls{0};
  bool onInterrupt() {
    ++calls;
    return true;
  }
  // Every call builds a new delegate on the same object and method. Tests pass a fresh one to
  // removeIrq, so a connection is found by what the delegate refers to. The device must outlive
  // its connection.
  _Delegate<bool()> handler() { return _Delegate<bool()>(this, &Device::onInterrupt); }
};

// Lies above every BAR 0 that function() hands out here; the highest is 0xF0050000, for device 5.
constexpr uint64_t kNicBar2 = 0xF1000000;
constexpr char16_t kRealTimeModule[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\RealTime";

// BAR 0 gets 64 KB of address space per device and 4 KB per function, so the ranges do not
// overlap: device 2, function 1 lands at 0xF0021000. The device ID depends on the device number
// alone, so both functions of device 2 carry 0x1002.
machine::PciDeviceSpec function(uint8_t device, uint8_t fn, uint8_t line) {
  machine::PciDeviceSpec s;
  s.device = device;
  s.function = fn;
  s.deviceId = uint16_t(0x1000 + device);
  s.interruptLine = line;
  s.bars[0] = {0x1000, 0xF0000000 + uint64_t(device) * 0x10000 + fn * 0x1000};
  return s;
}

// Offers four vectors through both MSI and MSI-X, so that tests can ask for fewer, exactly four or
// more. The pending bit array starts at 0x2000, halfway into the 16 KB of BAR 2.
machine::PciDeviceSpec nic() {
  machine::PciDeviceSpec s = function(3, 0, 19);
  s.bars[2] = {0x4000, kNicBar2};
  s.msiVectors = 4;
  s.msixEntries = 4;
  s.msixBar = 2;
  s.msixPbaOffset = 0x2000;
  return s;
}

// Slots of the functions (device in bits 0-4, function in bits 5-7).
constexpr int32_t kLineDevice = 1;       // line 16, alone
// This is the slot of function 0. Function 1 would be slot 34 (1 << 5 | 2); no test opens it, it
// only makes the line shared.
constexpr int32_t kSharedDevice = 2;     // line 17, functions 0 and 1
// With function 0 the slot equals the device number, which is why tests also pass kNic directly as
// the device to readConfig and pdoOf.
constexpr int32_t kNic = 3;              // line 19, MSI and MSI-X
// The input counts as used only once LineBasedRefusals has written an unmasked entry to it; SetUp
// does not do so.
constexpr int32_t kWindowsDevice = 4;    // line 18, Windows uses the input
constexpr int32_t kUnroutedDevice = 5;   // line 30: no I/O APIC input

class IrqsTest : public MemoryFixture {
 protected:
  machine::MachineConfig machineConfig() override {
    auto config = machine::MachineConfig::standard(2, 1);
    config.pciDevices = {function(1, 0, 16), function(2, 0, 17), function(2, 1, 17), nic(),
                         function(4, 0, 18), function(5, 0, 30)};
    return config;
  }

  // Read by SetUp to decide whether the IOMMU is enabled before the driver's components come up. A
  // derived fixture overrides it to run the same setup with remapping.
  virtual bool remapping() { return false; }

  void SetUp() override {
    MemoryFixture::SetUp();
    // Static state, so a value left by an earlier test would otherwise carry over into this one.
    HwComponent::_realTimeError = 0;
    // No driver here publishes the connector's virtual device.
    nt::windows().registry().setDword(kRealTimeModule, u"EnableRealTimeConnector", 0);
    if (remapping()) {
      // Windows' table and queue stay with the unit until the machine goes.
      const uint64_t free = machine_->memory().freeBytes();
      // Has to come before the Iommus are activated, because they are expected to find remapping
      // already on and report it in their remapping field.
      machine_->iommu()->enableLikeWindows(4, 0);
      // Lowers the recorded baseline by exactly what the unit just took. If free memory fell by
      // 8192 bytes, the baseline falls by 8192 too, and memory that stays allocated is not taken
      // for a loss.
      before_.freePhysical -= free - machine_->memory().freeBytes();
    }
    activateCpus();
    target_ = cpus_->cpu(2);
    ASSERT_NE(target_, nullptr);
    ASSERT_TRUE(target_->isDedicated());
    ASSERT_EQ(target_->prepare(), 0);
    // The cast holds because the processor was just asserted to be dedicated.
    idt_ = static_cast<DedicatedIdt*>(target_->idt.get());
    ASSERT_EQ(idt_->activate(), 0);
    // The dispatcher of the dedicated processor (machine CPU 2) is the target.
    dispatcher_ = _makeTestDispatcher(target_, 2, uint32_t(target_->apicId));
    chips_ = std::make_unique<IoApics>(&root_, inventoryBios_);
    ASSERT_EQ(chips_->_activateTree(), 0);
    units_ = std::make_unique<Iommus>(&root_, inventoryBios_);
    ASSERT_EQ(units_->_activateTree(), 0);
    ASSERT_EQ(units_->remapping, remapping() ? 1 : 0);
    // The PCI bus asks the IOMMU at the time of each remapped message, so entries that Irqs writes
    // or frees later take effect without further setup. An index without a present entry yields no
    // target.
    machine_->pci().setRemapper([this](uint32_t index) -> std::optional<machine::PciBus::Remapped> {
      auto t = machine_->iommu()->translate(index);
      if (!t) return std::nullopt;
      return machine::PciBus::Remapped{t->vector, t->destination};
    });
    // Irqs receives plain pointers to the chips and units, so both must be activated before it and
    // outlive it.
    irqs_ = std::make_unique<Irqs>(&root_, inventoryBios_, chips_.get(), units_.get());
    ASSERT_EQ(irqs_->_activateTree(), 0);
    // The dedicated processor takes interrupts through its own table, with
    // its local APIC in the inventory's mode.
    const bool x2 = cpus_->x2Apic;
    const auto gates = reinterpret_cast<uint64_t>(idt_->gates);
    // The IDTR, the MSRs and the local APIC belong to one processor, so this block has to run on
    // CPU 2 itself and not on the test thread.
    machine_->cpu(2).runAndWait([x2, gates] {
      // The limit is the last valid byte: 256 gates of 16 bytes are 4096 bytes, hence 4095.
      machine::loadIdtr({4095, gates});
      if (x2) {
        // Reading the register first keeps the base address and the enable bit. The mode switch
        // must precede the next write, as registers in the 0x800 range are reachable only in
        // x2APIC mode.
        machine::wrmsr(machine::msr::kApicBase, machine::rdmsr(machine::msr::kApicBase) | machine::msr::kApicBaseX2Apic);
        // Sets the software enable bit, without which a local APIC accepts no fixed interrupts,
        // and makes 0xFF the spurious vector.
        machine::wrmsr(0x80F, machine::apic::kSvrEnable | 0xFF);
      } else {
        machine::currentCpu()->apic().writeRegister(machine::apic::kSvr, machine::apic::kSvrEnable | 0xFF);
      }
      // Comes last, when the gates are loaded and the local APIC is enabled, so that no interrupt
      // arrives through an unprepared table.
      machine::enableInterrupts();
    });
    // Drops whatever the setup reported, so that a test sees only its own errors.
    ReportedErrors::clear();
  }

  // Interrupts go off on the dedicated processor first, before the handlers and tables behind its
  // gates are taken down. The components then go in reverse order of creation: Irqs before the
  // units and chips it points to, and the dispatcher after all of them.
  void TearDown() override {
    machine_->cpu(2).runAndWait([] { machine::disableInterrupts(); });
    irqs_.reset();
    units_.reset();
    chips_.reset();
    _dropTestDispatcher(dispatcher_);
    dispatcher_ = nullptr;
    MemoryFixture::TearDown();
  }

  // Both ends of the device vector range are included. Tests expect 0 after a removal or a
  // refusal, which shows that no vector stayed claimed.
  int claimedVectors() {
    int n = 0;
    for (int v = kFirstDeviceVector; v <= kLastDeviceVector; ++v)
      n += static_cast<RealTimeIdtEntry*>(idt_->entry(v))->inUse;
    return n;
  }

  uint64_t ioApicEntry(uint32_t input) { return machine_->ioApic()->entry(input); }
  // Splits the slot into device and function: slot 34 gives device 2 (34 & 31) and function 1 (34
  // >> 5).
  uint16_t configWord(int32_t slot, uint32_t offset) {
    return uint16_t(machine_->pci().readConfig(0, uint32_t(slot) & 31, uint32_t(slot) >> 5, offset, 2));
  }
  // Dereferences the lookup, so the slot must be one of the functions in machineConfig.
  machine::PciFunctionModel& model(int32_t slot) {
    return *machine_->pci().function(0, uint32_t(slot) & 31, uint32_t(slot) >> 5);
  }

  // Needed because the handler runs on another thread than the test. There is no time limit: an
  // interrupt that never arrives shows as a hang and not as a failed expectation.
  template <typename Predicate>
  void waitFor(Predicate predicate) {
    while (!predicate()) std::this_thread::yield();
  }

  // Declared before the components that take it as parent, so it is destroyed after them.
  TestRoot root_;
  Cpu* target_ = nullptr;
  DedicatedIdt* idt_ = nullptr;
  RealTimeDispatcher* dispatcher_ = nullptr;
  std::unique_ptr<IoApics> chips_;
  std::unique_ptr<Iommus> units_;
  std::unique_ptr<Irqs> irqs_;
};

TEST_F(IrqsTest, PrepareCountsTheFunctionsOnEveryInput) {
  EXPECT_EQ(irqs_->lineUsageSize, 24u);
  EXPECT_EQ(irqs_->lineUsers(16), 1u);
  EXPECT_EQ(irqs_->lineUsers(17), 2u);
  EXPECT_EQ(irqs_->lineUsers(19), 1u);
  EXPECT_EQ(irqs_->lineUsers(20), 0u);
  EXPECT_EQ(irqs_->lineUsers(30), 0u) << "a line beyond the inputs is not counted";
}

TEST_F(IrqsTest, PciNodeConfigurationLimitsAndMsiCount) {
  PciNode nicNode(0, kNic);
  PciNode plain(0, kLineDevice);
  uint8_t byte = 0;
  uint16_t word = 0;
  // 255 + 1 reaches exactly 256, the last size that fits; two bytes from the same offset would end
  // at 257.
  EXPECT_TRUE(nicNode.readConfig(&byte, 255, 1));
  EXPECT_FALSE(nicNode.readConfig(&word, 255, 2)) << "past the 256 bytes";
  // In 32 bits 0xFFFFFFFF + 2 is 1, which a bare comparison of the sum with 256 would let pass.
  EXPECT_FALSE(nicNode.readConfig(&byte, 0xFFFFFFFFu, 2)) << "a sum that wraps";
  EXPECT_FALSE(nicNode.readConfig(nullptr, 0, 1));
  EXPECT_EQ(plain.msiCapability, nullptr) << "no capability list";
  EXPECT_EQ(plain.msixCapability, nullptr);
  EXPECT_FALSE(plain.enableMsi(true, 2, 0x40, 1));
  EXPECT_FALSE(plain.enableMsiX(true, 2, 0x40));
  ASSERT_NE(nicNode.msiCapability, nullptr);
  // Three vectors of the four offered: Multiple Message Enable 2.
  ASSERT_TRUE(nicNode.enableMsi(true, 2, 0x40, 3));
  const uint32_t cap = model(kNic).msiCapability();
  // The field in bits 4 to 6 is an exponent, so a count is rounded up to a power of two: 3 becomes
  // 4, which is 1 << 2.
  EXPECT_EQ(configWord(kNic, cap + 2) >> 4 & 7, 2);
  EXPECT_EQ(configWord(kNic, cap + 12), 0x40);
  // The 2 passed to enableMsi selects the processor, and its APIC ID goes into the address from
  // bit 12 up: ID 2 would give 0xFEE02000.
  EXPECT_EQ(machine_->pci().readConfig(0, kNic, 0, cap + 4, 4), 0xFEE00000u | uint32_t(target_->apicId) << 12);
  ASSERT_TRUE(nicNode.enableMsi(false, 2, 0, 0));
  // 0x71 covers the enable bit (0x01) and the three bits of Multiple Message Enable (0x70).
  EXPECT_EQ(configWord(kNic, cap + 2) & 0x71, 0);
}

// Each refusal must leave three things behind: its own message, the general installation message
// under the same code, and no claimed vector or counted Irq.
TEST_F(IrqsTest, LineBasedRefusals) {
  // Windows has the input of line 18 in use.
  ASSERT_TRUE((*chips_->ioApics.at(0))->writeEntry(18, 0x0000A031, 0x01000000));
  // The value 0xA031 just written to input 18 has mask bit 16 clear, and that is what marks the
  // input as used.
  struct Case {
    const char* name;
    int32_t slot;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"shared line", kSharedDevice, 0x103F0000, "Interrupt is shared"},
      {"no input carries the line", kUnroutedDevice, 0x101F0000, "IRQ line not found"},
      {"unmasked entry", kWindowsDevice, 0x10191000, "IO-APIC vector already used"},
  };
  for (const Case& c : cases) {
    ReportedErrors::clear();
    PciNode node(0, c.slot);
    Device device;
    Irqs::Result r = irqs_->createIrq(device.handler(), kIrqLineBased, &node, dispatcher_, 1);
    EXPECT_EQ(r.irq, nullptr) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_TRUE(_reported(c.code, c.message)) << c.name;
    EXPECT_TRUE(_reported(c.code, "Failed to install Irq")) << c.name;
    EXPECT_EQ(claimedVectors(), 0) << c.name << ": every vector is given back";
    EXPECT_EQ(irqs_->irqCount, 0);
  }
  // The two halves written above read back as one value, 0x01000000 in the upper and 0xA031 in the
  // lower 32 bits.
  EXPECT_EQ(ioApicEntry(18), 0x010000000000A031u) << "Windows' entry stays";
  EXPECT_EQ(ioApicEntry(17) & machine::apic::kLvtMasked, machine::apic::kLvtMasked);
}

TEST_F(IrqsTest, LineBasedEntryRoutesTheLineToTheTargetAndIsRestoredOnRemoval) {
  PciNode node(0, kLineDevice);
  Device device;
  // Kept to prove that removal restores the whole 64-bit entry, not just its mask bit.
  const uint64_t before = ioApicEntry(16);
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqLineBased, &node, dispatcher_, 1);
  ASSERT_EQ(r.code, 0);
  ASSERT_NE(r.irq, nullptr);
  auto* line = static_cast<LineBasedInterrupt*>(r.irq);
  EXPECT_STREQ(line->getName(), "LineBasedInterrupt");
  EXPECT_EQ(line->ioApicIndex, 0);
  EXPECT_EQ(line->ioApicInput, 16);
  const uint64_t entry = ioApicEntry(16);
  // The Irq remembers what it wrote, and the chip must hold exactly that.
  EXPECT_EQ(entry, line->writtenEntry);
  EXPECT_EQ(entry & 0xFF, uint64_t(kFirstDeviceVector)) << "the first device vector";
  EXPECT_EQ(entry & (1u << 16), 0u) << "unmasked";
  EXPECT_EQ(entry >> 13 & 1, 1u) << "PCI: active low";
  EXPECT_EQ(entry >> 15 & 1, 1u) << "PCI: level";
  EXPECT_EQ(entry >> 8 & 7, 0u) << "fixed delivery";
  EXPECT_EQ(entry >> 11 & 1, 0u) << "physical destination";
  EXPECT_EQ(entry >> 56, uint64_t(target_->apicId));
  // The vector the chip sends reaches the handler through the gate.
  machine_->cpu(2).raiseInterrupt(uint8_t(entry));
  waitFor([&] { return device.calls.load() == 1; });
  irqs_->removeIrq(device.handler());
  EXPECT_EQ(irqs_->irqCount, 0);
  EXPECT_EQ(ioApicEntry(16), before);
  EXPECT_EQ(claimedVectors(), 0);
}

// Flag 0 gives level and flag 1 gives edge on either bus; other flags fall back to the bus, level
// on PCI and edge on ISA. PCI is active low throughout, while ISA is active low only when
// level-triggered.
TEST_F(IrqsTest, AFilledInInterruptDescriptionDecidesTriggerAndPolarity) {
  struct Case {
    const char* name;
    uint8_t flags;       // the descriptor's flag byte
    int32_t busType;     // its interface type
    uint32_t level;      // entry bit 15
    uint32_t activeLow;  // entry bit 13
  };
  const Case cases[] = {
      {"level-sensitive on PCI", 0, 5, 1, 1},
      {"latched on PCI", 1, 5, 0, 1},
      {"latched on ISA", 1, 1, 0, 0},
      {"level-sensitive on ISA", 0, 1, 1, 1},
      {"other flags on PCI", 2, 5, 1, 1},
      {"other flags on ISA", 2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    PciNode node(0, kLineDevice);
    // The flags sit in the upper half of the word: latched gives 0x00010002.
    node.interruptDescription.descriptorWord = 2u | uint32_t(c.flags) << 16;
    node.interruptDescription.interfaceType = c.busType;
    node.interruptDescription.affinity = 1;
    Device device;
    Irqs::Result r = irqs_->createIrq(device.handler(), kIrqLineBased, &node, dispatcher_, 1);
    ASSERT_EQ(r.code, 0) << c.name;
    const uint64_t entry = ioApicEntry(16);
    EXPECT_EQ(entry >> 15 & 1, c.level) << c.name;
    EXPECT_EQ(entry >> 13 & 1, c.activeLow) << c.name;
    // Restores the entry before the next case; a still unmasked input would be refused as already
    // used.
    irqs_->removeIrq(device.handler());
  }
}

// With multiple-message MSI the function puts the message number into the low bits of the one data
// value it was given. Four messages therefore need four consecutive vectors starting at a multiple
// of four.
TEST_F(IrqsTest, MsiWithFourVectorsTakesFourConsecutiveVectorsAndHandlers) {
  PciNode node(0, kNic);
  Device device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqMsi, &node, dispatcher_, 4);
  ASSERT_EQ(r.code, 0);
  auto* msi = static_cast<Msi*>(r.irq);
  EXPECT_EQ(msi->handlerCount, 4);
  EXPECT_EQ(claimedVectors(), 4);
  const uint32_t cap = model(kNic).msiCapability();
  const uint16_t control = configWord(kNic, cap + 2);
  EXPECT_EQ(control & 1, 1) << "MSI enabled";
  EXPECT_EQ(control >> 4 & 7, 2) << "four messages";
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(model(kNic).signalMsi(i)) << i;
  waitFor([&] { return device.calls.load() == 4; });
  const auto deliveries = machine_->pci().deliveries();
  ASSERT_EQ(deliveries.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(deliveries[i].vector, kFirstDeviceVector + int(i));
    EXPECT_EQ(deliveries[i].apicId, uint32_t(target_->apicId));
  }
  // Each vector has a handler object with its own counter, while all four call the same device
  // routine; hence 1 each here and 4 in the device.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(msi->interruptHandlers[i]->calls, 1u) << "vector " << i;

  irqs_->removeIrq(device.handler());
  EXPECT_EQ(configWord(kNic, cap + 2) & 0x71, 0) << "enable and Multiple Message Enable cleared";
  EXPECT_EQ(claimedVectors(), 0);
  // The return value is ignored on purpose: what matters is that the delivery list does not grow.
  model(kNic).signalMsi(0);
  EXPECT_EQ(machine_->pci().deliveries().size(), 4u) << "no message any more";
}

TEST_F(IrqsTest, MsiAndMsiXTurnEachOtherOff) {
  PciNode node(0, kNic);
  Device device;
  // Asks for one vector although the table has four entries. The same message is written to all of
  // them, so entry 2 below still arrives at the first device vector.
  Irqs::Result x = irqs_->createIrq(device.handler(), kIrqMsiX, &node, dispatcher_, 1);
  ASSERT_EQ(x.code, 0);
  const uint32_t msiCap = model(kNic).msiCapability(), msixCap = model(kNic).msixCapability();
  EXPECT_EQ(configWord(kNic, msixCap + 2) & 0x8000, 0x8000);
  ASSERT_TRUE(model(kNic).signalMsi(2)) << "every table entry carries the message";
  waitFor([&] { return device.calls.load() == 1; });
  EXPECT_EQ(machine_->pci().deliveries().back().vector, kFirstDeviceVector);

  // A second function driver of the same node asks for MSI: MSI-X goes off.
  Device other;
  // The first connection still exists here and keeps its vector; only the function's MSI-X enable
  // bit is cleared.
  Irqs::Result m = irqs_->createIrq(other.handler(), kIrqMsi, &node, dispatcher_, 2);
  ASSERT_EQ(m.code, 0);
  EXPECT_EQ(configWord(kNic, msixCap + 2) & 0x8000, 0);
  // 0x11 is the enable bit plus exponent 1 in bits 4 to 6, which stands for two messages.
  EXPECT_EQ(configWord(kNic, msiCap + 2) & 0x71, 0x11);
  // And MSI-X again turns MSI off.
  irqs_->removeIrq(device.handler());
  Irqs::Result again = irqs_->createIrq(device.handler(), kIrqMsiX, &node, dispatcher_, 1);
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(configWord(kNic, msiCap + 2) & 0x71, 0);
  // MSI is already off at this point, yet the connection must still be removed to give its two
  // vectors back.
  irqs_->removeIrq(other.handler());
  irqs_->removeIrq(device.handler());
  EXPECT_EQ(configWord(kNic, msixCap + 2) & 0x8000, 0) << "removal disables MSI-X";
  EXPECT_EQ(claimedVectors(), 0);
}

// Requests that fail at different stages: at the capability, at the search for vectors, at the
// kind itself and, last, at activation, when vectors have already been taken.
TEST_F(IrqsTest, KindsTheDeviceOrTheTableCannotServe) {
  PciNode plain(0, kLineDevice);
  PciNode nicNode(0, kNic);
  Device device;
  struct Case {
    const char* name;
    PciNode* node;
    int32_t kind, count, code;
    const char* message;  // null: no message of its own
  };
  const Case cases[] = {
      {"no MSI capability", &plain, kIrqMsi, 1, 0x10550000, "MSI not supported"},
      {"no MSI-X capability", &plain, kIrqMsiX, 1, 0x10550000, "MSIX not supported"},
      {"more vectors than the device table has", &nicNode, kIrqMsi, 16, 0x10510000, "No free interrupt vector found"},
      {"no vector asked for", &nicNode, kIrqMsi, 0, 0x10510000, "No free interrupt vector found"},
      {"unknown kind", &nicNode, 7, 1, 0x10460000, nullptr},
  };
  for (const Case& c : cases) {
    ReportedErrors::clear();
    Irqs::Result r = irqs_->createIrq(device.handler(), c.kind, c.node, dispatcher_, c.count);
    EXPECT_EQ(r.irq, nullptr) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    if (c.message != nullptr) {
      EXPECT_TRUE(_reported(c.code, c.message)) << c.name;
      EXPECT_TRUE(_reported(c.code, "Failed to install Irq")) << c.name;
    }
    EXPECT_EQ(claimedVectors(), 0) << c.name;
  }
  // MSI asking more vectors than the function offers: activation fails and
  // everything taken is given back.
  ReportedErrors::clear();
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqMsi, &nicNode, dispatcher_, 8);
  // Two reports are expected, the inner one naming the missing vector and the outer one the failed
  // activation; the caller gets the outer code. Eight vectors pass the search that sixteen fail,
  // but the function offers only four.
  EXPECT_EQ(r.code, 0x103E0000);
  EXPECT_TRUE(_reported(0x103E0000, "Failed to activate MSI"));
  EXPECT_TRUE(_reported(0x103EA000, "MSI vector not available"));
  EXPECT_EQ(claimedVectors(), 0);
  EXPECT_EQ(configWord(kNic, model(kNic).msiCapability() + 2) & 1, 0);
}

class RemappedIrqsTest : public IrqsTest {
 protected:
  bool remapping() override { return true; }
  // Present entries of the remapping table.
  int presentEntries() {
    int n = 0;
    // Looks at indices 0 to 31 only; each index that translates adds 1.
    for (uint32_t i = 0; i < 32; ++i) n += machine_->iommu()->translate(i).has_value();
    return n;
  }
};

TEST_F(RemappedIrqsTest, MsiTakesFourRemappingEntriesAndFreesThem) {
  PciNode node(0, kNic);
  Device device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqMsi, &node, dispatcher_, 4);
  ASSERT_EQ(r.code, 0);
  auto* msi = static_cast<Msi*>(r.irq);
  // -1 means that no remapping entry is held.
  ASSERT_NE(msi->remapIndex, -1);
  EXPECT_EQ(presentEntries(), 4);
  for (int32_t i = 0; i < 4; ++i) {
    // The four entries follow one another from remapIndex, one per vector, because the device can
    // only add its message number to a single handle.
    auto t = machine_->iommu()->translate(uint32_t(msi->remapIndex + i));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->vector, kFirstDeviceVector + i);
    EXPECT_EQ(t->destination, uint32_t(target_->apicId));
  }
  // The device's message names the entry in remappable format.
  const uint32_t cap = model(kNic).msiCapability();
  const uint32_t address = machine_->pci().readConfig(0, kNic, 0, cap + 4, 4);
  EXPECT_EQ(address & 0x18, 0x18u) << "remappable format, sub-handle valid";
  // Bits 5 to 19 of the address carry the low 15 bits of the index: index 2 contributes 0x40,
  // which with the format bits makes 0xFEE00058.
  EXPECT_EQ(address >> 5 & 0x7FFF, uint32_t(msi->remapIndex));
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(model(kNic).signalMsi(i));
  waitFor([&] { return device.calls.load() == 4; });
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(msi->interruptHandlers[i]->calls, 1u);
  irqs_->removeIrq(device.handler());
  EXPECT_EQ(presentEntries(), 0) << "the four entries are free again";
  EXPECT_EQ(configWord(kNic, cap + 2) & 1, 0);
}

TEST_F(RemappedIrqsTest, LineBasedEntryIsWrittenInRemappableFormat) {
  PciNode node(0, kLineDevice);
  Device device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqLineBased, &node, dispatcher_, 1);
  ASSERT_EQ(r.code, 0);
  auto* line = static_cast<LineBasedInterrupt*>(r.irq);
  const uint64_t entry = ioApicEntry(16);
  EXPECT_EQ(entry >> 48 & 1, 1u) << "interrupt format";
  // The index takes the place of the destination, in bits 49 to 63, so the target processor is
  // found only in the remapping entry.
  EXPECT_EQ(uint32_t(entry >> 49), uint32_t(line->remapIndex) & 0x7FFF);
  auto t = machine_->iommu()->translate(uint32_t(line->remapIndex));
  ASSERT_TRUE(t.has_value());
  // The vector stands in both places and must agree, since the end of a level interrupt is matched
  // against the vector in the I/O APIC entry.
  EXPECT_EQ(t->vector, entry & 0xFF);
  EXPECT_TRUE(t->level);
  irqs_->removeIrq(device.handler());
  EXPECT_EQ(presentEntries(), 0);
}

// ---- Windows interrupts -----------------------------------------------------------

// Windows enumerates the machine's PCI functions, so that each has its
// physical device object.
class WindowsIrqsTest : public ::testing::Test {
 protected:
  // The machine comes first, then Windows on top of it. The test thread attaches as processor 0
  // before the per-CPU storage and the memory tree are set up.
  void SetUp() override {
    machine::MachineConfig config = machine::MachineConfig::standard(2, 1);
    config.pciDevices = {function(1, 0, 16), nic()};
    machine_ = std::make_unique<machine::Machine>(config);
    nt::WindowsConfig windows;
    // Repeats each simulated function for Windows with the same address and IDs, so that the
    // device nodes match the hardware.
    for (const machine::PciDeviceSpec& s : config.pciDevices) {
      nt::PciFunction f;
      f.bus = s.bus;
      f.device = s.device;
      f.function = s.function;
      f.vendorId = s.vendorId;
      f.deviceId = s.deviceId;
      windows.pciFunctions.push_back(f);
    }
    windows_ = std::make_unique<nt::Windows>(windows);
    machine::attachCurrentThread(0);
    ASSERT_TRUE(initPerCpuStorage());
    Memory::_poolRoot();
    root_ = _bootMemory();
    // Interrupts connected by Windows are made here without inventory, I/O APICs or IOMMU units,
    // so all three are null.
    irqs_ = std::make_unique<Irqs>(&hardware_, nullptr, nullptr, nullptr);
    ReportedErrors::clear();
  }
  // Undoes SetUp in reverse: Irqs goes while memory still exists, and the thread detaches before
  // Windows and the machine are destroyed.
  void TearDown() override {
    irqs_.reset();
    _teardownMemory(root_);
    _systemStatus = nullptr;
    _exitPerCpuStorage();
    machine::detachCurrentThread();
    windows_.reset();
    machine_.reset();
  }
  // A node's address holds the device number in the upper half and the function in the lower, so
  // device 3, function 0 is 0x30000. Returns null when no PCI node matches.
  DEVICE_OBJECT* pdoOf(uint32_t device) {
    for (nt::DeviceNode* n : windows_->pnp().nodes())
      if (n->enumerator() == u"PCI" && n->address == device << 16) return n->pdo;
    return nullptr;
  }
  machine::PciFunctionModel& model(uint32_t device) { return *machine_->pci().function(0, device, 0); }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  TestRoot hardware_;
  Memory* root_ = nullptr;
  std::unique_ptr<Irqs> irqs_;
};

// Records the context its routine runs in.
struct WindowsDevice {
  // A plain int suffices: signalMsi has run the routine by the time it returns, so the tests read
  // the count without waiting.
  int calls = 0;
  uint8_t level = 0;
  KIRQL irql = 0;
  bool onInterrupt() {
    ++calls;
    // Level and IRQL are sampled inside the routine, as both are back to their earlier values once
    // the signal returns.
    level = _executionLevel();
    irql = KeGetCurrentIrql();
    return true;
  }
  _Delegate<bool()> handler() { return _Delegate<bool()>(this, &WindowsDevice::onInterrupt); }
};

TEST_F(WindowsIrqsTest, MessageCapableDeviceRunsItsRoutineAboveDispatchLevel) {
  PciNode node(0, kNic, pdoOf(kNic));
  // The level from the description becomes the IRQL of the connection, checked below as 9.
  node.interruptDescription.level = 9;
  WindowsDevice device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqWindows, &node, nullptr, 1);
  ASSERT_EQ(r.code, 0);
  auto* irq = static_cast<WindowsInterrupt*>(r.irq);
  EXPECT_STREQ(irq->getName(), "WindowsInterrupt");
  EXPECT_EQ(irq->connectionKind, CONNECT_MESSAGE_BASED);
  EXPECT_EQ(irq->getIrql(), 9);
  // Windows takes MSI-X over MSI.
  const uint32_t cap = model(kNic).msixCapability();
  EXPECT_EQ(model(kNic).readConfig(cap + 2, 2) & machine::pci::kMsiXEnable, machine::pci::kMsiXEnable)
      << "Windows enabled MSI-X";
  EXPECT_EQ(model(kNic).readConfig(model(kNic).msiCapability() + 2, 2) & machine::pci::kMsiEnable, 0u);
  const uint8_t levelBefore = _executionLevel();
  ASSERT_TRUE(model(kNic).signalMsi(0));
  EXPECT_EQ(device.calls, 1);
  EXPECT_EQ(device.level, kLevelAboveDispatch);
  EXPECT_GT(device.irql, DISPATCH_LEVEL);
  EXPECT_EQ(_executionLevel(), levelBefore) << "the previous descriptor is back";
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Device code synchronises with the routine through the spin lock.
  ASSERT_TRUE(irq->lock());
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  irq->unlock();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  irqs_->removeIrq(device.handler());
  EXPECT_EQ(model(kNic).readConfig(cap + 2, 2) & machine::pci::kMsiXEnable, 0u) << "disconnected";
  // The signal after removal must leave the count at 1.
  model(kNic).signalMsi(0);
  EXPECT_EQ(device.calls, 1);
}

TEST_F(WindowsIrqsTest, DeviceWithoutMessagesFallsBackToItsLine) {
  PciNode node(0, kLineDevice, pdoOf(kLineDevice));
  WindowsDevice device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqWindows, &node, nullptr, 1);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(static_cast<WindowsInterrupt*>(r.irq)->connectionKind, CONNECT_LINE_BASED);
  ASSERT_TRUE(model(kLineDevice).signalMsi(0));
  EXPECT_EQ(device.calls, 1);
  EXPECT_EQ(device.level, kLevelAboveDispatch);
  // A line stays asserted until the device lowers it, so it is released before the interrupt is
  // disconnected.
  model(kLineDevice).deassertIntx();
  irqs_->removeIrq(device.handler());
  model(kLineDevice).signalMsi(0);
  EXPECT_EQ(device.calls, 1) << "disconnected";
}

TEST_F(WindowsIrqsTest, ConnectionWindowsRefusesIsReported) {
  PciNode node(0, kNic, nullptr);  // no physical device object
  WindowsDevice device;
  Irqs::Result r = irqs_->createIrq(device.handler(), kIrqWindows, &node, nullptr, 1);
  EXPECT_EQ(r.irq, nullptr);
  // The code merges the status from Windows with the driver's own: 0xC0000010 | 0x103E0000 is
  // 0xD03E0010. The cast is there because the top bit makes the signed code negative.
  EXPECT_EQ(uint32_t(r.code), 0xC0000010u | 0x103E0000u);
  EXPECT_EQ(irqs_->irqCount, 0);
  EXPECT_TRUE(_reported(r.code, "Failed to connect interrupt"));
  EXPECT_TRUE(_reported(r.code, "Failed to install Irq"));
}

}  // namespace
}  // namespace QXC
