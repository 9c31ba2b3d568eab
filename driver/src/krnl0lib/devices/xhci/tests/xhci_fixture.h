// The simulated PC with an XHCI model that Windows hands to OrvaneDrv, a
// CDC-style serial adapter on its first root port, and the driver's
// controller started on it.
#pragma once

#include "krnl0lib/devices/tests/driver_fixture.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "machine/pci.h"
#include "devices/xhci/cdc_serial_model.h"
#include "devices/xhci/xhci_model.h"

#include <memory>
#include <vector>

namespace orvane_test {

constexpr uint8_t kXhciSlot = 6;
constexpr uint64_t kXhciBar0 = 0xF0400000;

// What every XHCI test on the simulated PC holds: the driver's controller on
// a node Windows handed to OrvaneDrv, the USB node and device opened on one
// of its ports, and the endpoints opened on that device. Driver calls that
// may sleep run on a helper thread while the test thread moves the virtual
// clock on.
template <class Fixture>
class XhciDriverFixture : public DriverFixture<Fixture> {
 protected:
  // Starts the driver's controller on the PCI node found by name.
  void startController(const char* name) {
    QXC::DeviceNode* found = nullptr;
    ASSERT_EQ(this->service_->findByName(&found, QXC::kMaskPnp, name, "", ""), 0);
    found->releaseReference();
    node_ = static_cast<QXC::PciNode*>(found);
    run([&] { ASSERT_EQ(QXC::XhciController::create(node_, &controller_), 0); });
    ASSERT_NE(controller_, nullptr);
  }
  // Endpoints, device, USB node and controller go, in this order.
  void releaseDriverSide() {
    if (controller_ == nullptr && usbNode_ == nullptr) return;
    run([&] {
      endpoints_.clear();
      device_.reset();
      if (usbNode_ != nullptr) usbNode_->releaseReference();
      usbNode_ = nullptr;
      if (controller_ != nullptr) controller_->release();
      controller_ = nullptr;
    });
  }

  // Runs body on a Windows thread while the virtual clock moves on.
  template <typename Body>
  void run(Body body) {
    QXC::whileAdvancing(this->machine_, body);
  }

  // The device on port addressed, opened and configured.
  void openDevice(uint32_t port) {
    run([&] {
      ASSERT_EQ(controller_->attachPort(port, &usbNode_), 0);
      ASSERT_FALSE(usbNode_->claim(true, 0));
      device_ = QXC::_Ptr<QXC::XhciDevice>(new QXC::XhciDevice(usbNode_));
      ASSERT_EQ(device_->init(), 0);
    });
  }
  QXC::XhciEndPoint* open(int32_t address, int32_t size = 64, int32_t count = 16) {
    endpoints_.emplace_back();
    int32_t code = -1;
    run([&] { code = device_->createEndPoint(&endpoints_.back(), address, size, count, false); });
    return code == 0 ? endpoints_.back().get() : nullptr;
  }

  QXC::PciNode* node_ = nullptr;
  QXC::XhciController* controller_ = nullptr;
  QXC::XhciUsbNode* usbNode_ = nullptr;
  QXC::_Ptr<QXC::XhciDevice> device_;
  std::vector<QXC::_Ptr<QXC::XhciEndPoint>> endpoints_;
};

class XhciFixture : public XhciDriverFixture<XhciFixture> {
 public:
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    c.pciDevices = {devices::XhciModel::spec(kXhciSlot, kXhciBar0)};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    const machine::PciDeviceSpec s = devices::XhciModel::spec(kXhciSlot, kXhciBar0);
    nt::PciFunction f;
    f.device = s.device;
    f.vendorId = s.vendorId;
    f.deviceId = s.deviceId;
    f.classCode = s.classCode;
    f.service = u"OrvaneDrv";
    w.pciFunctions.push_back(f);
    return w;
  }

 protected:
  void SetUp() override {
    XhciDriverFixture<XhciFixture>::SetUp();
    model_ = std::make_unique<devices::XhciModel>(machine_, *machine_.pci().function(0, kXhciSlot, 0));
    model_->attach(1, &serial_);
    startController("PCI\\VEN_1033&DEV_0194");
  }
  void TearDown() override {
    releaseDriverSide();
    model_.reset();
    XhciDriverFixture<XhciFixture>::TearDown();
  }

  // Port 1 addressed and its device opened and configured.
  void openSerial() { openDevice(1); }

  devices::CdcSerialModel serial_;
  std::unique_ptr<devices::XhciModel> model_;
};

}  // namespace orvane_test
