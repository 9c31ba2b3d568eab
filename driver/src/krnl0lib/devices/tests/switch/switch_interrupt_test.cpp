// A PCI function that Windows runs with its own driver, from start to end:
// switched to the driver, claimed, its interrupt connected as a real-time
// interrupt on the dedicated processor (MSI on one function, MSI-X on the
// other, as each function's capabilities make the automatic choice) or,
// forced, as a Windows interrupt on a Windows processor, data
// moved both ways through a DMA buffer of the function, the interrupt
// disconnected, the claim released and the function back with its Windows
// driver; the Windows side is checked after each step.
#include "switch_fixture.h"

#include "clocks/clock_fixture.h"
#include "core_ticker.h"
#include "cpl/executioncontext.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/registry.h"

#include <cstring>

namespace orvane_test {
namespace {

using namespace QXC;

constexpr uint8_t kI210 = 3;   // 8086:1533 with an MSI capability only
constexpr uint8_t k82574 = 4;  // 8086:10D3 with an MSI-X capability only (table in BAR 3)
constexpr int32_t kDedicatedCpu = 2;
constexpr int32_t kRingBytes = 4096;
constexpr uint32_t kReplyAt = 2048;  // where the interrupt routine answers in the ring
constexpr uint32_t kDataBytes = 64;

// What the function's interrupt routine saw, on whatever processor it ran.
struct Routine {
  std::atomic<int> calls{0};
  std::atomic<int> cpu{-1};
  std::atomic<int> level{-1};
  uint8_t* ring = nullptr;  // the kernel view of the DMA buffer
  uint8_t seen[kDataBytes] = {};

  bool onInterrupt() {
    cpu = machine::currentCpuIndex();
    level = _executionLevel();
    // The device put its data into the buffer before it signalled; the
    // answer goes beside it for the device to fetch.
    std::memcpy(seen, ring, kDataBytes);
    for (uint32_t i = 0; i < kDataBytes; ++i) ring[kReplyAt + i] = uint8_t(~seen[i]);
    ++calls;
    return true;
  }
  _Delegate<bool()> handler() { return _Delegate<bool()>(this, &Routine::onInterrupt); }
};

class SwitchInterruptTest : public SwitchFixture<SwitchInterruptTest> {
 public:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    machine::PciDeviceSpec i210;
    i210.device = kI210;
    i210.vendorId = 0x8086;
    i210.deviceId = 0x1533;
    i210.subsystemVendorId = 0x8086;
    i210.revision = 3;
    i210.classCode = 0x020000;
    i210.interruptLine = 19;
    i210.bars[0] = {0x20000, 0xF0000000};
    i210.msiVectors = 4;
    i210.pciExpress = true;
    machine::PciDeviceSpec e1000;
    e1000.device = k82574;
    e1000.vendorId = 0x8086;
    e1000.deviceId = 0x10D3;
    e1000.classCode = 0x020000;
    e1000.interruptLine = 17;
    e1000.bars[0] = {0x20000, 0xF0200000};
    e1000.bars[3] = {0x4000, 0xF0300000};
    e1000.msixEntries = 5;
    e1000.msixBar = 3;
    e1000.msixPbaOffset = 0x2000;
    c.pciDevices = {i210, e1000};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    for (const machine::PciDeviceSpec& s : machineConfig().pciDevices) w.pciFunctions.push_back(nt::WindowsNicDriver::functionFor(s));
    return w;
  }

 protected:
  void SetUp() override {
    // The clocks a virtual-time machine can measure.
    constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    SwitchFixture::SetUp();
    if (HasFatalFailure()) return;
    win32::ProcessThread in(*app_);
    {
      Ticker running(machine_.clock(), Ticker::kSteps);
      void* tables = nullptr;
      ASSERT_EQ(::QX_activateDriver(&tables, 0), 0);
    }
    // The dedicated processor comes up when a caller first targets it.
    {
      CoreTicker booting(machine_, machine_.cpu(kDedicatedCpu));
      ASSERT_EQ(::QX_setTargetProcessor(kDedicatedCpu, 0), 0);
    }
    ASSERT_EQ(Hardware::realTimeError(), 0);
    dispatcher_ = _getTargetDispatcher(kDedicatedCpu);
    ASSERT_NE(dispatcher_, nullptr);
    ASSERT_TRUE(eventually([this] { return dispatcher_->idling != 0; })) << "the processor runs its dispatcher";
    nic_.take();
    ReportedErrors::clear();
  }
  void TearDown() override {
    {
      Ticker running(machine_.clock(), Ticker::kSteps);
      SwitchFixture::TearDown();
    }
  }

  RealTimeDispatcher* dispatcher_ = nullptr;
};

TEST_F(SwitchInterruptTest, SwitchedFunctionTakesItsInterruptAndDmaAndGoesBack) {
  struct Case {
    const char* what;
    uint8_t slot;
    const char* name;
    const char16_t* instance;
    bool msix;
    int32_t flags;  // of activateInterrupt
  } cases[] = {
      {"MSI", kI210, "PCI\\VEN_8086&DEV_1533", u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&18",
       false, kInterruptRealTime},
      {"MSI-X", k82574, "PCI\\VEN_8086&DEV_10D3", u"PCI\\VEN_8086&DEV_10D3&SUBSYS_00000000&REV_00\\3&11583659&0&20",
       true, kInterruptRealTime},
      // Forced to Windows: the routine runs on a Windows processor.
      {"forced Windows interrupt", kI210, "PCI\\VEN_8086&DEV_1533",
       u"PCI\\VEN_8086&DEV_1533&SUBSYS_00008086&REV_03\\3&11583659&0&18", false,
       kInterruptRealTime | kInterruptForceWindows},
  };
  startController();
  const uint32_t apicId = machine_.cpu(kDedicatedCpu).apicId();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine::PciFunctionModel& model = *machine_.pci().function(0, c.slot, 0);
    nic_.take();  // what the other function's way left
    const nt::MemoryUsage before = windows_.memory().usage();

    // 1. The switch: the Windows driver is asked to let go and removed, the
    // function restarted under the driver's switched identity.
    DeviceNode* found = nullptr;
    ASSERT_EQ(switchDynamically(c.name, &found), 0);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->getType() & kNodePci, 0u);
    auto* node = static_cast<PciNode*>(found);
    EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
    EXPECT_EQ(nic_.take(c.slot), (std::vector<UCHAR>{R, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(windows_.pnp().findByInstancePath(c.instance), nullptr);
    EXPECT_EQ(windows_.pnp().findByInstancePath(std::u16string(u"Velora-OrvaneDrv-") + c.instance), function(c.slot));
    EXPECT_EQ(function(c.slot)->state, nt::DeviceNode::State::Started);
    EXPECT_EQ(stack(c.slot), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\OrvaneDrv", u"\\Driver\\OrvaneDrv"}));
    EXPECT_EQ(node->msiCapability != nullptr, !c.msix);
    EXPECT_EQ(node->msixCapability != nullptr, c.msix);

    // 2. The driver of the function claims it and allocates its ring.
    win32::ProcessThread in(*app_);
    ASSERT_FALSE(node->claim(true, 0)) << "claimed";
    Routine routine;
    {
      _DmaBuffer<4096> ring;
      ASSERT_EQ(ring.allocate(node, kRingBytes), 0);
      routine.ring = static_cast<uint8_t*>(ring.address);
      uint8_t* deviceView = static_cast<uint8_t*>(machine_.memory().toKernel(ring.physicalAddress));
      ASSERT_NE(deviceView, nullptr) << "the bus address lies in physical memory";

      // 3. The interrupt as a real-time interrupt: the function's message
      // now names the dedicated processor.
      ASSERT_EQ(node->activateInterrupt(routine.handler(), c.flags, true, 1), 0);
      if (c.msix) {
        const uint32_t cap = model.msixCapability();
        EXPECT_NE(model.readConfig(cap + 2, 2) & machine::pci::kMsiXEnable, 0u);
      } else {
        const uint32_t cap = model.msiCapability();
        EXPECT_NE(model.readConfig(cap + 2, 2) & machine::pci::kMsiEnable, 0u);
      }
      EXPECT_EQ(nic_.take(c.slot), std::vector<UCHAR>{}) << "nothing of this reaches Windows";

      // 4. The device writes its data by DMA and signals.
      for (uint32_t i = 0; i < kDataBytes; ++i) deviceView[i] = uint8_t(0x30 + i + c.slot);
      const size_t before = machine_.pci().deliveries().size();
      ASSERT_TRUE(model.signalMsi(0));
      ASSERT_TRUE(eventually([&] { return routine.calls.load() == 1; })) << "the routine ran";
      const std::vector<machine::PciBus::Delivery> deliveries = machine_.pci().deliveries();
      ASSERT_EQ(deliveries.size(), before + 1);
      if ((c.flags & kInterruptForceWindows) == 0) {
        EXPECT_EQ(deliveries.back().apicId, apicId) << "the message went to the dedicated processor";
        EXPECT_EQ(routine.cpu.load(), kDedicatedCpu);
        EXPECT_EQ(routine.level.load(), int(kLevelDispatcher)) << "at real-time interrupt level";
      } else {
        ASSERT_GE(routine.cpu.load(), 0);
        EXPECT_NE(routine.cpu.load(), kDedicatedCpu);
        EXPECT_EQ(deliveries.back().apicId, machine_.cpu(size_t(routine.cpu.load())).apicId())
            << "Windows' message names the processor that ran the routine";
        EXPECT_EQ(routine.level.load(), int(kLevelAboveDispatch)) << "at Windows' device level";
      }
      for (uint32_t i = 0; i < kDataBytes; ++i) {
        ASSERT_EQ(routine.seen[i], uint8_t(0x30 + i + c.slot)) << "the device's byte " << i;
        ASSERT_EQ(deviceView[kReplyAt + i], uint8_t(~(0x30 + i + c.slot))) << "the routine's answer " << i;
      }

      // 5. Disconnected: the function's message interrupt is off and a
      // further signal reaches nobody.
      node->deactivateInterrupt(routine.handler());
      if (c.msix) {
        EXPECT_EQ(model.readConfig(model.msixCapability() + 2, 2) & machine::pci::kMsiXEnable, 0u);
      } else {
        EXPECT_EQ(model.readConfig(model.msiCapability() + 2, 2) & machine::pci::kMsiEnable, 0u);
      }
      model.signalMsi(0);
      model.deassertIntx();
      EXPECT_EQ(routine.calls.load(), 1);
    }

    // The freed buffer stays with the node's DMA adapter until the node goes.
    EXPECT_GT(windows_.memory().usage().contiguousBlocks, before.contiguousBlocks);
    EXPECT_EQ(windows_.memory().usage().dmaAdapters, before.dmaAdapters + 1);

    // 6. The last claim released: the function goes back to Windows, whose
    // driver starts it again under its own identity.
    EXPECT_EQ(nic_.take(c.slot), std::vector<UCHAR>{});
    EXPECT_TRUE(node->claim(false, 0));
    node->releaseReference();  // the switch's hold; Windows has removed the node
    EXPECT_EQ(operations(), (std::vector<uint32_t>{kControllerDisable, kControllerEnable}));
    nt::DeviceNode* windowsNode = windows_.pnp().findByInstancePath(c.instance);
    ASSERT_EQ(windowsNode, function(c.slot));
    EXPECT_EQ(windowsNode->state, nt::DeviceNode::State::Started);
    EXPECT_EQ(windowsNode->service, u"WinNic");
    EXPECT_EQ(stack(c.slot), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
    const std::vector<UCHAR> restarted = nic_.take(c.slot);
    ASSERT_FALSE(restarted.empty());
    EXPECT_EQ(restarted.front(), IRP_MN_START_DEVICE);
    DeviceNode* after = nullptr;
    ASSERT_EQ(service_->findByName(&after, kMaskAll, c.name, "", ""), 0);
    EXPECT_EQ(after->getType(), uint32_t(kNodeWindows | kNodeSwitch)) << "a switch node stands for it again";
    after->releaseReference();
    // The node went with its device: its DMA memory and adapter went back.
    EXPECT_EQ(windows_.memory().usage().contiguousBlocks, before.contiguousBlocks);
    EXPECT_EQ(windows_.memory().usage().dmaAdapters, before.dmaAdapters);
  }
  EXPECT_EQ(ReportedErrors::count(), 0);
}

// Several MSI vectors: Multiple Message Enable covers the count asked for,
// and a count above what the function offers leaves it untouched.
TEST_F(SwitchInterruptTest, MsiVectorCountsOfASwitchedFunction) {
  startController();
  DeviceNode* found = nullptr;
  ASSERT_EQ(switchDynamically("PCI\\VEN_8086&DEV_1533", &found), 0);
  auto* node = static_cast<PciNode*>(found);
  machine::PciFunctionModel& model = *machine_.pci().function(0, kI210, 0);
  const uint32_t cap = model.msiCapability();
  ASSERT_EQ(uint32_t(node->msiCapability - node->configuration) - 2, cap);
  {
    win32::ProcessThread in(*app_);
    const uint32_t before = model.readConfig(cap + 2, 2);
    EXPECT_FALSE(node->enableMsi(true, kDedicatedCpu, 0x60, 5)) << "four offered";
    EXPECT_TRUE(_reported(int32_t(0x103EA000), "MSI vector not available"));
    EXPECT_EQ(model.readConfig(cap + 2, 2), before);
    struct Case {
      int count;
      uint32_t multipleMessageEnable;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.count);
      ASSERT_TRUE(node->enableMsi(true, kDedicatedCpu, 0x60, c.count));
      const uint32_t control = model.readConfig(cap + 2, 2);
      EXPECT_EQ(control & machine::pci::kMsiEnable, machine::pci::kMsiEnable);
      EXPECT_EQ((control >> machine::pci::kMsiMultipleEnableShift) & 7, c.multipleMessageEnable);
      EXPECT_EQ(model.readConfig(cap + 4, 4) & 0xFFF00000u, 0xFEE00000u);
      EXPECT_EQ(model.readConfig(cap + 12, 2), 0x60u) << "64-bit capable: data at + 12";
      ASSERT_TRUE(node->enableMsi(false, kDedicatedCpu, 0, 0));
      EXPECT_EQ(model.readConfig(cap + 2, 2) & (machine::pci::kMsiEnable | 7u << 4), 0u);
    }
    node->switchBack();
  }
  found->releaseReference();
  EXPECT_EQ(stack(kI210), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
}

}  // namespace
}  // namespace orvane_test
