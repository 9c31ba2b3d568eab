/*
 * Builds a running simulated PC from a machine description. The constructor first gathers the PCI
 * devices for the machine and the matching functions for Windows, because both objects are created
 * from finished configurations. It then registers the driver and attaches adapters, cameras and
 * bridges to wires, which are created on first mention and shared by name. The destructor unloads
 * the drivers before the members are destroyed.
 */
#include "host/machine_host.h"

#include "cameras/gige/gige_camera.h"
#include "devices/igb/igb_model.h"
#include "machine/machine.h"
#include "net/linux_bridge.h"
#include "net/switch.h"
#include "nt/system.h"

#include <stdexcept>

namespace host {

// Held through unique_ptr so that the switch keeps its address when wires_ grows; adapters are
// given a pointer to it. The header only declares this type, so the destructor has to be defined
// in this file, where it is complete.
struct MachineHost::Wire {
  std::string name;
  net::Switch wire;
};

namespace {

constexpr uint8_t kFirstSlot = 3;
constexpr uint64_t kFirstBar = 0xF0000000;
constexpr uint64_t kBarStride = 0x200000;
constexpr uint8_t kFirstInterruptLine = 19;

}  // namespace

MachineHost::MachineHost(const MachineDescription& description, DRIVER_INITIALIZE orvaneDrv) {
  machine::MachineConfig config = machine::MachineConfig::standard(description.windowsCpus, description.dedicatedCpus);
  config.clockMode = machine::ClockMode::Real;
  nt::WindowsConfig windowsConfig;
  for (size_t i = 0; i < description.i210Wires.size(); ++i) {
    const uint8_t slot = uint8_t(kFirstSlot + i);
    const uint64_t bar0 = kFirstBar + i * kBarStride;
    config.pciDevices.push_back(
        devices::igb::pciSpec(devices::igb::i210Profile(), slot, bar0, bar0 + kBarStride / 2, uint8_t(kFirstInterruptLine + i)));
    // The adapters are the driver's: the configurator has given them to it.
    nt::PciFunction f;
    // Must be the slot given to pciSpec above and to IgbModel below, so that Windows, the machine
    // and the model mean the same device.
    f.device = slot;
    f.vendorId = 0x8086;
    f.deviceId = 0x1533;
    f.classCode = 0x020000;
    f.service = u"OrvaneDrv";
    f.description = u"Intel(R) Ethernet Controller I210";
    windowsConfig.pciFunctions.push_back(f);
  }
  machine_ = std::make_unique<machine::Machine>(config);
  windows_ = std::make_unique<nt::Windows>(windowsConfig);
  windows_->io().registerDriver(u"OrvaneDrv", orvaneDrv);
  windows_->io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
  windows_->io().bindHardwareId(u"VELORA_INTERRUPT_DEVICE", u"OrvaneDrv");

  // Finds the wire by name or creates it, so an adapter and a camera that name the same wire meet
  // on one switch.
  auto wireNamed = [this](const std::string& name) -> net::Switch& {
    for (auto& w : wires_) {
      if (w->name == name) return w->wire;
    }
    wires_.push_back(std::make_unique<Wire>());
    wires_.back()->name = name;
    return wires_.back()->wire;
  };
  for (size_t i = 0; i < description.i210Wires.size(); ++i) {
    // The 0x02 in the first byte marks a locally administered address; the last byte differs per
    // adapter, 0x61 for the first and 0x62 for the second.
    const uint8_t mac[6] = {0x02, 0x1B, 0x21, 0x00, 0x00, uint8_t(0x61 + i)};
    adapters_.push_back(std::make_unique<devices::igb::IgbModel>(*machine_, uint8_t(kFirstSlot + i),
                                                                 devices::igb::i210Profile(),
                                                                 &wireNamed(description.i210Wires[i]), mac));
  }
  for (size_t i = 0; i < description.cameras.size(); ++i) {
    cameras::GigeCameraConfig c;
    // The index is added to the hardware address, the IP address and the serial number, so cameras
    // on one wire stay distinct; the third has serial "OTC0003".
    c.mac[5] = uint8_t(c.mac[5] + i);
    c.ip += uint32_t(i);
    c.serial = "OTC000" + std::to_string(i + 1);
    c.frameRate = description.cameras[i].frameRate;
    if (description.cameras[i].lineScan) {
      c.lineScan = true;
      c.width = c.sensorWidth = description.cameras[i].width;
      c.height = c.sensorHeight = description.cameras[i].lines;
      // Parts per million to a fraction: 2500 becomes 0.0025.
      c.lossRate = description.cameras[i].lossPerMillion / 1e6;
    }
    cameras_.push_back(std::make_unique<cameras::GigeCameraModel>(wireNamed(description.cameras[i].wire), c));
  }
  for (const auto& bridge : description.bridges) {
    bridges_.push_back(std::make_unique<net::LinuxBridge>(wireNamed(bridge.wire), bridge.interface));
    if (!bridges_.back()->isOpen()) {
      throw std::runtime_error("machine: cannot bridge wire \"" + bridge.wire + "\" to interface \"" +
                               bridge.interface + "\"");
    }
  }
}

MachineHost::~MachineHost() {
  // The drivers go first: their threads and interrupts use the machine.
  windows_->io().unloadAll();
}

}  // namespace host
