// The PC of the serial-port tests: two PCI serial cards, one with two 16550
// ports in an I/O BAR and one with a 16C950 in a memory BAR, their chips'
// models, and the driver loaded and activated with the clock following them.
#pragma once

#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "devices/uart/pci_serial_card.h"
#include "devices/uart/uart_model.h"
#include "krnl0lib/devices/tests/driver_fixture.h"
#include "nt/registry.h"

#include <memory>
#include <vector>

namespace orvane_test {

constexpr uint8_t kDualSlot = 3;    // 9710:9845, two 16550 ports in an I/O BAR
constexpr uint8_t kOxfordSlot = 4;  // 1415:C158, one 16C950 in a memory BAR
constexpr const char* kDual = "PCI\\VEN_9710&DEV_9845";
constexpr const char* kOxford = "PCI\\VEN_1415&DEV_C158";
constexpr uint32_t kUartClock = 14745600;
constexpr int32_t kFifoMode = 0x40000;
constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";

template <class Fixture>
class UartCardFixture : public DriverFixture<Fixture> {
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
  using UartModel = uart::UartModel;

  void SetUp() override {
    machine::Clock& clock = this->machine_.clock();
    dual0_ = std::make_unique<UartModel>(clock, UartModel::Kind::Uart16550, kUartClock);
    dual1_ = std::make_unique<UartModel>(clock, UartModel::Kind::Uart16550, kUartClock);
    oxford_ = std::make_unique<UartModel>(clock, UartModel::Kind::Uart16C950, kUartClock);
    dualCard_ = std::make_unique<uart::PciSerialCard>(
        *this->machine_.pci().function(0, kDualSlot, 0),
        std::vector<uart::PciSerialCard::Port>{{0, 0, 1, dual0_.get()}, {0, 8, 1, dual1_.get()}});
    oxfordCard_ = std::make_unique<uart::PciSerialCard>(*this->machine_.pci().function(0, kOxfordSlot, 0),
                                                        std::vector<uart::PciSerialCard::Port>{{0, 0, 1, oxford_.get()}});
    this->windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    this->windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    DriverFixture<Fixture>::SetUp();
    win32::ProcessThread in(*this->app_);
    QXC::Ticker running(this->machine_.clock(), QXC::Ticker::kSteps);
    ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
    void* tables = nullptr;
    ASSERT_EQ(::QX_activateDriver(&tables, 0), 0);
  }
  void TearDown() override {
    {
      QXC::Ticker running(this->machine_.clock(), QXC::Ticker::kSteps);
      DriverFixture<Fixture>::TearDown();
    }
    dualCard_.reset();
    oxfordCard_.reset();
  }

  // A close waits on the clock for a card interrupt that is inside the
  // port (in 1 ms steps of the platform clock): time must move meanwhile,
  // or the wait never ends. The caller runs in the application's thread.
  int32_t closeWhileTimeMoves(int32_t handle, int32_t flags = 0) {
    QXC::Ticker running(this->machine_.clock(), QXC::Ticker::kSteps);
    return ::QX_closeUart(handle, flags);
  }

  std::unique_ptr<UartModel> dual0_, dual1_, oxford_;
  std::unique_ptr<uart::PciSerialCard> dualCard_, oxfordCard_;
};

}  // namespace orvane_test
