// PCI nodes over QEMU's own PCI devices (e1000e, qemu-xhci, pci-serial)
// driven over qtest. Each QEMU function stands on the simulated PC's bus
// with its BARs placed as firmware would place them; the simulated Windows
// enumerates it, its bus driver sizes the BARs and answers configuration
// requests from QEMU's configuration space, and the driver starts a PCI node
// on it: capability scan, BAR accessors and MSI/MSI-X programming all run
// the same code as for any other function.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "cpl/tests/reported.h"
#include "kernel/pcinode.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "machine/pci.h"
#include "machine/pci_sizing.h"
#include "nt/io.h"
#include "nt/registry.h"
#include "nt/system.h"
#include "qemu/qemu_pci.h"
#include "qemu/qtest.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

// A dword of a node's configuration copy (the copy lies unaligned in the node).
uint32_t configWord(const QXC::PciNode* node, uint32_t at) {
  uint32_t value;
  std::memcpy(&value, node->configuration + at, 4);
  return value;
}

using namespace QXC;

struct QemuDevice {
  const char* name;  // -device argument
  uint8_t slot;      // device number on bus 0
  uint16_t vendor;
  uint16_t device;
  bool capabilities;  // a capability list at all
  bool msi, msix, pciExpress;
};

// QEMU's e1000e (82574L), its xHCI controller and its PCI 16550 serial port.
const QemuDevice kDevices[] = {
    {"e1000e", 3, 0x8086, 0x10D3, true, true, true, true},
    {"qemu-xhci", 4, 0x1B36, 0x000D, true, false, true, true},  // MSI-X only on a PCIe bus
    {"pci-serial", 5, 0x1B36, 0x0002, false, false, false, false},
};
// Where the test, as the firmware would, places the BARs.
constexpr uint64_t kBarWindow = 0xE0000000;
constexpr uint16_t kPortWindow = 0xC000;
constexpr uint8_t kFirstLine = 20;  // interrupt line of the first device; one per slot after it

std::string deviceName(const QemuDevice& d) {
  char name[32];
  std::snprintf(name, sizeof name, "PCI\\VEN_%04X&DEV_%04X", d.vendor, d.device);
  return name;
}

class PciNodeQemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<machine::Machine>(machine::MachineConfig::standard(3, 0));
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
    nt::WindowsConfig windows;
    for (const QemuDevice& d : kDevices) {
      auto function = std::make_unique<qemu::QemuPciFunction>(*qemu_, 0, d.slot, 0);
      ASSERT_TRUE(function->attach(machine_->pci())) << d.name;
      place(*function, &memory, &ports);
      function->writeConfig(machine::pci::kInterruptLine, 1, lineOf(d));
      // Windows lists the function with the ids its configuration space shows.
      nt::PciFunction f;
      f.device = d.slot;
      f.vendorId = uint16_t(function->readConfig(machine::pci::kVendorId, 2));
      f.deviceId = uint16_t(function->readConfig(machine::pci::kDeviceId, 2));
      f.subsystem = function->readConfig(machine::pci::kSubsystemVendorId, 4);
      f.revision = uint8_t(function->readConfig(machine::pci::kRevision, 1));
      f.classCode = function->readConfig(machine::pci::kRevision, 4) >> 8;
      f.service = u"OrvaneDrv";
      windows.pciFunctions.push_back(f);
      functions_.push_back(std::move(function));
    }
    windows_ = std::make_unique<nt::Windows>(windows);
    // The clocks a virtual-time machine can measure.
    constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
    windows_->registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_->registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_->io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_->io().bindHardwareId(u"OrvaneDrv\\VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    windows_->io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    windows_->io().bindHardwareId(u"VELORA_INTERRUPT_DEVICE", u"OrvaneDrv");
    app_ = win32::Process::create("app.exe", true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    // The hardware tree gives the message addresses of the processors.
    Ticker running(machine_->clock(), Ticker::kSteps);
    ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
    void* tables = nullptr;
    ASSERT_EQ(::QX_activateDriver(&tables, 0), 0);
    ReportedErrors::clear();
  }
  void TearDown() override {
    if (app_) {
      Ticker running(machine_->clock(), Ticker::kSteps);
      {
        win32::ProcessThread in(*app_);
        QX_closeDriver();
      }
      app_.reset();
      windows_->io().unloadAll();
    }
    _systemStatus = nullptr;
    attachment_.reset();
    windows_.reset();
    for (machine::PortBus::Token token : portTokens_) machine_->ports().release(token);
    functions_.clear();
    qemu_.reset();
    machine_.reset();
  }

  static uint8_t lineOf(const QemuDevice& d) { return uint8_t(kFirstLine + (d.slot - kDevices[0].slot)); }

  static machine::PciConfigRead reader(qemu::QemuPciFunction& f) {
    return [&f](uint32_t offset, unsigned width) { return f.readConfig(offset, width); };
  }
  static machine::PciConfigWrite writer(qemu::QemuPciFunction& f) {
    return [&f](uint32_t offset, unsigned width, uint32_t value) { f.writeConfig(offset, width, value); };
  }

  // Sizes the BARs, places each on its natural alignment, forwards the
  // memory and port ranges of the simulated PC to QEMU and turns decoding on.
  void place(qemu::QemuPciFunction& f, uint64_t* memory, uint16_t* ports) {
    for (const machine::PciBarRange& bar : machine::sizePciBars(reader(f), writer(f))) {
      const uint32_t at = machine::pci::kBar0 + 4 * bar.index;
      if (bar.io) {
        const uint16_t base = uint16_t((*ports + bar.size - 1) & ~(bar.size - 1));
        f.writeConfig(at, 4, base);
        const machine::PortBus::Token token = machine_->ports().claim(
            base, uint16_t(bar.size), [this](uint16_t port, unsigned width) { return qemu_->in(port, width); },
            [this](uint16_t port, unsigned width, uint32_t value) { qemu_->out(port, width, value); });
        ASSERT_NE(token, 0u);
        portTokens_.push_back(token);
        *ports = uint16_t(base + bar.size);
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

  // The node the driver started on the function.
  PciNode* node(const QemuDevice& d) {
    DeviceNode* found = nullptr;
    if (_deviceNodeSvc()->findByName(&found, kMaskPnp, deviceName(d).c_str(), "", "") != 0) return nullptr;
    found->releaseReference();  // lives until its device is removed
    return (found->getType() & kNodePci) != 0 ? static_cast<PciNode*>(found) : nullptr;
  }
  qemu::QemuPciFunction& function(const QemuDevice& d) { return *functions_[size_t(&d - kDevices)]; }

  // Capability id -> the offset of its last record, from QEMU's own space.
  static std::map<uint8_t, uint32_t> capabilities(qemu::QemuPciFunction& f) {
    std::map<uint8_t, uint32_t> found;
    if ((f.readConfig(machine::pci::kStatus, 2) & machine::pci::kStatusCapabilities) == 0) return found;
    uint32_t at = f.readConfig(machine::pci::kCapabilityPointer, 1);
    for (int n = 0; at != 0 && n < 48; ++n) {
      found[uint8_t(f.readConfig(at, 1))] = at;
      at = f.readConfig(at + 1, 1);
    }
    return found;
  }

  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<qemu::QtestMachine> qemu_;
  std::vector<std::unique_ptr<qemu::QemuPciFunction>> functions_;
  std::vector<machine::PortBus::Token> portTokens_;
  std::unique_ptr<nt::Windows> windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
};

TEST_F(PciNodeQemuTest, StartedNodeFindsTheCapabilitiesQemuLists) {
  for (const QemuDevice& d : kDevices) {
    SCOPED_TRACE(d.name);
    PciNode* n = node(d);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->vendorId, d.vendor);
    EXPECT_EQ(n->deviceId, d.device);
    EXPECT_EQ(n->subsystemId, function(d).readConfig(machine::pci::kSubsystemVendorId, 4));
    EXPECT_EQ(n->slot, int32_t(d.slot));
    ASSERT_EQ(n->configurationValid, 1);
    for (uint32_t at : {0x00u, 0x08u, 0x2Cu, 0x34u})
      EXPECT_EQ(configWord(n, at), function(d).readConfig(at, 4)) << at;
    EXPECT_EQ((n->configuration[machine::pci::kStatus] & machine::pci::kStatusCapabilities) != 0, d.capabilities);
    std::map<uint8_t, uint32_t> listed = capabilities(function(d));
    auto offsetOf = [&](uint8_t id) { return listed.count(id) != 0 ? listed[id] : 0u; };
    EXPECT_EQ(n->msiCapability != nullptr, d.msi);
    EXPECT_EQ(n->msixCapability != nullptr, d.msix);
    EXPECT_EQ(n->pciExpressCapability != 0, d.pciExpress);
    EXPECT_EQ(uint32_t(n->powerManagementCapability), offsetOf(machine::pci::kCapPowerManagement));
    EXPECT_EQ(uint32_t(n->pciExpressCapability), offsetOf(machine::pci::kCapPciExpress));
    EXPECT_EQ(n->msiCapability != nullptr ? uint32_t(n->msiCapability - n->configuration) - 2 : 0u,
              offsetOf(machine::pci::kCapMsi));
    EXPECT_EQ(n->msixCapability != nullptr ? uint32_t(n->msixCapability - n->configuration) - 2 : 0u,
              offsetOf(machine::pci::kCapMsiX));
    EXPECT_EQ(n->rawInterruptLine, int32_t(lineOf(d)));
  }
  EXPECT_FALSE(_reported(int32_t(0x10080000), "Error during capability scan.")) << "clean chains";
}

// The bus driver sizes QEMU's BARs; each becomes an accessor of its size in
// descriptor order, and the accessor reaches QEMU's registers.
TEST_F(PciNodeQemuTest, BarsBecomeAccessorsOfTheSizesQemuAnswers) {
  for (const QemuDevice& d : kDevices) {
    SCOPED_TRACE(d.name);
    PciNode* n = node(d);
    ASSERT_NE(n, nullptr);
    const std::vector<machine::PciBarRange> sized = machine::sizePciBars(reader(function(d)), writer(function(d)));
    ASSERT_FALSE(sized.empty());
    ASSERT_LE(sized.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      if (i >= sized.size()) {
        EXPECT_EQ(n->bars[i], nullptr);
        continue;
      }
      const machine::PciBarRange& bar = sized[i];
      HwAccess* access = n->bars[i];
      ASSERT_NE(access, nullptr);
      EXPECT_EQ(access->isIoPort(), bar.io);
      EXPECT_EQ(access->length, bar.size);
      EXPECT_EQ(access->stride, n->record != nullptr ? n->record->strideOf(uint32_t(i)) : 1);
      if (bar.io) {
        EXPECT_EQ(access->base, bar.address);
        EXPECT_EQ(n->barMappings[i].address, 0u);
      } else {
        EXPECT_EQ(n->barMappings[i].length, bar.size);
        EXPECT_EQ(n->barMappings[i].address, access->base);
      }
    }
  }
  // Through the accessors: e1000e's status register (memory BAR 0) and the
  // serial port's line status register (port BAR 0) as QEMU answers them.
  PciNode* e1000e = node(kDevices[0]);
  ASSERT_NE(e1000e, nullptr);
  const uint64_t bar0 = function(kDevices[0]).readConfig(machine::pci::kBar0, 4) & ~0xFu;
  EXPECT_EQ(e1000e->bars[0]->read32(0x8), uint32_t(qemu_->read(bar0 + 0x8, 4)));
  PciNode* serial = node(kDevices[2]);
  ASSERT_NE(serial, nullptr);
  const uint16_t port = uint16_t(function(kDevices[2]).readConfig(machine::pci::kBar0, 4) & ~0x3u);
  EXPECT_EQ(serial->bars[0]->read8(5), uint8_t(qemu_->in(uint16_t(port + 5), 1)));
  EXPECT_NE(serial->bars[0]->read8(5) & 0x60, 0) << "an idle 16550's transmitter is empty";
}

// Our PCI function model and QEMU's device answer sizing alike: a model
// built with the sizes QEMU reports sizes to the same ranges.
TEST_F(PciNodeQemuTest, BarSizingMatchesTheMachineModel) {
  for (const QemuDevice& d : kDevices) {
    SCOPED_TRACE(d.name);
    const std::vector<machine::PciBarRange> qemuBars = machine::sizePciBars(reader(function(d)), writer(function(d)));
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
  const QemuDevice& nic = kDevices[0];
  PciNode* e1000e = node(nic);
  ASSERT_NE(e1000e, nullptr);
  ASSERT_NE(e1000e->msiCapability, nullptr);
  qemu::QemuPciFunction& f = function(nic);
  const uint32_t msi = uint32_t(e1000e->msiCapability - e1000e->configuration) - 2;
  const uint32_t offered = 1u << ((f.readConfig(msi + 2, 2) >> 1) & 7);
  EXPECT_FALSE(e1000e->enableMsi(true, 2, 0x41, int(offered) + 1)) << "more vectors than QEMU offers";
  EXPECT_TRUE(_reported(int32_t(0x103EA000), "MSI vector not available"));
  EXPECT_EQ(f.readConfig(msi + 2, 2) & 1, 0u);
  ASSERT_TRUE(e1000e->enableMsi(true, 2, 0x41, 1));
  EXPECT_EQ(f.readConfig(msi + 2, 2) & 1, 1u);
  EXPECT_EQ(f.readConfig(msi + 4, 4) & 0xFFF00000u, 0xFEE00000u);
  const bool is64 = (f.readConfig(msi + 2, 2) & 0x80) != 0;
  EXPECT_EQ(f.readConfig(msi + (is64 ? 12 : 8), 2), 0x41u);
  ASSERT_TRUE(e1000e->enableMsi(false, 2, 0, 0));
  EXPECT_EQ(f.readConfig(msi + 2, 2) & 0x71, 0u) << "enable and multiple message enable cleared";

  for (const QemuDevice* d : {&kDevices[0], &kDevices[1]}) {
    SCOPED_TRACE(d->name);
    PciNode* n = node(*d);
    ASSERT_NE(n, nullptr);
    ASSERT_NE(n->msixCapability, nullptr);
    qemu::QemuPciFunction& q = function(*d);
    const uint32_t cap = uint32_t(n->msixCapability - n->configuration) - 2;
    const uint32_t table = q.readConfig(cap + 4, 4);
    const uint32_t entries = (q.readConfig(cap + 2, 2) & 0x7FF) + 1;
    const uint32_t bir = table & 7;
    const uint64_t base = uint64_t(q.readConfig(machine::pci::kBar0 + 4 * bir, 4) & ~0xFu);
    ASSERT_TRUE(n->enableMsiX(true, 2, 0x52)) << "table in BAR " << bir;
    EXPECT_NE(q.readConfig(cap + 2, 2) & 0x8000, 0u);
    for (uint32_t e = 0; e < entries; ++e) {
      const uint64_t entry = base + (table & ~7u) + 16 * e;
      EXPECT_EQ(qemu_->read(entry, 4) & 0xFFF00000u, 0xFEE00000u) << e;
      EXPECT_EQ(qemu_->read(entry + 8, 4), 0x52u) << e;
      EXPECT_EQ(qemu_->read(entry + 12, 4) & 1, 0u) << "unmasked " << e;
    }
    ASSERT_TRUE(n->enableMsiX(false, 2, 0));
    EXPECT_EQ(q.readConfig(cap + 2, 2) & 0x8000, 0u);
  }
  PciNode* serial = node(kDevices[2]);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(serial->enableMsi(true, 2, 0x43, 1)) << "no capability list";
  EXPECT_FALSE(serial->enableMsiX(true, 2, 0x43));
}

}  // namespace
}  // namespace orvane_test
