// The event-handler thread on a driver event of the application: handler
// runs, stop protocol, and an error function that frees its own thread;
// adapter objects made before anything is opened.
#include "backend_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace orvane_test {
namespace {

class BackendWithoutCamera : public BackendFixture {
 protected:
  bool withCameraModel() override { return false; }
  template <typename Condition>
  static bool within(std::chrono::milliseconds limit, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(BackendWithoutCamera, RunsItsHandlerPerEventAndStopsAtOnce) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  int32_t event = 0;
  ASSERT_EQ(QX_createEvent(&event, nullptr, 0), 0);
  std::atomic<int> runs{0};
  auto handler = std::make_unique<NXI::VeloraEventHandler>(event, 0, 0, [&] { ++runs; }, nullptr);
  EXPECT_TRUE(handler->active());
  ASSERT_EQ(QX_setEvent(event), 0);
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return runs.load() >= 1; }));
  // A stop with no event pending still ends the thread, well within its
  // one-second renewals of the wake-up.
  const auto before = std::chrono::steady_clock::now();
  handler->stop();
  EXPECT_FALSE(handler->active());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  const int after = runs.load();
  QX_setEvent(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), after) << "a stopped thread runs nothing more";
  handler.reset();
  EXPECT_EQ(QX_closeEvent(event), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

TEST_F(BackendWithoutCamera, AThrowingHandlerEndsTheThreadAfterItsErrorFunctionFreedIt) {
  win32::ProcessThread in(*app_);
  ASSERT_EQ(QX_openDriver(), 0);
  int32_t event = 0;
  ASSERT_EQ(QX_createEvent(&event, nullptr, 0), 0);
  std::unique_ptr<NXI::VeloraEventHandler> handler;
  std::atomic<bool> errorRan{false};
  // As a stream's error function closes the stream, which releases this
  // very thread object from inside it.
  handler = std::make_unique<NXI::VeloraEventHandler>(
      event, 0, 0, [] { throw std::runtime_error("handler fails"); },
      [&] {
        handler.reset();
        errorRan = true;
      });
  ASSERT_EQ(QX_setEvent(event), 0);
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return errorRan.load(); }));
  EXPECT_EQ(handler, nullptr);
  EXPECT_EQ(QX_closeEvent(event), 0);
  EXPECT_EQ(QX_closeDriver(), 0);
}

// Adapter objects of a backend that is not open: made, but nothing opened.
TEST_F(BackendWithoutCamera, AdapterListsBuildSingleAdaptersAndAggregates) {
  win32::ProcessThread in(*app_);
  testing::internal::CaptureStdout();
  NXI::GEVBackendVelora backend(true, true, "");
  std::shared_ptr<NXI::NetworkInterfaceBase> out;
  EXPECT_THROW(backend.createNetworkInterface(&out, std::vector<NXI::AdapterInfo>{}), NXI::InvalidParameterException);
  std::vector<NXI::AdapterInfo> three(3);
  for (size_t i = 0; i < three.size(); ++i) {
    three[i].deviceName = "PCI\\VEN_8086&DEV_1533&" + std::to_string(i);
    three[i].index = uint8_t(i);
  }
  backend.createNetworkInterface(&out, three);
  auto aggregate = std::dynamic_pointer_cast<NXI::NetworkAdapterVelora>(out);
  ASSERT_NE(aggregate, nullptr);
  const NXI::AdapterInfo info = aggregate->getAdapterInfo();
  EXPECT_EQ(info.isAggregate, 1);
  EXPECT_EQ(info.displayName, "Velora Virtual Adapter");
  EXPECT_EQ(info.deviceName, "");
  EXPECT_EQ(aggregate->targetCPU(), -1);
  const std::string printed = testing::internal::GetCapturedStdout();
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(printed.find("dual config: adapterIDX: " + std::to_string(i) + "  cpuNo: " + std::to_string(i)),
              std::string::npos)
        << printed;
  // The default IP configuration waits for the open.
  const NXI::QXIPConfig ip = aggregate->ipConfig();
  EXPECT_EQ(ip.address, 169u | 254u << 8 | 1u << 16 | 202u << 24);
  EXPECT_EQ(ip.subnetMask, 0x0000FFFFu);
  EXPECT_EQ(ip.gateway, 0u);
  EXPECT_FALSE(aggregate->isOpen());
  EXPECT_THROW(aggregate->close(), NXI::InvalidStateException);
  EXPECT_THROW(aggregate->searchCameras(1, true), NXI::InvalidStateException);

  testing::internal::CaptureStdout();
  backend.createNetworkInterface(&out, three.front());
  testing::internal::GetCapturedStdout();
  auto single = std::dynamic_pointer_cast<NXI::NetworkAdapterVelora>(out);
  ASSERT_NE(single, nullptr);
  EXPECT_STREQ(single->getDeviceName(), three.front().deviceName.c_str());
  EXPECT_THROW(single->addMembers({aggregate}), NXI::InvalidStateException);
}

}  // namespace
}  // namespace orvane_test
