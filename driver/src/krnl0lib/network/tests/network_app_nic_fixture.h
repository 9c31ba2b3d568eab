// An application of the user-mode library on an activated driver whose PC
// has an I210 on its PCI bus (given to the driver by Windows) on the virtual
// wire: the adapter is opened by its device name.
#pragma once

#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "cpl/errorreport.h"
#include "devices/igb/igb_model.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "net/switch.h"
#include "nt/io.h"
#include "nt/registry.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace orvane_test {

inline constexpr uint8_t kSlot = 3;
inline constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
inline constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
inline const uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x27};

inline machine::MachineConfig nicMachine() {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kSlot, 0xF0000000, 0xF0100000, 19)};
  return c;
}

inline nt::WindowsConfig nicWindows() {
  nt::WindowsConfig w;
  nt::PciFunction f;
  f.device = kSlot;
  f.vendorId = 0x8086;
  f.deviceId = 0x1533;
  f.classCode = 0x020000;
  f.service = u"OrvaneDrv";
  w.pciFunctions.push_back(f);
  return w;
}

inline bool reported(const char* text) {
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    if (std::string(QXC::ReportedErrors::recent(i).message) == text) return true;
  }
  return false;
}

inline std::string reports() {
  std::string all;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) all += std::string(QXC::ReportedErrors::recent(i).text) + "\n";
  return all;
}

class NetworkAppNic : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    model_ = std::make_unique<devices::igb::IgbModel>(machine_, kSlot, devices::igb::i210Profile(), &wire_, kStationMac);
    windows_.registry().setDword(kClockKey, u"DisablePmTimer", 1);
    windows_.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    app_ = win32::Process::create("app.exe", true);
    ticker_ = std::make_unique<QXC::Ticker>(machine_.clock(), QXC::Ticker::kSteps);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    void* tables = nullptr;
    ASSERT_EQ(QX_activateDriver(&tables, 0), 0) << reports();
  }
  void TearDown() override {
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    ticker_.reset();
    model_.reset();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  machine::Machine machine_{nicMachine()};
  nt::Windows windows_{nicWindows()};
  net::Switch wire_;
  std::unique_ptr<devices::igb::IgbModel> model_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  std::unique_ptr<QXC::Ticker> ticker_;
};

inline QXNetworkAdapterConfig config(int32_t pools) {
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = pools;
  c.sendPoolLength = pools;
  return c;
}

}  // namespace orvane_test
