// A simulated PC built from a machine description inside a host program's
// process: the machine with its processors, Windows with the driver's
// package registered and each I210 given to it, the wires with their camera
// models and bridges to Linux interfaces. It runs on the host clock, as the
// demo's machine does.
#pragma once

#include "host/machine_description.h"
#include "nt/io.h"

#include <memory>
#include <vector>

namespace machine { class Machine; }
namespace nt { class Windows; }
namespace net { class Switch; class LinuxBridge; }
namespace devices::igb { class IgbModel; }
namespace cameras { class GigeCameraModel; }

namespace host {

class MachineHost {
 public:
  // orvaneDrv is the entry of the driver image linked into the process.
  // Throws std::runtime_error when a part cannot be built (a bridge whose
  // interface does not exist).
  MachineHost(const MachineDescription& description, DRIVER_INITIALIZE orvaneDrv);
  ~MachineHost();
  MachineHost(const MachineHost&) = delete;
  MachineHost& operator=(const MachineHost&) = delete;

  machine::Machine& machine() { return *machine_; }
  nt::Windows& windows() { return *windows_; }
  size_t cameraCount() const { return cameras_.size(); }
  cameras::GigeCameraModel& camera(size_t index) { return *cameras_.at(index); }

 private:
  struct Wire;
  // In the order they are built; destroyed in reverse.
  std::unique_ptr<machine::Machine> machine_;
  std::unique_ptr<nt::Windows> windows_;
  std::vector<std::unique_ptr<Wire>> wires_;
  std::vector<std::unique_ptr<devices::igb::IgbModel>> adapters_;
  std::vector<std::unique_ptr<cameras::GigeCameraModel>> cameras_;
  std::vector<std::unique_ptr<net::LinuxBridge>> bridges_;
};

}  // namespace host
