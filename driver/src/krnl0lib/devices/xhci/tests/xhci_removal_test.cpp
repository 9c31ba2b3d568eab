// The XHCI controller removed by Windows (a disable through query-remove and
// remove, or a surprise removal) while an application has the USB serial
// adapter behind it open and busy: the calls in flight end with an error,
// none reaches the controller's unmapped registers, and the handle still
// closes.
#include "OrvaneDrv.h"
#include "xhci_fixture.h"

#include <atomic>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr const char* kGnss = "XHCI\\VID_1546&PID_01A8";
constexpr QXUartProperties kSettings{115200, 'n', 8, 1, 0};
constexpr int kMaxRounds = 200000;

enum class Removal { kDisable, kSurprise };

class XhciRemovalTest : public XhciFixture, public ::testing::WithParamInterface<Removal> {
 protected:
  nt::DeviceNode* controllerFunction() {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->busOwned && node->legacyBus == PCIBus && node->address == uint32_t(kXhciSlot) << 16) return node;
    }
    return nullptr;
  }
  // The node and the controller go with the removal: the fixture must not
  // stop them again.
  void forgetController() {
    endpoints_.clear();
    device_.reset();
    node_ = nullptr;
    controller_ = nullptr;
  }
};

TEST_P(XhciRemovalTest, CallsInFlightFailAndTheHandleStillCloses) {
  int32_t handle = 0;
  onThisThread([&] {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(::QX_openUart(&handle, kGnss, 0, &kSettings, 4096, 4096, 0), 0);
  });
  ASSERT_NE(handle, 0);

  std::atomic<bool> busy{false};
  std::atomic<int32_t> lastSend{0}, lastRecv{0};
  std::atomic<int> rounds{0};
  onThisThread([&] {
    // The application sends and receives until the port answers with an
    // error (bounded).
    std::thread application([&] {
      win32::ProcessThread in(*app_);
      const uint8_t out[48] = {0x24, 0x47, 0x50};
      for (int round = 0; round < kMaxRounds; ++round) {
        int32_t queued = 0, got = 0;
        uint8_t buffer[64];
        const int32_t sent = ::QX_xmitUartBlock(handle, out, int32_t(sizeof out), &queued, QX_FLAG_QUIET);
        const int32_t received = ::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET);
        lastSend = sent;
        lastRecv = received;
        rounds = round + 1;
        if (round >= 8) busy = true;
        if ((sent != 0 && sent != int32_t(QXERROR_NO_MEMORY)) ||
            (received != 0 && received != int32_t(QXERROR_NO_DATA)))
          break;
        std::this_thread::yield();
      }
    });
    serial_.feed(std::vector<uint8_t>(512, 0x55));
    for (int wait = 0; wait < kMaxRounds && !busy; ++wait) std::this_thread::yield();
    EXPECT_TRUE(busy.load());
    if (GetParam() == Removal::kDisable) {
      EXPECT_EQ(windows_.pnp().disableDevice(controllerFunction()), STATUS_SUCCESS);
    } else {
      windows_.pnp().surpriseRemove(controllerFunction());
    }
    application.join();
  });
  forgetController();
  EXPECT_LT(rounds.load(), kMaxRounds);
  // The call that met the removal ended with the port's error.
  EXPECT_TRUE(lastSend.load() == int32_t(QXERROR_DEVICE_GONE) || lastRecv.load() == int32_t(QXERROR_DEVICE_GONE))
      << std::hex << lastSend.load() << " " << lastRecv.load();

  onThisThread([&] {
    win32::ProcessThread in(*app_);
    int32_t got = 0;
    uint8_t buffer[8];
    EXPECT_EQ(::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET),
              int32_t(QXERROR_DEVICE_GONE));
    EXPECT_EQ(::QX_xmitUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET),
              int32_t(QXERROR_DEVICE_GONE));
    EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), 0);
    // Closed: the handle names nothing any more.
    EXPECT_NE(::QX_closeUart(handle, QX_FLAG_QUIET), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Removals, XhciRemovalTest, ::testing::Values(Removal::kDisable, Removal::kSurprise),
                         [](const ::testing::TestParamInfo<Removal>& info) {
                           return info.param == Removal::kDisable ? "Disable" : "SurpriseRemoval";
                         });

}  // namespace
}  // namespace orvane_test
