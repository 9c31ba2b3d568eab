// The simulated PC with PCI functions that Windows hands to OrvaneDrv (their
// service is the driver's), the driver loaded through a client's open.
#pragma once

#include "hw/standins.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/tests/driver_fixture.h"
#include "machine/pci.h"

namespace orvane_test {

// Slots (device numbers on bus 0).
constexpr uint8_t kI210 = 3;    // 8086:1533: memory, I/O and MSI-X BARs, MSI, PCIe, PM
constexpr uint8_t k82574 = 4;   // 8086:10D3: four MSI vectors, no MSI-X, no PCIe
constexpr uint8_t kBridge = 5;  // 15B8:7300: no interrupt of its own
// Broken functions whose only capability is cut off at the end of the
// 256 bytes: a 64-bit MSI record at 0xF8, an MSI-X record at 0xFA.
constexpr uint8_t kCutMsi = 6;   // 1234:0F01
constexpr uint8_t kCutMsiX = 7;  // 1234:0F02
constexpr uint64_t kI210Bar0 = 0xF0000000;
constexpr uint64_t kI210Bar3 = 0xF0100000;
constexpr uint16_t kI210Ports = 0xE000;

class PciFixture : public DriverFixture<PciFixture> {
 public:
  static machine::PciDeviceSpec spec(uint8_t device, uint16_t vendor, uint16_t id, uint8_t line) {
    machine::PciDeviceSpec s;
    s.device = device;
    s.vendorId = vendor;
    s.deviceId = id;
    s.interruptLine = line;
    s.classCode = 0x020000;
    return s;
  }
  static machine::MachineConfig machineConfig() {
    machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
    machine::PciDeviceSpec i210 = spec(kI210, 0x8086, 0x1533, 19);
    i210.subsystemVendorId = 0x8086;
    i210.revision = 3;
    i210.bars[0] = {0x20000, kI210Bar0};
    i210.bars[2] = {0x20, kI210Ports, true};
    i210.bars[3] = {0x4000, kI210Bar3};
    i210.powerManagement = true;
    i210.msiVectors = 1;
    i210.msixEntries = 5;
    i210.msixBar = 3;
    i210.msixPbaOffset = 0x2000;
    i210.pciExpress = true;
    machine::PciDeviceSpec e1000 = spec(k82574, 0x8086, 0x10D3, 17);
    e1000.bars[0] = {0x20000, 0xF0200000};
    e1000.msiVectors = 4;
    machine::PciDeviceSpec bridge = spec(kBridge, 0x15B8, 0x7300, 0xFF);
    bridge.interruptPin = 0;
    bridge.classCode = 0x060400;
    machine::PciDeviceSpec cutMsi = spec(kCutMsi, 0x1234, 0x0F01, 16);
    cutMsi.msiVectors = 1;
    cutMsi.capabilityStart = 0xF8;
    machine::PciDeviceSpec cutMsiX = spec(kCutMsiX, 0x1234, 0x0F02, 16);
    cutMsiX.bars[0] = {0x4000, 0xF0400000};
    cutMsiX.msixEntries = 4;
    cutMsiX.capabilityStart = 0xFA;
    c.pciDevices = {i210, e1000, bridge, cutMsi, cutMsiX};
    return c;
  }
  static nt::WindowsConfig windowsConfig() {
    nt::WindowsConfig w;
    for (const machine::PciDeviceSpec& s : machineConfig().pciDevices) {
      nt::PciFunction f;
      f.bus = s.bus;
      f.device = s.device;
      f.function = s.function;
      f.vendorId = s.vendorId;
      f.deviceId = s.deviceId;
      f.subsystem = uint32_t(s.subsystemId) << 16 | s.subsystemVendorId;
      f.revision = s.revision;
      f.classCode = s.classCode;
      f.service = u"OrvaneDrv";
      w.pciFunctions.push_back(f);
    }
    return w;
  }

 protected:
  QXC::PciNode* node(const char* name) {
    QXC::DeviceNode* found = nullptr;
    if (service_->findByName(&found, QXC::kMaskPnp, name, "", "") != 0) return nullptr;
    // The node lives as long as its device is not removed; the test holds
    // no reference.
    found->releaseReference();
    return (found->getType() & QXC::kNodePci) != 0 ? static_cast<QXC::PciNode*>(found) : nullptr;
  }
  machine::PciFunctionModel& model(uint8_t device) { return *machine_.pci().function(0, device, 0); }
};

}  // namespace orvane_test
