// The USB serial adapter on the running system's XHCI controller through
// the serial QX_ functions of an application: the port is opened by its
// XHCI name, bytes go out on bulk OUT and come back from bulk IN, and the
// calls that a USB port answers with neutral values do so.
#include "OrvaneDrv.h"
#include "xhci_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr const char* kGnss = "XHCI\\VID_1546&PID_01A8";
constexpr QXUartProperties kSettings{115200, 'n', 8, 1, 0};

class UsbUartApiTest : public XhciFixture {
 protected:
  // Runs body as the application, with the clock moving.
  template <typename Body>
  void asApp(Body body) {
    onThisThread([&] {
      win32::ProcessThread in(*app_);
      body();
    });
  }
  int32_t openGnss(int32_t* handle, int32_t recvLength = 4096) {
    int32_t code = -1;
    asApp([&] { code = ::QX_openUart(handle, kGnss, 0, &kSettings, recvLength, 4096, 0); });
    return code;
  }
  // Receives until count bytes came (a bounded number of rounds).
  std::vector<uint8_t> receive(int32_t handle, size_t count) {
    std::vector<uint8_t> got;
    asApp([&] {
      for (int round = 0; round < 200000 && got.size() < count; ++round) {
        uint8_t buffer[256];
        int32_t n = 0;
        const int32_t code = ::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &n, QX_FLAG_QUIET);
        if (code != 0 && code != int32_t(QXERROR_NO_DATA)) break;
        got.insert(got.end(), buffer, buffer + n);
        if (n == 0) std::this_thread::yield();
      }
    });
    return got;
  }
  int32_t close(int32_t handle) {
    int32_t code = -1;
    asApp([&] { code = ::QX_closeUart(handle, 0); });
    return code;
  }
};

TEST_F(UsbUartApiTest, AHundredBytesGoAsPacketsOf64And36AndBytesComeBack) {
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  ASSERT_NE(handle, 0);
  std::vector<uint8_t> out(100);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 3);
  int32_t queued = 0;
  asApp([&] { ASSERT_EQ(::QX_xmitUartBlock(handle, out.data(), int32_t(out.size()), &queued, 0), 0); });
  EXPECT_EQ(queued, 100);
  EXPECT_EQ(serial_.sentPackets(), (std::vector<size_t>{64, 36}));
  EXPECT_EQ(serial_.sent(), out);

  // Bytes from the adapter arrive without the application asking the
  // controller: its interrupt brings them into the receive ring.
  std::vector<uint8_t> back(150);
  for (size_t i = 0; i < back.size(); ++i) back[i] = uint8_t(i * 13 + 1);
  const uint32_t interruptsBefore = controller_->interrupts;
  serial_.feed(back);
  EXPECT_EQ(receive(handle, back.size()), back);
  EXPECT_GT(controller_->interrupts, interruptsBefore);
  EXPECT_EQ(close(handle), 0);
}

TEST_F(UsbUartApiTest, TheControllersInterruptCompletesTheApplicationsTransfers) {
  ASSERT_NE(controller_->interruptConnected, 0);
  // The start's pass over the ports may still run on the event thread, and
  // a waiter that comes meanwhile rightly takes its events itself.
  onThisThread([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((__atomic_load_n(&controller_->eventThreadServing, __ATOMIC_ACQUIRE) == 0 ||
            __atomic_load_n(&controller_->portChanges, __ATOMIC_ACQUIRE) != 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
  });
  ASSERT_NE(controller_->eventThreadServing, 0) << "the event thread is still busy with the ports";
  const uint32_t interruptsBefore = controller_->interrupts;
  const uint32_t pollsBefore = controller_->waiterPolls;
  // Opening configures the device: commands and control transfers, each
  // completed by the event thread that the interrupt wakes.
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  EXPECT_GT(controller_->interrupts, interruptsBefore);
  EXPECT_EQ(controller_->waiterPolls, pollsBefore) << "no waiter looked at the event ring itself";
  EXPECT_EQ(close(handle), 0);
}

TEST_F(UsbUartApiTest, TheOpenedDevicesDescriptorsAreSeenByTheApplication) {
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  QXC::XhciUsbNode* node = controller_->portNode(1);
  ASSERT_NE(node, nullptr);
  QXC::XhciDevice* device = node->device;
  ASSERT_NE(device, nullptr);
  ASSERT_NE(device->deviceDescriptorMapping, nullptr);
  ASSERT_NE(device->configurationMappings[0], nullptr);
  EXPECT_NE(device->deviceDescriptorMapping, static_cast<void*>(device->deviceDescriptor))
      << "the application's view is a mapping of its own";
  uint8_t descriptor[18] = {};
  std::vector<uint8_t> configuration(size_t(device->configurationLengths[0]));
  asApp([&] {
    std::memcpy(descriptor, device->deviceDescriptorMapping, sizeof descriptor);
    std::memcpy(configuration.data(), device->configurationMappings[0], configuration.size());
  });
  EXPECT_EQ(std::memcmp(descriptor, device->deviceDescriptor, sizeof descriptor), 0);
  EXPECT_EQ(descriptor[8] | descriptor[9] << 8, 0x1546);
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0x01A8);
  EXPECT_EQ(std::memcmp(configuration.data(), device->configurations[0], configuration.size()), 0);
  EXPECT_EQ(configuration[1], 2) << "a configuration descriptor";
  EXPECT_EQ(close(handle), 0);
}

TEST_F(UsbUartApiTest, TheDataEventFiresWhenBytesArrive) {
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  int32_t event = 0;
  asApp([&] {
    ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0);
    ASSERT_EQ(::QX_installUartHandler(handle, 0, event, 0), 0);
  });
  serial_.feed({0x24, 0x47, 0x50});
  bool signalled = false;
  asApp([&] {
    for (int round = 0; round < 200000 && !signalled; ++round) {
      signalled = ::QX_waitForEvent(event, QX_FLAG_QUIET, -1) == 0;
      if (!signalled) std::this_thread::yield();
    }
  });
  EXPECT_TRUE(signalled);
  EXPECT_EQ(receive(handle, 3), (std::vector<uint8_t>{0x24, 0x47, 0x50}));
  EXPECT_EQ(close(handle), 0);
}

TEST_F(UsbUartApiTest, StateAndHandlersOfAUsbPortAnswerNeutrally) {
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  asApp([&] {
    QXUartState state{};
    state.structSize = sizeof state;
    ASSERT_EQ(::QX_getUartState(handle, &state, 0), 0);
    EXPECT_EQ(state.properties.baudRate, kSettings.baudRate);
    EXPECT_EQ(state.properties.parity, kSettings.parity);
    EXPECT_EQ(state.properties.dataBits, kSettings.dataBits);
    EXPECT_EQ(state.properties.stopBits, kSettings.stopBits);
    EXPECT_EQ(state.modemStatus, 0);
    EXPECT_EQ(state.lineStatus, 0);
    EXPECT_EQ(state.errorCount, 0);
    EXPECT_EQ(state.overflowCount, 0);
    // Line-status, modem-status and break handlers are taken but never fire.
    int32_t event = 0;
    ASSERT_EQ(::QX_createEvent(&event, nullptr, 0), 0);
    for (int32_t code : {4, 5, 6}) EXPECT_EQ(::QX_installUartHandler(handle, code, event, 0), 0) << code;
  });
  EXPECT_EQ(close(handle), 0);
}

TEST_F(UsbUartApiTest, TheAdapterServesOneOpenAtATime) {
  int32_t first = 0, second = 0;
  ASSERT_EQ(openGnss(&first), 0);
  EXPECT_NE(openGnss(&second), 0);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(reported(0x10191000, "Node already used."));
  EXPECT_EQ(close(first), 0);
  // Closed, the adapter opens again.
  ASSERT_EQ(openGnss(&second), 0);
  EXPECT_EQ(close(second), 0);
}

// The adapter pulled while its port is open: the node goes, the port still
// closes, and the adapter plugged in again opens as before.
TEST_F(UsbUartApiTest, AnAdapterPulledWhileOpenClosesAndComesBack) {
  int32_t handle = 0;
  ASSERT_EQ(openGnss(&handle), 0);
  model_->attach(1, nullptr);
  ASSERT_TRUE(nodeBecomes(1, false));
  int32_t other = 0;
  EXPECT_NE(openGnss(&other), 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(close(handle), 0);

  model_->attach(1, &serial_);
  ASSERT_TRUE(nodeBecomes(1, true));
  ASSERT_EQ(openGnss(&handle), 0);
  const std::vector<uint8_t> out = {0xB5, 0x62, 0x06, 0x01};
  int32_t queued = 0;
  asApp([&] { ASSERT_EQ(::QX_xmitUartBlock(handle, out.data(), int32_t(out.size()), &queued, 0), 0); });
  EXPECT_EQ(queued, 4);
  const std::vector<uint8_t> sent = serial_.sent();
  ASSERT_GE(sent.size(), out.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), sent.end() - long(out.size())));
  EXPECT_EQ(close(handle), 0);
}

}  // namespace
}  // namespace orvane_test
