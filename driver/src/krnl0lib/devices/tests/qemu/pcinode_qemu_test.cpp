// Capability scans, BAR sizing and MSI/MSI-X programming against QEMU's
// own PCI devices: each QEMU function is shown on the simulated PC's bus,
// so the PCI node reads and writes QEMU's configuration space through the
// same HAL path as the simulated functions, and its MSI-X table accessor
// reaches QEMU's BAR through a forwarded window.
#include "cpl/tests/reported.h"
#include "kernel/pcinode.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "memory_fixture.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"

#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

struct QemuDevice {
  const char* name;       // -device argument
  uint8_t slot;           // device number on bus 0
  uint16_t vendor;
  uint16_t device;
  bool capabilities;      // a capability list at all
  bool msi, msix, pciExpress;
};

// QEMU's e1000e (82574L), its xHCI controller and its PCI 16550 serial port.
const QemuDevice kDevices[] = {
    {"e1000e", 3, 0x8086, 0x10D3, true, true, true, true},
    {"qemu-xhci", 4, 0x1B36, 0x000D, true, false, true, true},  // MSI-X only on a PCIe bus
    {"pci-serial", 5, 0x1B36, 0x0002, false, false, false, false},
};
// Where the test, as the firmware would, places the memory BARs.
constexpr uint64_t kBarWindow = 0xE0000000;
constexpr uint16_t kPortWindow = 0xC000;

class PciNodeQemuTest : public MemoryFixture {
 protected:
  void SetUp() override {
    MemoryFixture::SetUp();
    HwComponent::_realTimeError = 0;
    activateCpus();
    qemu::QtestMachine::Options options;
    options.memoryFd = machine_->memory().fd();
    options.memorySize = machine_->memory().size();
    for (const QemuDevice& d : kDevices) {
      options.arguments.push_back("-device");
      options.arguments.push_back(std::string(d.name) + ",addr=" + std::to_string(d.slot));
    }
    qemu_ = std::make_unique<qemu::QtestMachine>(options);
    ASSERT_TRUE(qemu_->running()) << qemu_->error();
    uint64_t memory = kBarWindow;
    uint16_t ports = kPortWindow;
    for (const QemuDevice& d : kDevices) {
      auto function = std::make_unique<qemu::QemuPciFunction>(*qemu_, 0, d.slot, 0);
      ASSERT_TRUE(function->attach(machine_->pci())) << d.name;
      place(*function, &memory, &ports);
      functions_.push_back(std::move(function));
    }
  }
  void TearDown() override {
    functions_.clear();
    qemu_.reset();
    MemoryFixture::TearDown();
  }

  static machine::PciConfigRead reader(qemu::QemuPciFunction& f) {
    return [&f](uint32_t offset, unsigned width) { return f.readConfig(offset, width); };
  }
  static machine::PciConfigWrite writer(qemu::QemuPciFunction& f) {
    return [&f](uint32_t offset, unsigned width, uint32_t value) { f.writeConfig(offset, width, value); };
  }

  // Sizes the BARs, places each on its natural alignment, forwards the
  // memory ranges of the simulated PC to QEMU and turns decoding on.
  void place(qemu::QemuPciFunction& f, uint64_t* memory, uint16_t* ports) {
    for (const machine::PciBarRange& bar : machine::sizePciBars(reader(f), writer(f))) {
      const uint32_t at = machine::pci::kBar0 + 4 * bar.index;
      if (bar.io) {
        *ports = uint16_t((*ports + bar.size - 1) & ~(bar.size - 1));
        f.writeConfig(at, 4, *ports);
        *ports = uint16_t(*ports + bar.size);
        continue;
      }
      *memory = (*memory + bar.size - 1) & ~(bar.size - 1);
      f.writeConfig(at, 4, uint32_t(*memory));
      if (bar.is64) f.writeConfig(at + 4, 4, uint32_t(*memory >> 32));
      ASSERT_TRUE(qemu_->forward(*memory, bar.size));
      *memory += bar.size;
    }
    f.writeConfig(machine::pci::kCommand, 2,
                  machine::pci::kCommandIo | machine::pci::kCommandMemory | machine::pci::kCommandBusMaster);
  }

  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::vector<std::unique_ptr<qemu::QemuPciFunction>> functions_;
};

TEST_F(PciNodeQemuTest, CapabilityScanFindsWhatQemuLists) {
  for (const QemuDevice& d : kDevices) {
    SCOPED_TRACE(d.name);
    PciNode node(0, d.slot);
    ASSERT_EQ(node.configurationValid, 1);
    EXPECT_EQ(*reinterpret_cast<uint16_t*>(node.configuration), d.vendor);
    EXPECT_EQ(*reinterpret_cast<uint16_t*>(node.configuration + 2), d.device);
    EXPECT_EQ((node.configuration[6] & 0x10) != 0, d.capabilities);
    EXPECT_EQ(node.msiCapability != nullptr, d.msi);
    EXPECT_EQ(node.msixCapability != nullptr, d.msix);
    EXPECT_EQ(node.pciExpressCapability != 0, d.pciExpress);
    // Every position found holds its capability in QEMU's own space.
    if (node.msiCapability != nullptr) {
      EXPECT_EQ(functions_[size_t(&d - kDevices)]->readConfig(uint32_t(node.msiCapability - node.configuration) - 2, 1), 0x05u);
    }
    if (node.msixCapability != nullptr) {
      EXPECT_EQ(functions_[size_t(&d - kDevices)]->readConfig(uint32_t(node.msixCapability - node.configuration) - 2, 1), 0x11u);
    }
    if (node.pciExpressCapability != 0) {
      EXPECT_EQ(functions_[size_t(&d - kDevices)]->readConfig(uint32_t(node.pciExpressCapability), 1), 0x10u);
    }
    if (node.powerManagementCapability != 0) {
      EXPECT_EQ(functions_[size_t(&d - kDevices)]->readConfig(uint32_t(node.powerManagementCapability), 1), 0x01u);
    }
    EXPECT_FALSE(_reported(int32_t(0x10080000), "Error during capability scan.")) << "a clean chain";
  }
}

// Our PCI function model and QEMU's device answer sizing alike: a model
// built with the sizes QEMU reports sizes to the same ranges.
TEST_F(PciNodeQemuTest, BarSizingMatchesTheMachineModel) {
  for (size_t i = 0; i < std::size(kDevices); ++i) {
    SCOPED_TRACE(kDevices[i].name);
    const std::vector<machine::PciBarRange> qemuBars = machine::sizePciBars(reader(*functions_[i]), writer(*functions_[i]));
    ASSERT_FALSE(qemuBars.empty());
    machine::PciDeviceSpec spec;
    spec.device = 20;
    for (const machine::PciBarRange& bar : qemuBars) {
      EXPECT_NE(bar.address, 0u) << "placed";
      EXPECT_EQ(bar.size & (bar.size - 1), 0u) << "a power of two";
      spec.bars[bar.index] = {bar.size, 0xD0000000 + bar.index * 0x100000, bar.io, bar.is64, bar.prefetchable};
      if (bar.io) spec.bars[bar.index].address = 0xB000 + bar.index * 0x100;
    }
    // A model beside the machine's bus: it is reached only directly here.
    auto model = std::make_unique<machine::PciFunctionModel>(machine_->pci(), machine_->ports(), spec);
    machine::PciFunctionModel* f = model.get();
    const auto ours = machine::sizePciBars([f](uint32_t o, unsigned w) { return f->readConfig(o, w); },
                                           [f](uint32_t o, unsigned w, uint32_t v) { f->writeConfig(o, w, v); });
    ASSERT_EQ(ours.size(), qemuBars.size());
    for (size_t b = 0; b < ours.size(); ++b) {
      EXPECT_EQ(ours[b].index, qemuBars[b].index);
      EXPECT_EQ(ours[b].size, qemuBars[b].size);
      EXPECT_EQ(ours[b].io, qemuBars[b].io);
      EXPECT_EQ(ours[b].is64, qemuBars[b].is64);
    }
  }
}

TEST_F(PciNodeQemuTest, MsiAndMsiXProgrammingReachQemusDevice) {
  PciNode e1000e(0, kDevices[0].slot);
  qemu::QemuPciFunction& f = *functions_[0];
  ASSERT_NE(e1000e.msiCapability, nullptr);
  const uint32_t msi = uint32_t(e1000e.msiCapability - e1000e.configuration) - 2;
  ASSERT_TRUE(e1000e.enableMsi(true, 2, 0x41, 1));
  EXPECT_EQ(f.readConfig(msi + 2, 2) & 1, 1u);
  EXPECT_EQ(f.readConfig(msi + 4, 4) & 0xFFF00000u, 0xFEE00000u);
  const bool is64 = (f.readConfig(msi + 2, 2) & 0x80) != 0;
  EXPECT_EQ(f.readConfig(msi + (is64 ? 12 : 8), 2), 0x41u);
  ASSERT_TRUE(e1000e.enableMsi(false, 2, 0, 0));
  EXPECT_EQ(f.readConfig(msi + 2, 2) & 1, 0u);

  for (size_t i : {size_t(0), size_t(1)}) {
    SCOPED_TRACE(kDevices[i].name);
    PciNode node(0, kDevices[i].slot);
    ASSERT_NE(node.msixCapability, nullptr);
    const uint32_t cap = uint32_t(node.msixCapability - node.configuration) - 2;
    const uint32_t table = functions_[i]->readConfig(cap + 4, 4);
    const uint32_t entries = (functions_[i]->readConfig(cap + 2, 2) & 0x7FF) + 1;
    const uint32_t bir = table & 7;
    const uint64_t base = uint64_t(functions_[i]->readConfig(0x10 + 4 * bir, 4) & ~0xFu);
    ASSERT_TRUE(node.enableMsiX(true, 2, 0x52)) << "table in BAR " << bir;
    EXPECT_NE(functions_[i]->readConfig(cap + 2, 2) & 0x8000, 0u);
    for (uint32_t e = 0; e < entries; ++e) {
      const uint64_t entry = base + (table & ~7u) + 16 * e;
      EXPECT_EQ(qemu_->read(entry, 4) & 0xFFF00000u, 0xFEE00000u) << e;
      EXPECT_EQ(qemu_->read(entry + 8, 4), 0x52u) << e;
      EXPECT_EQ(qemu_->read(entry + 12, 4) & 1, 0u) << "unmasked " << e;
    }
    ASSERT_TRUE(node.enableMsiX(false, 2, 0));
    EXPECT_EQ(functions_[i]->readConfig(cap + 2, 2) & 0x8000, 0u);
  }
}

}  // namespace
}  // namespace QXC
