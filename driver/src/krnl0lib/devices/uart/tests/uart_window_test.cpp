// A serial card whose BAR is shorter than its ports' register windows: the
// port beyond the BAR is refused instead of driving whatever decodes the
// addresses after it (here another chip).
#include "OrvaneDrv.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/uart/tests/uart_card_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"

#include <memory>

namespace orvane_test {
namespace {

using uart::UartModel;

constexpr uint16_t kDualPorts = 0xE100;
constexpr uint16_t kBarLength = 8;  // room for port 0 only; port 1 lies at 8..15

class UartShortBarTest : public UartCardFixture<UartShortBarTest> {
 public:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = UartCardFixture<UartShortBarTest>::machineConfig();
    c.pciDevices[0].bars[0].size = kBarLength;
    return c;
  }

 protected:
  void SetUp() override {
    UartCardFixture<UartShortBarTest>::SetUp();
    neighbour_ = std::make_unique<UartModel>(machine_.clock(), UartModel::Kind::Uart16550, kUartClock);
    token_ = machine_.ports().claim(
        kDualPorts + kBarLength, 8,
        [this](uint16_t port, unsigned) { return uint32_t(neighbour_->read(port - kDualPorts - kBarLength)); },
        [this](uint16_t port, unsigned, uint32_t value) {
          ++neighbourWrites_;
          neighbour_->write(port - kDualPorts - kBarLength, uint8_t(value));
        });
    ASSERT_NE(token_, 0u);
  }
  void TearDown() override {
    UartCardFixture<UartShortBarTest>::TearDown();
    if (token_ != 0) machine_.ports().release(token_);
  }

  int32_t open(int32_t* handle, int32_t port, UartModel& model) {
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    QXC::UartTicker ticker(machine_.clock(), {&model}, character / 64);
    win32::ProcessThread in(*app_);
    const QXUartProperties properties{115200, 'n', 8, 1, 0};
    return ::QX_openUart(handle, kDual, port, &properties, 64, 64, 0);
  }

  std::unique_ptr<UartModel> neighbour_;
  machine::PortBus::Token token_ = 0;
  int neighbourWrites_ = 0;
};

TEST_F(UartShortBarTest, APortPastTheEndOfItsBarIsRefused) {
  int32_t handle = 0;
  QXC::ReportedErrors::clear();
  EXPECT_EQ(open(&handle, 1, *neighbour_), int32_t(0x101F2000));
  EXPECT_TRUE(reported(0x101F2000, "Hardware access not supported"));
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(neighbourWrites_, 0) << "nothing reached the registers after the BAR";
  // The port inside the BAR works.
  ASSERT_EQ(open(&handle, 0, *dual0_), 0);
  win32::ProcessThread in(*app_);
  EXPECT_EQ(closeWhileTimeMoves(handle), 0);
}

}  // namespace
}  // namespace orvane_test
