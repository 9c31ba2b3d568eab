// The simulated PC with an XHCI model that Windows hands to OrvaneDrv, a
// CDC-style serial adapter (with the ids of the table's USB serial entry) on
// its first root port, and the controller that the running system started
// on it when Windows started the PCI node.
#pragma once

#include "clocks/clock_fixture.h"
#include "krnl0lib/devices/tests/driver_fixture.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/devices/xhci/xhcihost.h"
#include "krnl0lib/realtime/tests/core/test_waits.h"
#include "machine/pci.h"
#include "devices/xhci/cdc_serial_model.h"
#include "devices/xhci/xhci_model.h"

#include <memory>
#include <thread>
#include <vector>

namespace orvane_test {

constexpr uint8_t kXhciSlot = 6;
constexpr uint64_t kXhciBar0 = 0xF0400000;
// The USB serial entry of the XHCI USB device table.
constexpr uint16_t kSerialVendorId = 0x1546;
constexpr uint16_t kSerialProductId = 0x01A8;

// What every XHCI test on the simulated PC holds: the controller that the
// running system started on a node Windows handed to OrvaneDrv, the USB node
// and device opened on one of its ports, and the endpoints opened on that
// device. Driver calls that may sleep run on a helper thread while the test
// thread moves the virtual clock on.
template <class Fixture>
class XhciDriverFixture : public DriverFixture<Fixture> {
 protected:
  // The host stops (its commands may wait for a controller that runs on
  // its own clock) while time moves; the rest of the driver goes with time
  // standing still, as every driver test has it.
  void TearDown() override {
    releaseDriverSide();
    if (node_ != nullptr) run([&] { QXC::_stopXhciHost(node_); });
    DriverFixture<Fixture>::TearDown();
  }

  // Runs body on the test thread while a helper follows the deadlines of
  // the virtual clock (a far one only once it stays: a thread being stopped
  // is given its time).
  template <typename Body>
  void onThisThread(Body body) {
    QXC::Ticker ticker(this->machine_.clock(), QXC::Ticker::kDeadlines);
    body();
  }

  // The controller the running system started on the PCI node found by name.
  void startController(const char* name) {
    QXC::DeviceNode* found = nullptr;
    ASSERT_EQ(this->service_->findByName(&found, QXC::kMaskPnp, name, "", ""), 0);
    found->releaseReference();
    node_ = static_cast<QXC::PciNode*>(found);
    controller_ = node_->xhciHost;
    ASSERT_NE(controller_, nullptr);
  }
  // Endpoints and device go; the USB nodes and the controller stay with the
  // running system.
  void releaseDriverSide() {
    if (controller_ == nullptr) return;
    run([&] {
      endpoints_.clear();
      device_.reset();
      usbNode_ = nullptr;
    });
    controller_ = nullptr;
  }

  // Whether the running system by itself (its event thread, on the
  // controller's port change interrupt) brings the node of a root port to
  // the wanted state; bounded.
  bool nodeBecomes(uint32_t port, bool present) {
    bool reached = false;
    onThisThread([&] {
      for (int round = 0; round < 100000 && !reached; ++round) {
        reached = (controller_->portNode(port) != nullptr) == present;
        if (!reached) std::this_thread::yield();
      }
    });
    return reached;
  }

  // The running system's node of a root port after it looked at its ports
  // (null without a device there).
  QXC::XhciUsbNode* nodeOn(uint32_t port) {
    run([&] { controller_->updatePorts(); });
    return controller_->portNode(port);
  }

  // Runs body on a Windows thread while the virtual clock moves on.
  template <typename Body>
  void run(Body body) {
    QXC::whileAdvancing(this->machine_, body);
  }

  // The device on port addressed, opened and configured.
  void openDevice(uint32_t port) {
    usbNode_ = nodeOn(port);
    ASSERT_NE(usbNode_, nullptr);
    run([&] {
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
    model_ = std::make_unique<devices::XhciModel>(machine_, *machine_.pci().function(0, kXhciSlot, 0));
    model_->attach(1, &serial_);
    XhciDriverFixture<XhciFixture>::SetUp();
    startController("PCI\\VEN_1033&DEV_0194");
  }
  void TearDown() override {
    XhciDriverFixture<XhciFixture>::TearDown();
    model_.reset();
  }

  // Port 1 addressed and its device opened and configured.
  void openSerial() { openDevice(1); }

  devices::CdcSerialModel serial_{kSerialVendorId, kSerialProductId};
  std::unique_ptr<devices::XhciModel> model_;
};

}  // namespace orvane_test
