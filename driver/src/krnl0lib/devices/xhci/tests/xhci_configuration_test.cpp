/*
 * Checks which endpoint controls a device object builds from its configuration descriptors. The
 * modelled high-speed device lists its two bulk endpoints in alternate setting 1 only, or answers
 * a configuration request without the configuration header. Each test calls openOn for port 2,
 * which attaches the model, claims the node and runs init, and then inspects the tables and
 * descriptor copies that device_ holds.
 */
#include "xhci_fixture.h"

#include <cstring>
#include <memory>

namespace orvane_test {
namespace {

using namespace QXC;

// A device whose one configuration keeps its bulk endpoints in alternate
// setting 1 of interface 0; with answerInterface it answers a configuration
// request with its interface descriptor and endpoints only.
class AlternateSettingDevice : public devices::DescribedUsbDevice {
 public:
  explicit AlternateSettingDevice(bool answerInterface)
      : DescribedUsbDevice(devices::usb::kSpeedHigh,
                           {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x02, 0x00, 0, 1, 0, 0, 0, 1},
                           {configuration()}),
        answerInterface_(answerInterface) {}

  static std::vector<uint8_t> configuration() {
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
                              9, 4, 0, 0, 0, 0xFF, 0, 0, 0,   // interface 0, setting 0: no endpoints
                              9, 4, 0, 1, 2, 0xFF, 0, 0, 0,   // setting 1: two bulk endpoints
                              7, 5, 0x81, 2, 0x00, 0x02, 0,
                              7, 5, 0x02, 2, 0x00, 0x02, 0};
    // The total length is 9 + 9 + 9 + 7 + 7 = 41, so it fits the low byte and the high byte c[3]
    // stays 0.
    c[2] = uint8_t(c.size());
    return c;
  }
  devices::UsbResult control(const devices::UsbSetup& setup, std::vector<uint8_t>& data) override {
    // The high byte of value is the descriptor type; 2 asks for a configuration.
    if (answerInterface_ && setup.request == devices::usb::kRequestGetDescriptor && (setup.value >> 8) == 2) {
      const std::vector<uint8_t> c = configuration();
      // Skips the 9-byte configuration header and the 9-byte setting 0, which leaves 9 + 7 + 7 =
      // 23 bytes.
      data.assign(c.begin() + 18, c.end());  // interface 0 setting 1 and its endpoints
      return devices::UsbResult::Ok;
    }
    return DescribedUsbDevice::control(setup, data);
  }
  devices::UsbResult bulkOut(uint8_t, const std::vector<uint8_t>&) override { return devices::UsbResult::Ok; }
  devices::UsbResult bulkIn(uint8_t, size_t, std::vector<uint8_t>&) override { return devices::UsbResult::Nak; }

 private:
  bool answerInterface_;
};

class XhciConfigurationTest : public XhciFixture {
 protected:
  // The device outlives the model (it is let go after TearDown).
  void openOn(uint32_t port, bool answerInterface) {
    other_ = std::make_unique<AlternateSettingDevice>(answerInterface);
    model_->attach(port, other_.get());
    usbNode_ = nodeOn(port);
    ASSERT_NE(usbNode_, nullptr);
    run([&] {
      ASSERT_FALSE(usbNode_->claim(true, 0));
      device_ = _Ptr<XhciDevice>(new XhciDevice(usbNode_));
      ASSERT_EQ(device_->init(), 0);
    });
  }
  std::unique_ptr<AlternateSettingDevice> other_;
};

TEST_F(XhciConfigurationTest, EndpointsOfAnUnselectedAlternateSettingGetNoControl) {
  openOn(2, false);
  XhciDeviceControl* dc = device_->deviceControl;
  EXPECT_EQ(dc->endpointCount, 0);
  EXPECT_EQ(open(0x81), nullptr);
  EXPECT_TRUE(reported(0x101F2000, "Invalid Endpoint"));
  endpoints_.clear();
  // The choice comes before setConfiguration, which then builds the controls from the endpoints of
  // setting 1.
  device_->selectAlternate(0, 1);
  run([&] { ASSERT_EQ(device_->setConfiguration(1), 0); });
  EXPECT_EQ(dc->endpointCount, 2);
  // The table index is the DCI less one, and the DCI is twice the endpoint number, plus one for
  // IN: 0x81 gives 2 * 1 + 1 = 3.
  EXPECT_NE(dc->endpointTable[3 - 1], nullptr);  // 0x81: DCI 3
  EXPECT_NE(dc->endpointTable[4 - 1], nullptr);  // 0x02: DCI 4
  EXPECT_EQ(dc->endpointTable[3 - 1]->maxPacket, 512);
  EXPECT_NE(open(0x81), nullptr);
}

TEST_F(XhciConfigurationTest, AnInterfaceAnswerBecomesAConfigurationOfValueOne) {
  openOn(2, true);
  const uint8_t* c = device_->configurations[0];
  ASSERT_NE(c, nullptr);
  // Length 32 is the 9-byte header put in front plus the 23 bytes answered.
  const uint8_t header[9] = {9, 2, 18 + 14, 0, 1, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(c, header, 9), 0);
  EXPECT_EQ(device_->configurationLengths[0], 32);
  EXPECT_EQ(c[9 + 1], 4);   // the interface follows
  EXPECT_EQ(c[18 + 2], 0x81);
  EXPECT_EQ(c[25 + 2], 0x02);
  EXPECT_EQ(device_->configurationIndex, 0);
}

}  // namespace
}  // namespace orvane_test
