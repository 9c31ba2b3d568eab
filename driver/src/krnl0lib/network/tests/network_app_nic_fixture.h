// An application of the user-mode library on an activated driver whose PC
// has an Ethernet function on its PCI bus (given to the driver by Windows) on
// the virtual wire, an I210 unless a fixture names another board: the adapter
// is opened by its device name.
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
#include <functional>
#include <memory>
#include <string>

namespace orvane_test {

inline constexpr uint8_t kSlot = 3;
inline constexpr const char* kDevice = "PCI\\VEN_8086&DEV_1533";
inline constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
inline const uint8_t kStationMac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, 0x27};

// A board on the PCI bus at kSlot: its function record, the register model
// behind it and the device name an application opens it by.
struct NicBoard {
  const char* name;
  const char* device;
  std::function<machine::PciDeviceSpec()> spec;
  std::function<std::unique_ptr<devices::PciNicModel>(machine::Machine&, net::Switch*)> model;
};

inline const NicBoard& i210Board() {
  static const NicBoard board{
      "I210", kDevice, [] { return devices::igb::pciSpec(devices::igb::i210Profile(), kSlot, 0xF0000000, 0xF0100000, 19); },
      [](machine::Machine& m, net::Switch* wire) -> std::unique_ptr<devices::PciNicModel> {
        return std::make_unique<devices::igb::IgbModel>(m, kSlot, devices::igb::i210Profile(), wire, kStationMac);
      }};
  return board;
}

inline machine::MachineConfig nicMachine(const NicBoard& board = i210Board()) {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.pciDevices = {board.spec()};
  return c;
}

// Windows sees the function as the PCI bus reports it, subsystem included.
inline nt::WindowsConfig nicWindows(const NicBoard& board = i210Board()) {
  const machine::PciDeviceSpec spec = board.spec();
  nt::WindowsConfig w;
  nt::PciFunction f;
  f.device = kSlot;
  f.vendorId = spec.vendorId;
  f.deviceId = spec.deviceId;
  f.subsystem = uint32_t(spec.subsystemId) << 16 | spec.subsystemVendorId;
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
  explicit NetworkAppNic(const NicBoard& board = i210Board())
      : board_(board), machine_(nicMachine(board)), windows_(nicWindows(board)) {}

  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    model_ = board_.model(machine_, &wire_);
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

  const NicBoard& board_;
  machine::Machine machine_;
  nt::Windows windows_;
  net::Switch wire_;
  std::unique_ptr<devices::PciNicModel> model_;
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
