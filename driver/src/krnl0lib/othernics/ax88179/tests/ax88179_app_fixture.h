// An application of the user-mode library on an activated driver whose PC
// has an XHCI model (given to the driver by Windows) with the AX88179 model
// behind its first root port, the model's station on the wire: the running
// system starts the host, enumerates the device and takes its kind from the
// USB device table; the adapter is opened by its XHCI name.
#pragma once

#include "OrvaneDrv.h"
#include "clocks/clock_fixture.h"
#include "cpl/errorreport.h"
#include "devices/ax88179/ax88179_model.h"
#include "devices/xhci/xhci_model.h"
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

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane_test {

inline constexpr uint8_t kXhciSlot = 6;
inline constexpr uint64_t kXhciBar0 = 0xF0400000;
inline constexpr const char* kAsix = "XHCI\\VID_0B95&PID_1790";
inline constexpr char16_t kClockKey[] = u"\\Registry\\Machine\\SOFTWARE\\Velora\\Modules\\Clock";
inline const uint8_t kAsixMac[6] = {0x02, 0x0B, 0x95, 0x17, 0x90, 0x01};

// The count can exceed what is kept, so the loop stops at kKept. Tests stream the result into
// their assertions to show the driver's own errors on a failure.
inline std::string reports() {
  std::string all;
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) all += std::string(QXC::ReportedErrors::recent(i).text) + "\n";
  return all;
}

// Needs an exact match with the message field, not the text field that reports() prints, and
// searches only the errors still kept.
inline bool reported(const char* text) {
  const int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
  for (int i = 0; i < kept; ++i) {
    if (std::string(QXC::ReportedErrors::recent(i).message) == text) return true;
  }
  return false;
}

// A station of the test's own on the wire: keeps what reaches it.
class WireStation : public net::SwitchPort {
 public:
  // The switch must outlive the station, whose destructor detaches the port. A station local to a
  // test body meets this, since the fixture's wire_ goes later.
  explicit WireStation(net::Switch& wire) : wire_(wire), port_(wire.attach(this)) {}
  ~WireStation() override { wire_.detach(port_); }
  void deliver(const uint8_t* frame, uint32_t length) override {
    // The lock lets a test poll frames() while the wire delivers; the bytes are copied into a
    // vector of the station's own.
    std::lock_guard<std::mutex> hold(lock_);
    frames_.emplace_back(frame, frame + length);
  }
  void send(const std::vector<uint8_t>& frame) { wire_.transmit(port_, frame.data(), uint32_t(frame.size())); }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    frames_.clear();
  }
  // Returns a copy, so the caller can compare frames without the lock while more arrive.
  std::vector<std::vector<uint8_t>> frames() {
    std::lock_guard<std::mutex> hold(lock_);
    return frames_;
  }

 private:
  net::Switch& wire_;
  int port_;
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> frames_;
};

class Ax88179App : public ::testing::Test {
 protected:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    c.pciDevices = {devices::XhciModel::spec(kXhciSlot, kXhciBar0)};
    return c;
  }
  // Describes to Windows the same PCI function that machineConfig() puts in the machine; both take
  // it from one spec with the same slot and BAR, so the two views agree.
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    const machine::PciDeviceSpec s = devices::XhciModel::spec(kXhciSlot, kXhciBar0);
    nt::PciFunction f;
    f.device = s.device;
    f.vendorId = s.vendorId;
    f.deviceId = s.deviceId;
    f.classCode = s.classCode;
    // Must equal the name under which SetUp registers DriverEntry.
    f.service = u"OrvaneDrv";
    w.pciFunctions.push_back(f);
    return w;
  }

  // The controller and the device behind it are in place, and the registry values written, before
  // the driver is registered, opened and activated, so activation finds all of them.
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    xhci_ = std::make_unique<devices::XhciModel>(machine_, *machine_.pci().function(0, kXhciSlot, 0));
    xhci_->attach(1, &asix_);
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
  // Undoes SetUp from the driver outwards: close it from a process thread, end the process, unload
  // the drivers, and only then drop the ticker and the controller model. The inner block ends the
  // process thread before app_ is destroyed.
  void TearDown() override {
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    ticker_.reset();
    xhci_.reset();
    // This global outlives the fixture, so it is cleared to keep the next test in the same run
    // from starting with a pointer into this one's driver.
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  // Waits (bounded) until the adapter's link bit reads as wanted.
  bool linkBecomes(int32_t h, bool up) {
    QXNetworkAdapterState state{};
    state.structSize = sizeof state;
    // 4000 polls with 500 microseconds between them wait at least 2 seconds before giving up.
    for (int i = 0; i < 4000; ++i) {
      if (::QX_getNetworkAdapterState(h, &state, 0) != 0) return false;
      // Only bit 0 is compared, because linkState carries more than the link bit: 0x40001 at
      // gigabit full duplex.
      if (((state.linkState & 1) != 0) == up) return true;
      usleep(500);
    }
    return false;
  }

  // Members are built in this order and destroyed in reverse: asix_ takes the address of wire_, so
  // wire_ has to stay above it.
  machine::Machine machine_{machineConfig()};
  nt::Windows windows_{windowsConfig()};
  net::Switch wire_;
  devices::ax88179::Ax88179Model asix_{&wire_, kAsixMac};
  std::unique_ptr<devices::XhciModel> xhci_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  std::unique_ptr<QXC::Ticker> ticker_;
};

// Gives both pools the same length and leaves all other fields zero; a test sets extra flags, such
// as jumbo frames, on the result.
inline QXNetworkAdapterConfig config(int32_t pools) {
  QXNetworkAdapterConfig c{};
  c.structSize = sizeof c;
  c.recvPoolLength = pools;
  c.sendPoolLength = pools;
  return c;
}

}  // namespace orvane_test
