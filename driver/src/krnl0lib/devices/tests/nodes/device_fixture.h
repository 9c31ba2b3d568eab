// The simulated PC with Windows, OrvaneDrv loaded through a client's open,
// a root device and a PCI function that no driver serves (PnP nodes of a
// test attach above them), and the driver's real-time device bound to it.
#pragma once

#include "krnl0lib/devices/tests/driver_fixture.h"

namespace orvane_test {

class DeviceFixture : public DriverFixture<DeviceFixture> {
 public:
  static machine::MachineConfig machineConfig() { return machine::MachineConfig::standard(2, 1); }
  static nt::WindowsConfig windowsConfig() {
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

 protected:
  // The platform's node of the root or PCI device whose device id starts
  // with prefix.
  nt::DeviceNode* platformNode(const std::u16string& prefix) {
    for (nt::DeviceNode* node : windows_.pnp().nodes()) {
      if (node->deviceId.rfind(prefix, 0) == 0) return node;
    }
    return nullptr;
  }
  // The node findNode answers, for comparison only: the lookup's reference
  // is given back at once.
  QXC::DeviceNode* foundNode(const char* name) {
    QXC::DeviceNode* node = service_->findNode(name);
    if (node != nullptr) node->releaseReference();
    return node;
  }
};

}  // namespace orvane_test
