// The simulated PC on which PCI functions run with their own Windows driver
// (nt::WindowsNicDriver, which records the PnP requests that reach it), the
// driver loaded and prepared (switch nodes on the PCI root bus), and the
// user-mode device controller program that serves the driver's requests. The fixture names
// its PC through static machineConfig() and windowsConfig().
#pragma once

#include "OrvaneDrv.h"
#include "cpl/errorreport.h"
#include "cpl/tests/reported.h"
#include "device_controller_program.h"
#include "kernel/handle.h"
#include "kernel/pcinode.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"
#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/pci.h"
#include "nt/io.h"
#include "nt/mm.h"
#include "nt/pnp.h"
#include "nt/system.h"
#include "nt/windows_nic_driver.h"
#include "qxapitable.h"
#include "win32/device_controller.h"
#include "win32/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvane_test {

constexpr UCHAR R = IRP_MN_QUERY_DEVICE_RELATIONS;  // a switch node's refresh

// ---- the fixture ----------------------------------------------------------------------

// The PC of most switch tests: one I210 (MSI and a line) at slot, run by
// Windows's network driver until it is switched.
inline machine::MachineConfig i210Machine(uint8_t slot) {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  machine::PciDeviceSpec i210;
  i210.device = slot;
  i210.vendorId = 0x8086;
  i210.deviceId = 0x1533;
  i210.subsystemVendorId = 0x8086;
  i210.revision = 3;
  i210.classCode = 0x020000;
  i210.interruptLine = 19;
  i210.bars[0] = {0x20000, 0xF0000000};
  i210.msiVectors = 1;
  c.pciDevices = {i210};
  return c;
}
inline nt::WindowsConfig windowsNicConfig(const machine::MachineConfig& machine) {
  nt::WindowsConfig w;
  w.pciFunctions = {nt::WindowsNicDriver::functionFor(machine.pciDevices[0])};
  return w;
}

template <class Fixture>
class SwitchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    attachment_ = std::make_unique<machine::ThreadAttachment>(0);
    windows_.io().registerDriver(u"OrvaneDrv", &DriverEntry);
    windows_.io().bindHardwareId(u"OrvaneDrv\\VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    // The virtual devices the driver publishes for its interrupts.
    windows_.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
    windows_.io().bindHardwareId(u"VELORA_INTERRUPT_DEVICE", u"OrvaneDrv");
    // The driver's installation serves the switched identities of the
    // functions it knows.
    for (const machine::PciDeviceSpec& s : Fixture::machineConfig().pciDevices) {
      char id[64];
      std::snprintf(id, sizeof id, "Velora-OrvaneDrv-PCI\\VEN_%04X&DEV_%04X", s.vendorId, s.deviceId);
      windows_.io().bindHardwareId(std::u16string(id, id + std::strlen(id)), u"OrvaneDrv");
    }
    app_ = win32::Process::create("app.exe", true);
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_openDriver(), 0);
    windows_.io().loadDriver(nt::WindowsNicDriver::kService);
    // Preparing the driver puts switch nodes on the PCI root bus.
    ASSERT_EQ(::QX_prepareDriver(nullptr, QX_FLAG_QUIET), 0);
    service_ = QXC::_deviceNodeSvc();
    ASSERT_NE(service_, nullptr);
    for (const machine::PciDeviceSpec& s : Fixture::machineConfig().pciDevices) {
      ASSERT_EQ(function(s.device)->state, nt::DeviceNode::State::Started);
      ASSERT_EQ(stack(s.device), (std::vector<std::u16string>{u"\\Driver\\PCI", u"\\Driver\\WinNic"}));
    }
    nic_.take();
    QXC::ReportedErrors::clear();
  }
  void TearDown() override {
    stopController();
    {
      win32::ProcessThread in(*app_);
      QX_closeDriver();
    }
    app_.reset();
    windows_.io().unloadAll();
    QXC::_systemStatus = nullptr;
    attachment_.reset();
  }

  // The device node of the function at slot, whatever ids its stack answers now.
  nt::DeviceNode* function(uint8_t slot) {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->busOwned && node->legacyBus == PCIBus && node->address == uint32_t(slot) << 16) return node;
    }
    return nullptr;
  }
  // The drivers of the function's stack, bottom up.
  std::vector<std::u16string> stack(uint8_t slot) {
    std::vector<std::u16string> names;
    for (DEVICE_OBJECT* d = function(slot)->pdo; d != nullptr; d = d->AttachedDevice) {
      const UNICODE_STRING& name = d->DriverObject->DriverName;
      names.emplace_back(name.Buffer, name.Length / 2);
    }
    return names;
  }

  // The controller program, in the fixture's application process.
  void startController() {
    controller_ = std::make_unique<orvane::DeviceControllerProgram>(*app_);
    ASSERT_EQ(controller_->start(), 0);
  }
  void stopController() { controller_.reset(); }
  // The controller operations served since the last call.
  std::vector<uint32_t> operations() {
    return controller_ != nullptr ? controller_->operations() : std::vector<uint32_t>{};
  }

  int32_t switchDynamically(const char* device, QXC::DeviceNode** out) {
    win32::ProcessThread in(*app_);
    return service_->switchByName(out, device, "", "", QXC::kSwitchDynamic);
  }

  machine::Machine machine_{Fixture::machineConfig()};
  nt::Windows windows_{Fixture::windowsConfig()};
  nt::WindowsNicDriver nic_{windows_};
  std::unique_ptr<machine::ThreadAttachment> attachment_;
  std::unique_ptr<win32::Process> app_;
  QXC::DeviceNodeSvc* service_ = nullptr;
  std::unique_ptr<orvane::DeviceControllerProgram> controller_;
};

}  // namespace orvane_test
