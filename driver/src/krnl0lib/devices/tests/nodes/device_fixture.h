// The simulated PC with Windows, OrvaneDrv loaded through a client's open,
// a root device and a PCI function that no driver serves (PnP nodes of a
// test attach above them), and the driver's real-time device bound to it.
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

class DeviceFixture : public ::testing::Test {
 protected:
  static nt::WindowsConfig config() {
    nt::WindowsConfig c;
    c.rootDevices.push_back({u"ROOT\\QXTEST_DEVICE", u"", u"", u"Test device"});
    nt::PciFunction nic;
    nic.bus = 2;
    nic.device = 0;
    nic.vendorId = 0x8086;
    nic.deviceId = 0x1533;
    nic.subsystem = 0x00008086;
    nic.revision = 3;
    nic.classCode = 0x020000;
    nic.description = u"I210";
    c.pciFunctions.push_back(nic);
    return c;
  }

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

  // The platform's node of the root or PCI device whose device id starts
  // with prefix.
  nt::DeviceNode* platformNode(const std::u16string& prefix) {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->deviceId.rfind(prefix, 0) == 0) return node;
    }
    return nullptr;
  }

  static bool reported(int code, const char* text) { return QXC::_reported(code, text); }

  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_{config()};
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  // The node findNode answers, for comparison only: the lookup's reference
  // is given back at once.
  QXC::DeviceNode* foundNode(const char* name) {
    QXC::DeviceNode* node = service_->findNode(name);
    if (node != nullptr) node->releaseReference();
    return node;
  }

  QXC::DeviceNodeSvc* service_ = nullptr;
};

}  // namespace orvane_test
