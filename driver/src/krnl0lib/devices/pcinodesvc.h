// The service that makes the driver create a PCI node for every PCI function
// (or function named in the device table) handed to it.
#pragma once

#include "krnl0lib/frame/kernel.h"

namespace QXC {

class PciNodeSvc final : public Service, public _SingleInstance<PciNodeSvc> {
 public:
  PciNodeSvc();
  ~PciNodeSvc() override;

  const char* getName() const override { return "PciNodeSvc"; }

  // True for a hardware id starting with "pci" (ASCII case ignored) or one
  // the named device table knows.
  static bool isPciDevice(const _string<char>& hardwareId);
  int32_t addDevice(const _string<char>& hardwareId, DEVICE_OBJECT* physicalDeviceObject);

  AddDeviceHandler* addDeviceHandler = nullptr;
};

}  // namespace QXC
