// A serial port closed while other threads of the application are inside
// its calls: receiving, transmitting and reading its state. Each call either
// finishes on the port it found or is refused for the closed handle; none
// may touch the port after it was freed.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/tests/driver_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "nt/registry.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

using uart::UartModel;

constexpr uint8_t kDualSlot = 3;  // 9710:9845, two 16550 ports in an I/O BAR
constexpr const char* kDual = "PCI\\VEN_9710&DEV_9845";
constexpr uint32_t kUartClock = 14745600;
constexpr int32_t kFifoMode = 0x40000;
constexpr int32_t kInvalidHandle = 0x10111000;
constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 3;  // each open measures the chip, many times slower here
#else
constexpr int kRounds = 12;
#endif
// Calls per thread and round at most: a call that is never refused ends
// the round anyway.
constexpr int kCallsPerRound = 200000;

class UartRaceTest : public DriverFixture<UartRaceTest> {
 public:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 0);
    machine::PciDeviceSpec dual;
    dual.device = kDualSlot;
    dual.vendorId = 0x9710;
    dual.deviceId = 0x9845;
    dual.classCode = 0x070002;
    dual.interruptLine = 17;
    dual.bars[0] = {16, 0xE100, true};
    dual.msiVectors = 1;
    c.pciDevices = {dual};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    for (const machine::PciDeviceSpec& s : machineConfig().pciDevices) {
      nt::PciFunction f;
      f.device = s.device;
      f.vendorId = s.vendorId;
      f.deviceId = s.deviceId;
      f.classCode = s.classCode;
      f.service = u"OrvaneDrv";
      w.pciFunctions.push_back(f);
    }
    return w;
  }

 protected:
  void SetUp() override {
    dual0_ = std::make_unique<UartModel>(machine_.clock(), UartModel::Kind::Uart16550, kUartClock);
    dual1_ = std::make_unique<UartModel>(machine_.clock(), UartModel::Kind::Uart16550, kUartClock);
    dualCard_ = std::make_unique<uart::PciSerialCard>(
        *machine_.pci().function(0, kDualSlot, 0),
        std::vector<uart::PciSerialCard::Port>{{0, 0, 1, dual0_.get()}, {0, 8, 1, dual1_.get()}});
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    DriverFixture::SetUp();
    win32::ProcessThread in(*app_);
    QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
    void* tables = nullptr;
    ASSERT_EQ(::QX_activateDriver(&tables, 0), 0);
  }
  void TearDown() override {
    {
      QXC::Ticker running(machine_.clock(), QXC::Ticker::kSteps);
      DriverFixture::TearDown();
    }
    dualCard_.reset();
  }

  std::unique_ptr<UartModel> dual0_, dual1_;
  std::unique_ptr<uart::PciSerialCard> dualCard_;
};

TEST_F(UartRaceTest, CallsInFlightWhileThePortClosesFinishOrAreRefused) {
  const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The clock follows the chip through the open's measurement and through
    // the calls; time moves while the port is closed, too.
    QXC::UartTicker ticker(machine_.clock(), {dual0_.get()}, character / 64);
    int32_t handle = 0;
    {
      win32::ProcessThread in(*app_);
      const QXUartProperties properties{115200, 'n', 8, 1, 0};
      ASSERT_EQ(::QX_openUart(&handle, kDual, 0, &properties, 4096, 4096, kFifoMode | QX_FLAG_QUIET), 0);
    }
    std::atomic<int> started{0};
    std::atomic<bool> wrongCode{false};
    // Each caller loops in one kind of call until the handle is refused.
    auto caller = [&](int kind) {
      win32::ProcessThread in(*app_);
      started.fetch_add(1);
      uint8_t bytes[64] = {};
      for (int call = 0; call < kCallsPerRound; ++call) {
        int32_t code = 0;
        switch (kind) {
          case 0: {
            int32_t value = 0, lineError = 0;
            code = ::QX_recvUart(handle, &value, &lineError, QX_FLAG_QUIET);
            if (code == int32_t(QXERROR_NO_DATA)) code = 0;
            break;
          }
          case 1: {
            int32_t count = 0;
            code = ::QX_xmitUartBlock(handle, bytes, int32_t(sizeof bytes), &count, QX_FLAG_QUIET);
            if (code == int32_t(QXERROR_NO_MEMORY)) code = 0;  // the ring is full
            break;
          }
          default: {
            QXUartState s{};
            s.structSize = sizeof s;
            code = ::QX_getUartState(handle, &s, QX_FLAG_QUIET);
            break;
          }
        }
        if (code == kInvalidHandle) return;
        if (code != 0) {
          wrongCode = true;
          return;
        }
      }
    };
    std::vector<std::thread> callers;
    for (int kind = 0; kind < 3; ++kind) callers.emplace_back(caller, kind);
    while (started.load() < 3) std::this_thread::yield();
    // Let the calls get going, then close under them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round % 4));
    {
      win32::ProcessThread in(*app_);
      EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), 0);
    }
    for (std::thread& t : callers) t.join();
    EXPECT_FALSE(wrongCode.load()) << "a call on the closing port failed otherwise than for the closed handle";
    {
      win32::ProcessThread in(*app_);
      EXPECT_EQ(::QX_closeUart(handle, QX_FLAG_QUIET), kInvalidHandle) << "closed";
    }
    // The line finishes what the closed port left in the chip before the
    // next open measures it: the ticker moves time only for a settled chip.
    for (int step = 0; step < 100000 && !dual0_->settled(); ++step) machine_.clock().advance(dual0_->frameTime());
    ASSERT_TRUE(dual0_->settled());
  }
}

}  // namespace
}  // namespace orvane_test
