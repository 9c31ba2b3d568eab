// Serial ports through the QX_ functions of an application: two PCI serial
// cards on the simulated PC (a two-port card with 16550s and MSI, a one-port
// card with a 16C950 on its interrupt line), handed to the driver by
// Windows; each port's far end is a device at the same setting.
#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/serial_peer.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/tests/driver_fixture.h"
#include "krnl0lib/devices/uart/tests/uart_ticker.h"
#include "nt/registry.h"

#include <memory>
#include <vector>

namespace orvane_test {
namespace {

using uart::SerialPeer;
using uart::UartModel;

constexpr uint8_t kDualSlot = 3;    // 9710:9845, two 16550 ports in an I/O BAR
constexpr uint8_t kOxfordSlot = 4;  // 1415:C158, one 16C950 in a memory BAR
constexpr const char* kDual = "PCI\\VEN_9710&DEV_9845";
constexpr const char* kOxford = "PCI\\VEN_1415&DEV_C158";
constexpr uint32_t kUartClock = 14745600;
constexpr int32_t kFifoMode = 0x40000;
constexpr int32_t kNineBit = 0x80000;
constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";

class UartApiTest : public DriverFixture<UartApiTest> {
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
    machine::PciDeviceSpec oxford;
    oxford.device = kOxfordSlot;
    oxford.vendorId = 0x1415;
    oxford.deviceId = 0xC158;
    oxford.classCode = 0x070006;
    oxford.interruptLine = 18;
    oxford.bars[0] = {0x1000, 0xF0300000};
    c.pciDevices = {dual, oxford};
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
    oxford_ = std::make_unique<UartModel>(machine_.clock(), UartModel::Kind::Uart16C950, kUartClock);
    dualCard_ = std::make_unique<uart::PciSerialCard>(
        *machine_.pci().function(0, kDualSlot, 0),
        std::vector<uart::PciSerialCard::Port>{{0, 0, 1, dual0_.get()}, {0, 8, 1, dual1_.get()}});
    oxfordCard_ = std::make_unique<uart::PciSerialCard>(*machine_.pci().function(0, kOxfordSlot, 0),
                                                        std::vector<uart::PciSerialCard::Port>{{0, 0, 1, oxford_.get()}});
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
    oxfordCard_.reset();
  }

  // Opens while the clock follows the chip through its measurement.
  int32_t open(int32_t* handle, const char* name, int32_t port, UartModel& model, QXUartProperties properties,
               int32_t flags, int32_t recvLength = 70000, int32_t xmitLength = 4096) {
    const uint64_t character = uint64_t(10) * 16 * 32 * 10000000 / kUartClock;
    QXC::UartTicker ticker(machine_.clock(), {&model}, character / 64);
    win32::ProcessThread in(*app_);
    return ::QX_openUart(handle, name, port, &properties, recvLength, xmitLength, flags);
  }

  // Both directions at once until count bytes went each way; a bound on
  // the rounds keeps a stuck port from hanging the test.
  void exchange(int32_t handle, UartModel& model, SerialPeer& peer, size_t count, uint32_t seed) {
    std::vector<uint8_t> out(count), back(count);
    for (size_t i = 0; i < count; ++i) {
      out[i] = uint8_t(i * 7 + seed);
      back[i] = uint8_t(i * 13 + seed + 1);
    }
    std::vector<uint8_t> in;
    in.reserve(count);
    peer.send(back.data(), back.size());
    // Four characters per step: the FIFO holds 16.
    QXC::UartTicker ticker(machine_.clock(), {&model}, 4 * model.frameTime());
    win32::ProcessThread thread(*app_);
    size_t sent = 0;
    for (int round = 0; round < 2000000 && (sent < count || in.size() < count || peer.receivedCount() < count);
         ++round) {
      if (sent < count) {
        int32_t free = 0;
        ASSERT_EQ(::QX_xmitUartBlock(handle, nullptr, 0, &free, QX_FLAG_QUIET), 0);
        if (free > 0) {
          int32_t queued = 0;
          const int32_t n = int32_t(std::min<size_t>(size_t(free), std::min<size_t>(count - sent, 1024)));
          ASSERT_EQ(::QX_xmitUartBlock(handle, out.data() + sent, n, &queued, QX_FLAG_QUIET), 0);
          sent += size_t(queued);
        }
      }
      uint8_t buffer[1024];
      int32_t got = 0;
      const int32_t code = ::QX_recvUartBlock(handle, buffer, int32_t(sizeof buffer), &got, QX_FLAG_QUIET);
      ASSERT_TRUE(code == 0 || code == int32_t(QXERROR_NO_DATA)) << std::hex << code;
      in.insert(in.end(), buffer, buffer + got);
      // Without FIFO mode the interrupt routine alone moves the data; the
      // application looks at the line state meanwhile.
      if (got == 0) {
        QXUartState s{};
        s.structSize = sizeof s;
        ASSERT_EQ(::QX_getUartState(handle, &s, 0), 0);
      }
    }
    ASSERT_EQ(in.size(), count);
    EXPECT_TRUE(in == back) << "the far end's bytes arrive unchanged";
    const std::vector<SerialPeer::Received> received = peer.received();
    ASSERT_EQ(received.size(), count);
    size_t wrong = 0;
    for (size_t i = 0; i < count; ++i)
      wrong += received[i].value != out[i] || received[i].parityError || received[i].framingError;
    EXPECT_EQ(wrong, 0u) << "the port's bytes reach the far end unchanged";
  }

  QXUartState state(int32_t handle) {
    QXUartState s{};
    s.structSize = sizeof s;
    win32::ProcessThread in(*app_);
    EXPECT_EQ(::QX_getUartState(handle, &s, 0), 0);
    return s;
  }

  int32_t close(int32_t handle) {
    win32::ProcessThread in(*app_);
    return ::QX_closeUart(handle, 0);
  }

  std::unique_ptr<UartModel> dual0_, dual1_, oxford_;
  std::unique_ptr<uart::PciSerialCard> dualCard_, oxfordCard_;
};

TEST_F(UartApiTest, SixtyFourKilobytesBothWaysAtEachRate) {
  // 64 KB at the top rate; the slower rates carry 16 KB to keep the test short.
  for (int32_t baud : {9600, 115200, 921600}) {
    const size_t kBytes = baud == 921600 ? 65536 : 16384;
    SCOPED_TRACE(baud);
    SerialPeer peer(machine_.clock(), {uint32_t(baud), 'n', 8, 1, false});
    peer.connect(dual0_.get());
    dual0_->connect(&peer);
    int32_t handle = 0;
    ASSERT_EQ(open(&handle, kDual, 0, *dual0_, QXUartProperties{baud, 'n', 8, 1, 0}, kFifoMode), 0);
    ASSERT_NE(handle, 0);
    EXPECT_EQ(dual0_->baudRate(), uint32_t(baud));
    exchange(handle, *dual0_, peer, kBytes, uint32_t(baud));
    const QXUartState s = state(handle);
    EXPECT_EQ(s.properties.baudRate, baud);
    EXPECT_EQ(s.xmitCount, int32_t(kBytes));
    EXPECT_EQ(s.recvCount, int32_t(kBytes));
    EXPECT_EQ(s.errorCount, 0);
    EXPECT_EQ(s.overflowCount, 0);
    EXPECT_EQ(s.xmitFree, 4096);
    EXPECT_GT(dualCard_->interruptsSent(), 0u);
    EXPECT_EQ(s.recvAvailable, 0);
    EXPECT_EQ(close(handle), 0);
    dual0_->connect(nullptr);
  }
}

TEST_F(UartApiTest, The950OnItsInterruptLineCarriesBothWays) {
  SerialPeer peer(machine_.clock(), {460800, 'e', 8, 1, false});
  peer.connect(oxford_.get());
  oxford_->connect(&peer);
  int32_t handle = 0;
  ASSERT_EQ(open(&handle, kOxford, 0, *oxford_, QXUartProperties{460800, 'e', 8, 1, 0}, 0), 0);
  EXPECT_EQ(oxford_->baudRate(), 460800u);
  exchange(handle, *oxford_, peer, 16384, 5);
  EXPECT_GT(oxfordCard_->interruptsSent(), 100u) << "the line interrupt moved the data";
  EXPECT_EQ(state(handle).recvCount, 16384);
  EXPECT_EQ(close(handle), 0);
  oxford_->connect(nullptr);
}

}  // namespace
}  // namespace orvane_test
