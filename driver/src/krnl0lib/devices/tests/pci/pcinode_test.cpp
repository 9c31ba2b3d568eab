#include "pci_fixture.h"

#include "hw/hardware.h"
#include "hw/hwcomponent.h"
#include "krnl0lib/devices/irqs.h"
#include "krnl0lib/devices/pcidevicetable.h"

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

using PciNodeTest = PciFixture;

TEST_F(PciNodeTest, StartedFunctionCarriesItsIdentityRecordAndCapabilities) {
  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  EXPECT_EQ(i210->vendorId, 0x8086);
  EXPECT_EQ(i210->deviceId, 0x1533);
  EXPECT_EQ(i210->subsystemId, 0x00008086u);
  EXPECT_EQ(i210->revision, 3);
  EXPECT_STREQ(i210->classList.c_str(), "NET");
  EXPECT_EQ(i210->driverKind, 0x5u);
  EXPECT_EQ(i210->dma64, 1);
  EXPECT_EQ(i210->interruptMode, 0);
  EXPECT_EQ(i210->busNumber, 0);
  EXPECT_EQ(i210->slot, int32_t(kI210));
  ASSERT_EQ(i210->configurationValid, 1);
  // The copy is the function's configuration space, read through the bus
  // driver's configuration request.
  for (uint32_t at = 0; at < 64; at += 4)
    EXPECT_EQ(configWord(i210, at), model(kI210).readConfig(at, 4)) << at;
  EXPECT_EQ(i210->powerManagementCapability, int32_t(model(kI210).powerManagementCapability()));
  EXPECT_EQ(i210->pciExpressCapability, int32_t(model(kI210).pciExpressCapability()));
  EXPECT_EQ(i210->msiCapability, i210->configuration + model(kI210).msiCapability() + 2);
  EXPECT_EQ(i210->msixCapability, i210->configuration + model(kI210).msixCapability() + 2);
  ASSERT_NE(i210->dmaAdapter, nullptr);
  EXPECT_NE(i210->dmaAdapter->windowsAdapter, nullptr);
  EXPECT_EQ(i210->rawInterruptLine, 19);
  EXPECT_EQ(+i210->interruptDescription.vector, 19u);  // packed: by value

  PciNode* e1000 = node("PCI\\VEN_8086&DEV_10D3");
  ASSERT_NE(e1000, nullptr);
  EXPECT_EQ(e1000->msixCapability, nullptr);
  EXPECT_EQ(e1000->pciExpressCapability, 0);
  EXPECT_EQ(e1000->driverKind, 0x4u);
}

TEST_F(PciNodeTest, BarsBecomeAccessorsInDescriptorOrder) {
  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  // BARs 0 (memory), 2 (ports), 3 (memory) take accessor indices 0, 1, 2;
  // the record gives widths for indices 0 and 3 only.
  ASSERT_NE(i210->bars[0], nullptr);
  ASSERT_NE(i210->bars[1], nullptr);
  ASSERT_NE(i210->bars[2], nullptr);
  EXPECT_EQ(i210->bars[3], nullptr);
  EXPECT_FALSE(i210->bars[0]->isIoPort());
  EXPECT_EQ(i210->bars[0]->length, 0x20000u);
  EXPECT_EQ(i210->bars[0]->stride, 4);
  EXPECT_TRUE(i210->bars[1]->isIoPort());
  EXPECT_EQ(i210->bars[1]->base, kI210Ports);
  EXPECT_EQ(i210->bars[1]->stride, -1);
  EXPECT_EQ(i210->bars[2]->stride, -1);
  EXPECT_EQ(i210->barMappings[0].length, 0x20000u);
  // Each BAR register knows its accessor: the MSI-X table's BIR (3) names
  // the third accessor, not a fourth.
  EXPECT_EQ(i210->accessorOfBar[0], 1);
  EXPECT_EQ(i210->accessorOfBar[1], 0) << "not implemented";
  EXPECT_EQ(i210->accessorOfBar[2], 2);
  EXPECT_EQ(i210->accessorOfBar[3], 3);

  // Registers behind the mapping: the device model answers.
  std::vector<std::pair<uint64_t, uint64_t>> writes;
  model(kI210).setBarHandlers(
      0, [](uint64_t offset, unsigned) -> uint64_t { return 0xA5000000u | uint32_t(offset); },
      [&](uint64_t offset, unsigned, uint64_t value) { writes.push_back({offset, value}); });
  EXPECT_EQ(i210->bars[0]->read32(0x10), 0xA5000010u);
  EXPECT_EQ(i210->bars[0]->read(4), 0xA5000010u) << "register 4 of stride 4";
  i210->bars[0]->write32(0x20, 7);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::pair<uint64_t, uint64_t>{0x20, 7}));
  // Stride -1: read and write do nothing, the sized accessors still work.
  HwAccess* table = i210->bars[2];
  EXPECT_EQ(table->read(0), 0u);
  table->write32(0, 0x12345678);
  EXPECT_EQ(table->read32(0), 0x12345678u) << "MSI-X table entry 0 address";
}

TEST_F(PciNodeTest, ConfigurationAccessLimits) {
  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  uint8_t byte = 0;
  uint16_t word = 0xBEEF;
  EXPECT_TRUE(i210->readConfig(&byte, 255, 1));
  EXPECT_FALSE(i210->readConfig(&word, 255, 2));
  EXPECT_EQ(word, 0xBEEF) << "no request for a range past 256";
  EXPECT_FALSE(i210->readConfig(&word, 0xFFFFFFFF, 2)) << "a sum that only wraps below 256";
  EXPECT_FALSE(i210->readConfig(nullptr, 0, 2));
  EXPECT_FALSE(i210->writeConfig(&word, 256, 1));
  uint16_t id = 0;
  ASSERT_TRUE(i210->readConfig(&id, 2, 2));
  EXPECT_EQ(id, 0x1533);
  const uint16_t line = 0x0B;
  ASSERT_TRUE(i210->writeConfig(&line, 0x3C, 1));
  EXPECT_EQ(model(kI210).readConfig(0x3C, 1), 0x0Bu);
}

// The programming itself is checked on QEMU's devices and the machine's
// models with the processor inventory up; here the refusals of a started
// node.
TEST_F(PciNodeTest, MsiRefusals) {
  PciNode* e1000 = node("PCI\\VEN_8086&DEV_10D3");
  ASSERT_NE(e1000, nullptr);
  const uint32_t cap = model(k82574).msiCapability();
  const uint32_t before = model(k82574).readConfig(cap + 2, 2);
  EXPECT_FALSE(e1000->enableMsi(true, -1, 0x60, 5)) << "more than the four offered";
  EXPECT_TRUE(reported(int32_t(0x103EA000), "MSI vector not available"));
  EXPECT_EQ(model(k82574).readConfig(cap + 2, 2), before) << "nothing written";
  EXPECT_FALSE(e1000->enableMsiX(true, -1, 0x61)) << "no MSI-X capability";

  PciNode* bridge = node("PCI\\VEN_15B8&DEV_7300");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->interruptMode, -1);
  EXPECT_EQ(bridge->msiCapability, nullptr) << "no capability list";
  EXPECT_FALSE(bridge->enableMsi(true, -1, 0x60, 1));
}

// A capability whose record runs past the 256-byte copy is not taken: MSI
// programming would write past the copy, MSI-X would read its table word
// from beyond it.
TEST_F(PciNodeTest, ACapabilityCutOffAtTheEndOfTheSpaceIsNotTaken) {
  struct Case {
    const char* name;
    uint8_t slot;
  } cases[] = {{"PCI\\VEN_1234&DEV_0F01", kCutMsi}, {"PCI\\VEN_1234&DEV_0F02", kCutMsiX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PciNode* cut = node(c.name);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->configurationValid, 1);
    EXPECT_NE(model(c.slot).readConfig(0x34, 1), 0u) << "the model lists the capability";
    EXPECT_EQ(cut->msiCapability, nullptr);
    EXPECT_EQ(cut->msixCapability, nullptr);
    EXPECT_FALSE(cut->enableMsi(true, -1, 0x60, 1));
    EXPECT_FALSE(cut->enableMsiX(true, -1, 0x61));
    // The start's report went before the fixture looked: scan the copy again.
    ReportedErrors::clear();
    cut->_scanCapabilities();
    EXPECT_TRUE(reported(QXERROR_INTERNAL, "Error during capability scan."));
    EXPECT_EQ(cut->msiCapability, nullptr);
  }
}

TEST_F(PciNodeTest, AspmIsClearedInLinkControl) {
  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  const uint32_t linkControl = model(kI210).pciExpressCapability() + 0x10;
  model(kI210).writeConfig(linkControl, 2, 0x43);
  const uint32_t before = model(kI210).readConfig(linkControl, 2);
  EXPECT_EQ(i210->disableAspm(), 0);
  EXPECT_EQ(model(kI210).readConfig(linkControl, 2), before & ~3u);
  PciNode* e1000 = node("PCI\\VEN_8086&DEV_10D3");
  ASSERT_NE(e1000, nullptr);
  EXPECT_EQ(e1000->disableAspm(), int32_t(0x100A0000));
  EXPECT_TRUE(reported(0x100A0000, "PCIe not supported by this device"));
}

// Without the hardware tree nothing could be connected: these answers come
// before any connection.
TEST_F(PciNodeTest, InterruptRequestsThatConnectNothing) {
  struct Counter {
    int calls = 0;
    bool onInterrupt() { return ++calls > 0; }
  } counter;
  _Delegate<bool()> handler(&counter, &Counter::onInterrupt);
  PciNode* bridge = node("PCI\\VEN_15B8&DEV_7300");
  ASSERT_NE(bridge, nullptr);
  HwComponent::_realTimeError = 0;
  EXPECT_EQ(bridge->activateInterrupt(handler, kInterruptRealTime, true, 1), 0) << "a bridge connects nothing";

  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  HwComponent::_realTimeError = int32_t(0x10400000);
  EXPECT_EQ(i210->activateInterrupt(handler, kInterruptRealTime, true, 1), int32_t(0x100A0000));
  EXPECT_TRUE(reported(0x100A0000, "RealTime-Interrupts requires RealTime-Functionallity"));
  HwComponent::_realTimeError = 0;
  EXPECT_EQ(counter.calls, 0);
}

// Eight sub-devices share the interrupt; the first one polled moves on by
// one each time and wraps from 7 to 0.
TEST_F(PciNodeTest, SharedInterruptPollsFromARotatingStart) {
  PciNode* i210 = node("PCI\\VEN_8086&DEV_1533");
  ASSERT_NE(i210, nullptr);
  std::vector<int> order;
  struct Port : PciDeviceAccess::SubDevice {
    int index = 0;
    std::vector<int>* order = nullptr;
    bool handleInterrupt() override {
      order->push_back(index);
      return index == 5;
    }
  } ports[8];
  PciDeviceAccess::SubDevice* table[8];
  for (int i = 0; i < 8; ++i) {
    ports[i].index = i;
    ports[i].order = &order;
    table[i] = &ports[i];
  }
  ASSERT_FALSE(i210->claim(true, 0));
  auto* access = new PciDeviceAccess(i210, table, 0);
  access->enabledMask = 0xFF;
  std::vector<int> firsts;
  for (int n = 0; n < 9; ++n) {
    order.clear();
    EXPECT_TRUE(access->handleInterrupt());
    ASSERT_EQ(order.size(), 8u);
    firsts.push_back(order[0]);
  }
  EXPECT_EQ(firsts, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
  access->enabledMask = 0x01;
  order.clear();
  EXPECT_FALSE(access->handleInterrupt());
  EXPECT_EQ(order, std::vector<int>{0});
  access->usage = 0x40000000;
  order.clear();
  EXPECT_FALSE(access->handleInterrupt()) << "disabled";
  EXPECT_TRUE(order.empty());
  access->usage = 0;
  delete access;
  EXPECT_EQ(i210->claimBits, 0u) << "the card's claim goes with it";
}

}  // namespace
}  // namespace orvane_test
