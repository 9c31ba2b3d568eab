// The simulated PC with Windows on it and OrvaneDrv registered as the driver
// of its system device and of its real-time device: the first open through
// the library loads it.
#pragma once

#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "nt/io.h"
#include "nt/mm.h"
#include "nt/system.h"
#include "win32/device_io.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvane_test {

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_.io().registerDriver(u"OrvaneDrv", entry());
    // As its INF does: the activation's real-time connector publishes this
    // device and waits for the driver to start it.
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    QXC::ReportedErrors::clear();
    poolBefore_ = windows_.memory().usage().poolBlocks;
  }
  void TearDown() override {
    windows_.io().unloadAll();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }
  virtual DRIVER_INITIALIZE entry() { return &DriverEntry; }

  // True when a report with this code and text was made since the last clear.
  static bool reported(int code, const char* text) {
    int kept = std::min(QXC::ReportedErrors::count(), int(QXC::ReportedErrors::kKept));
    for (int i = 0; i < kept; ++i) {
      QXC::ReportedError e = QXC::ReportedErrors::recent(i);
      if (e.code == code && std::string(e.message) == text) return true;
    }
    return false;
  }

  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  size_t poolBefore_ = 0;
};

}  // namespace orvane_test
