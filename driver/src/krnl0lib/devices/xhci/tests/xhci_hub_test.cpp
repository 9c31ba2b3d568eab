// Enumeration through a hub: a high-speed hub on a root port with a
// full-speed serial adapter on one of its ports. The running system
// addresses the hub, walks its ports with the hub-class requests and
// addresses the adapter by its route string through the hub's transaction
// translator; a hub that goes takes the device behind it along.
#include "devices/xhci/usb_hub_model.h"
#include "xhci_fixture.h"

#include <cstring>
#include <vector>

namespace orvane_test {
namespace {

using namespace QXC;
using namespace QXC::xhci;
using devices::UsbHubModel;

constexpr uint32_t kHubRootPort = 2;
constexpr uint8_t kAdapterHubPort = 3;

class XhciHubTest : public XhciFixture {
 protected:
  void plugHub() {
    hub_.attach(kAdapterHubPort, &adapter_);
    model_->attach(kHubRootPort, &hub_);
  }
  // Hub-class requests to the hub's ports, as (request, feature, port).
  std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> portRequests() {
    std::vector<std::tuple<uint8_t, uint16_t, uint16_t>> seen;
    for (const devices::UsbSetup& s : hub_.requests()) {
      if (s.requestType == 0x23) seen.emplace_back(s.request, s.value, s.index);
    }
    return seen;
  }

  UsbHubModel hub_;
  devices::CdcSerialModel adapter_;  // default ids: not in the device table
};

TEST_F(XhciHubTest, TheDeviceBehindTheHubIsAddressedByItsRoute) {
  plugHub();
  XhciUsbNode* hubNode = nodeOn(kHubRootPort);
  ASSERT_NE(hubNode, nullptr);
  EXPECT_EQ(hubNode->deviceClass, 9);
  EXPECT_EQ(hubNode->hubPorts, UsbHubModel::kPorts);
  EXPECT_STREQ(hubNode->hardwareId.c_str(), "VID_1209&PID_4B55");
  EXPECT_EQ(hub_.configuration(), 1);

  // Every port powered, only the occupied one reset, its changes taken back.
  using R = std::tuple<uint8_t, uint16_t, uint16_t>;
  const std::vector<R> expected = {
      R{3, UsbHubModel::kFeaturePortPower, 1}, R{3, UsbHubModel::kFeaturePortPower, 2},
      R{3, UsbHubModel::kFeaturePortPower, 3}, R{3, UsbHubModel::kFeaturePortReset, 3},
      R{1, UsbHubModel::kFeatureCPortReset, 3}, R{1, UsbHubModel::kFeatureCPortConnection, 3},
      R{3, UsbHubModel::kFeaturePortPower, 4}};
  EXPECT_EQ(portRequests(), expected);
  EXPECT_EQ(hub_.portChange(kAdapterHubPort), 0);

  XhciUsbNode* child = hubNode->hubChildren[kAdapterHubPort - 1];
  ASSERT_NE(child, nullptr);
  for (uint32_t port = 1; port <= UsbHubModel::kPorts; ++port) {
    if (port != kAdapterHubPort) {
      EXPECT_EQ(hubNode->hubChildren[port - 1], nullptr) << port;
    }
  }
  EXPECT_EQ(child->port, kHubRootPort);
  EXPECT_EQ(child->place.route, uint32_t(kAdapterHubPort));
  EXPECT_EQ(child->place.depth, 1);
  EXPECT_EQ(child->place.speed, kSpeedFull);
  EXPECT_EQ(child->place.ttSlot, hubNode->slotId);
  EXPECT_EQ(child->place.ttPort, kAdapterHubPort);
  // The controller found the adapter by the route and gave it its address.
  EXPECT_EQ(adapter_.address(), child->slotId);
  EXPECT_NE(child->slotId, hubNode->slotId);
  EXPECT_STREQ(child->hardwareId.c_str(), "VID_1209&PID_5E71");
  DeviceNode* found = nullptr;
  ASSERT_EQ(service_->findByName(&found, kMaskAll, "XHCI\\VID_1209&PID_5E71", "", ""), 0);
  EXPECT_EQ(found, child);
  found->releaseReference();
  EXPECT_STRNE(child->location.c_str(), hubNode->location.c_str());

  // Data reaches the adapter behind the hub.
  usbNode_ = child;
  run([&] {
    ASSERT_FALSE(usbNode_->claim(true, 0));
    device_ = _Ptr<XhciDevice>(new XhciDevice(usbNode_));
    ASSERT_EQ(device_->init(), 0);
  });
  XhciEndPoint* out = open(0x01);
  ASSERT_NE(out, nullptr);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  int32_t code = -1;
  run([&] {
    void* data = nullptr;
    code = out->requestPacket(&data);
    if (code != 0) return;
    std::memcpy(data, bytes.data(), bytes.size());
    code = out->transmit(data, int32_t(bytes.size()));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(adapter_.sent(), bytes);
}

TEST_F(XhciHubTest, AHubThatGoesTakesItsDevicesAlong) {
  plugHub();
  XhciUsbNode* hubNode = nodeOn(kHubRootPort);
  ASSERT_NE(hubNode, nullptr);
  ASSERT_NE(hubNode->hubChildren[kAdapterHubPort - 1], nullptr);
  const size_t before = model_->commandLog().size();

  model_->attach(kHubRootPort, nullptr);
  EXPECT_EQ(nodeOn(kHubRootPort), nullptr);
  DeviceNode* found = nullptr;
  EXPECT_NE(service_->findByName(&found, kMaskAll, "XHCI\\VID_1209&PID_5E71", "", ""), 0);
  EXPECT_NE(service_->findByName(&found, kMaskAll, "XHCI\\VID_1209&PID_4B55", "", ""), 0);
  const std::vector<uint8_t> commands = model_->commandLog();
  ASSERT_EQ(commands.size(), before + 2);
  EXPECT_EQ(commands[before], uint8_t(kTrbDisableSlot));      // the adapter first
  EXPECT_EQ(commands[before + 1], uint8_t(kTrbDisableSlot));  // then the hub
  // The root port's own device stayed.
  EXPECT_NE(controller_->portNode(1), nullptr);
}

}  // namespace
}  // namespace orvane_test
