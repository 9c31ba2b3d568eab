#include "xhci_fixture.h"

#include "machine/pci.h"
#include "nt/interrupt.h"

#include <cstring>

namespace orvane_test {
namespace {

using namespace QXC;
using namespace QXC::xhci;

using XhciDeviceTest = XhciFixture;

TEST_F(XhciDeviceTest, TheRunningSystemAddressesTheConnectedPortAndNamesItsNode) {
  EXPECT_EQ(controller_->maxSlots, devices::xhci_model::kMaxSlots);
  EXPECT_EQ(controller_->maxPorts, devices::xhci_model::kMaxPorts);
  EXPECT_NE(controller_->portStatus(1) & kPortConnected, 0u);
  EXPECT_EQ(controller_->portStatus(2) & kPortConnected, 0u);
  // Windows' start of the PCI node started the controller and took port 1.
  EXPECT_TRUE(node_->claim(true, 0)) << "the host holds the controller's node";
  XhciUsbNode* usb = controller_->portNode(1);
  ASSERT_NE(usb, nullptr);
  EXPECT_EQ(controller_->portNode(2), nullptr);
  EXPECT_NE(controller_->portStatus(1) & kPortEnabled, 0u);
  XhciDeviceControl* control = usb->deviceControl;
  EXPECT_EQ(control->slotId, 1);
  EXPECT_EQ(control->portSpeed, kSpeedFull);
  EXPECT_EQ(serial_.address(), 1);
  const std::vector<uint8_t> commands = model_->commandLog();
  EXPECT_EQ(commands, (std::vector<uint8_t>{uint8_t(kTrbEnableSlot), uint8_t(kTrbAddressDevice)}));
  // The node carries the device's ids and the table's class and kind.
  EXPECT_STREQ(usb->bus.c_str(), "XHCI");
  EXPECT_STREQ(usb->hardwareId.c_str(), "VID_1546&PID_01A8");
  EXPECT_STREQ(usb->classList.c_str(), "UART");
  EXPECT_EQ(usb->driverKind, 0x1006u);
  EXPECT_STREQ(usb->fullName().c_str(), "XHCI\\VID_1546&PID_01A8\\#01");
  DeviceNode* found = nullptr;
  ASSERT_EQ(service_->findByName(&found, kMaskAll, "XHCI\\VID_1546&PID_01A8", "UART", ""), 0);
  EXPECT_EQ(found, usb);
  found->releaseReference();
  // An empty port has nothing to address.
  XhciUsbNode* none = nullptr;
  run([&] { EXPECT_NE(controller_->attachPort(2, &none), 0); });
  EXPECT_EQ(none, nullptr);
}

// Devices that come and go after the start: a new device gets its node, a
// device that goes loses its node and its slot.
TEST_F(XhciDeviceTest, PortChangesAfterTheStartAddOrWithdrawNodes) {
  devices::CdcSerialModel other;  // the table does not know its ids
  model_->attach(3, &other);
  // The port change interrupt alone brings the node.
  ASSERT_TRUE(nodeBecomes(3, true));
  // By message: the model offers MSI-X.
  EXPECT_EQ(controller_->interruptKind, CONNECT_MESSAGE_BASED);
  machine::PciFunctionModel* function = machine_.pci().function(0, kXhciSlot, 0);
  EXPECT_NE(function->readConfig(function->msixCapability() + 2, 2) & machine::pci::kMsiXEnable, 0u);
  EXPECT_GT(controller_->interrupts, 0u);
  XhciUsbNode* added = controller_->portNode(3);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->deviceControl->slotId, 2);
  EXPECT_EQ(other.address(), 2);
  EXPECT_STREQ(added->hardwareId.c_str(), "VID_1209&PID_5E71");
  EXPECT_STREQ(added->classList.c_str(), "");
  EXPECT_EQ(added->driverKind, 0u);
  DeviceNode* found = nullptr;
  ASSERT_EQ(service_->findByName(&found, kMaskAll, "XHCI\\VID_1209&PID_5E71", "", ""), 0);
  found->releaseReference();

  model_->attach(3, nullptr);
  EXPECT_TRUE(nodeBecomes(3, false));
  EXPECT_NE(service_->findByName(&found, kMaskAll, "XHCI\\VID_1209&PID_5E71", "", ""), 0);
  const std::vector<uint8_t> commands = model_->commandLog();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), uint8_t(kTrbDisableSlot));
  // Port 1 kept its node throughout.
  EXPECT_NE(controller_->portNode(1), nullptr);
}

TEST_F(XhciDeviceTest, ConfigurationIsBuiltFromTheDescriptors) {
  openSerial();
  ASSERT_NE(device_->deviceDescriptor, nullptr);
  EXPECT_EQ(device_->deviceDescriptor[8] | device_->deviceDescriptor[9] << 8, kSerialVendorId);
  const std::vector<uint8_t> config = devices::CdcSerialModel::configurationDescriptor();
  ASSERT_EQ(device_->configurationLengths[0], int32_t(config.size()));
  EXPECT_EQ(std::memcmp(device_->configurations[0], config.data(), config.size()), 0);
  EXPECT_EQ(device_->configurationIndex, 0);
  EXPECT_EQ(serial_.configuration(), 1);
  XhciDeviceControl* dc = device_->deviceControl;
  EXPECT_EQ(dc->configured, 1);
  ASSERT_EQ(dc->endpointCount, 3);
  struct Case {
    int32_t address;
    uint32_t dci;
    int32_t type;
    uint32_t epType;
  };
  const Case cases[] = {{0x83, 7, kTransferInterrupt, kEpInterruptIn},
                        {0x82, 5, kTransferBulk, kEpBulkIn},
                        {0x01, 2, kTransferBulk, kEpBulkOut}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    XhciEndPointControl* ep = dc->endpointTable[c.dci - 1];
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(ep->address, c.address);
    EXPECT_EQ(ep->transferType, c.type);
    EXPECT_EQ(ep->maxPacket, c.address == 0x83 ? 16 : 64);
    const uint32_t* context = dc->inputEntry(c.dci + 1);
    EXPECT_EQ((context[1] >> 3) & 7, c.epType);
    EXPECT_EQ(context[1] >> 16, uint32_t(ep->maxPacket));
    EXPECT_EQ((context[1] >> 1) & 3, 3u);  // CErr
    EXPECT_EQ(uint64_t(context[2]) | uint64_t(context[3]) << 32, ep->ring->trbPhysical | 1);
  }
  // Full-speed interrupt endpoint, bInterval 10: floor(log2(80)) = 6.
  EXPECT_EQ((dc->inputEntry(8)[0] >> 16) & 0xFF, 6u);
  // Max ESIT payload of the interrupt endpoint: (0 + 1) x 16.
  EXPECT_EQ(dc->inputEntry(8)[4] & 0xFFFF, 16u);
}

TEST_F(XhciDeviceTest, ControlTransfersInOutAndTheirLimits) {
  openSerial();
  uint8_t buffer[255] = {};
  int32_t got = 0;
  const int32_t getString[4] = {0x80, 6, 3 << 8 | 1, 0x0409};
  run([&] { ASSERT_EQ(device_->controlRequest(getString, buffer, sizeof buffer, &got), 0); });
  EXPECT_EQ(got, 14);  // "Orvane" as UTF-16 with its 2-byte header: a short packet is success
  EXPECT_EQ(buffer[2], 'O');
  // A request without data.
  const int32_t setConfig[4] = {0, 9, 1, 0};
  run([&] { EXPECT_EQ(device_->controlRequest(setConfig, nullptr, 0, nullptr), 0); });
  // Longer than the control buffer.
  std::vector<uint8_t> big(5000);
  run([&] { EXPECT_EQ(device_->controlRequest(getString, big.data(), int32_t(big.size()), &got), QXERROR_NO_MEMORY); });
  EXPECT_TRUE(reported(QXERROR_NO_MEMORY, "Control buffer too small"));
}

TEST_F(XhciDeviceTest, AStalledControlTransferResetsAndRestartsTheControlRing) {
  openSerial();
  uint8_t buffer[64] = {};
  int32_t got = 0;
  const int32_t vendorRequest[4] = {0xC0, 0x42, 0, 0};  // the model stalls vendor requests
  run([&] { EXPECT_EQ(device_->controlRequest(vendorRequest, buffer, sizeof buffer, &got), int32_t(0x2A000006)); });
  EXPECT_TRUE(reported(0x2A000006, "Transfer Error"));
  const std::vector<uint8_t> commands = model_->commandLog();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[commands.size() - 2], kTrbResetEndpoint);
  EXPECT_EQ(commands.back(), kTrbSetDequeue);
  EXPECT_EQ(device_->deviceControl->controlRing.enqueue, 0);
  // The ring works again.
  const int32_t getDevice[4] = {0x80, 6, 1 << 8, 0};
  run([&] { EXPECT_EQ(device_->controlRequest(getDevice, buffer, 18, &got), 0); });
  EXPECT_EQ(got, 18);
  EXPECT_EQ(buffer[1], 1);
}

TEST_F(XhciDeviceTest, AFailingCommandIsRetriedSixTimes) {
  openSerial();
  const size_t before = model_->commandLog().size();
  model_->failCommands(6, 5);
  run([&] { EXPECT_EQ(_xhciStopEndpoint(controller_, 1, 2), int32_t(0x2A020005)); });
  EXPECT_EQ(model_->commandLog().size() - before, 6u);
  EXPECT_TRUE(reported(0x2A020005, "Command failed"));
  EXPECT_TRUE(reported(0x2A020005, "Command stop endpoint failed"));
  // Two failures and then success.
  model_->failCommands(2, 5);
  run([&] { EXPECT_EQ(_xhciStopEndpoint(controller_, 1, 5), 0); });
}

TEST_F(XhciDeviceTest, ACommandThatTimesOutIsAbortedAndRetried) {
  openSerial();
  model_->holdCommands(1);
  const size_t before = model_->commandLog().size();
  run([&] { EXPECT_EQ(_xhciStopEndpoint(controller_, 1, 2), 0); });
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "Command timeout"));
  EXPECT_EQ(model_->commandLog().size() - before, 1u);  // the held one never ran
}

// The records of a submission live in the submitting call: once it gives
// up, no index of the ring may name them.
template <class Ring>
int32_t namedRecords(const Ring& ring) {
  int32_t named = 0;
  for (int32_t i = 0; i < ring.trbCount; ++i) named += ring.records[i] != nullptr;
  return named;
}

TEST_F(XhciDeviceTest, AControlTransferThatTimesOutLeavesTheRingAndIsNotResumed) {
  openSerial();
  model_->holdControl(1);  // the device NAKs the next request for ever
  const size_t before = model_->controlLog().size();
  const int32_t setConfig[4] = {0, 9, 1, 0};
  run([&] { EXPECT_EQ(device_->controlRequest(setConfig, nullptr, 0, nullptr), QXERROR_TIMEOUT); });
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "Control timeout"));
  const XhciSlotRing& ring = device_->deviceControl->controlRing;
  EXPECT_EQ(namedRecords(ring), 0);
  EXPECT_EQ(ring.enqueue, 0);
  EXPECT_EQ(model_->commandLog().back(), kTrbSetDequeue);
  // The next request is the only one the device sees.
  uint8_t buffer[18] = {};
  int32_t got = 0;
  const int32_t getDevice[4] = {0x80, 6, 1 << 8, 0};
  run([&] { EXPECT_EQ(device_->controlRequest(getDevice, buffer, 18, &got), 0); });
  EXPECT_EQ(got, 18);
  EXPECT_EQ(buffer[1], 1);
  const std::vector<uint8_t> log = model_->controlLog();
  EXPECT_EQ(std::vector<uint8_t>(log.begin() + long(before), log.end()), std::vector<uint8_t>{6});
}

TEST_F(XhciDeviceTest, ACommandRingThatDoesNotAbortKeepsNoRecordOfTheCommand) {
  openSerial();
  model_->holdCommands(1);
  model_->ignoreAborts(true);
  run([&] { EXPECT_EQ(_xhciStopEndpoint(controller_, 1, 2), QXERROR_TIMEOUT); });
  EXPECT_TRUE(reported(QXERROR_TIMEOUT, "Failed to abort command ring"));
  EXPECT_EQ(namedRecords(controller_->commandRing), 0);
  model_->ignoreAborts(false);
}

TEST_F(XhciDeviceTest, EndpointAddressesAreChecked) {
  openSerial();
  EXPECT_EQ(open(0x10), nullptr);
  EXPECT_TRUE(reported(0x10462000, "Invalid Endpoint address"));
  EXPECT_EQ(open(0x84), nullptr);
  EXPECT_TRUE(reported(0x101F2000, "Invalid Endpoint"));
  ASSERT_NE(open(0x01), nullptr);
  EXPECT_EQ(open(0x01), nullptr);
  EXPECT_TRUE(reported(QXERROR_ALREADY_IN_USE, "Endpoint already used"));
  // Once the first is gone the address opens again.
  run([&] { endpoints_.clear(); });
  EXPECT_NE(open(0x01), nullptr);
}

}  // namespace
}  // namespace orvane_test

namespace orvane_test {
namespace {

using XhciReconfigureTest = XhciFixture;

// The packets of an endpoint that is still open outlive the configuration
// that made its endpoint control.
TEST_F(XhciReconfigureTest, AnOpenEndpointKeepsItsPacketsAcrossAReconfiguration) {
  openSerial();
  QXC::XhciEndPoint* out = open(0x01);
  ASSERT_NE(out, nullptr);
  QXC::XhciEndPointControl* old = out->control;
  run([&] { ASSERT_EQ(device_->setConfiguration(1), 0); });
  EXPECT_NE(device_->deviceControl->endpointTable[1], old);
  EXPECT_EQ(old->references, 1);  // the endpoint's own
  void* data = nullptr;
  run([&] { ASSERT_EQ(out->requestPacket(&data), 0); });
  std::memset(data, 0x5A, 64);  // still its memory
  QXC::XhciEndPoint::releasePacket(data);
  run([&] { endpoints_.clear(); });
}

}  // namespace
}  // namespace orvane_test
