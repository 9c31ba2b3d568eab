// The part of a device test fixture that every simulated PC shares: the
// driver registered with Windows and loaded through a client's open, its
// real-time device bound, and all of it taken down again after each test.
// The fixture names its PC through static machineConfig() and
// windowsConfig().
#pragma once

#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "cpl/tests/reported.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/pnp.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvane_test {

template <class Fixture>
class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"OrvaneDrv\\VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    app_ = win32::Process::create("app.exe", true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    service_ = QXC::_deviceNodeSvc();
    ASSERT_NE(service_, nullptr);
    QXC::ReportedErrors::clear();
  }
  void TearDown() override {
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  static bool reported(int code, const char* text) { return QXC::_reported(code, text); }

  machine::Machine machine_{Fixture::machineConfig()};
  nt::Windows windows_{Fixture::windowsConfig()};
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  QXC::DeviceNodeSvc* service_ = nullptr;
};

}  // namespace orvane_test
