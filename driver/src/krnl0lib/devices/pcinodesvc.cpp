/*
 * Registers a handler with the driver that recognises PCI hardware ids and creates a PCI node for
 * the device behind each one. The constructor links the handler into the driver's list and the
 * destructor unlinks it; between the two, isPciDevice decides and addDevice builds the node.
 */
#include "krnl0lib/devices/pcinodesvc.h"

#include "cpl/errorreport.h"
#include "kernel/pcinode.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/pcidevicetable.h"

namespace QXC {

namespace {
constexpr const char* kSource = "krnl0lib\\pcinodesvc";
}

PciNodeSvc::PciNodeSvc() : _SingleInstance<PciNodeSvc>(this) {
  if (_kernel() == nullptr) return;
  addDeviceHandler = _registerAddDeviceHandler(
      new AddDeviceHandler, _Delegate<bool(const _string<char>&)>(&PciNodeSvc::isPciDevice),
      _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>(this, &PciNodeSvc::addDevice));
}

PciNodeSvc::~PciNodeSvc() {
  // The driver's unload may have taken the whole list before.
  for (AddDeviceHandler** link = &_addDeviceHandlers; *link != nullptr; link = &(*link)->next) {
    // Compares addresses only, so a handler the list no longer holds is neither read nor deleted
    // again.
    if (*link != addDeviceHandler) continue;
    *link = addDeviceHandler->next;
    delete addDeviceHandler;
    break;
  }
  addDeviceHandler = nullptr;
}

bool PciNodeSvc::isPciDevice(const _string<char>& hardwareId) {
  const char* id = hardwareId.c_str();
  // Each test stops at a mismatch, so an id shorter than three characters is not read past its
  // NUL.
  if (_toLowerAscii(uint8_t(id[0])) == 'p' && _toLowerAscii(uint8_t(id[1])) == 'c' &&
      _toLowerAscii(uint8_t(id[2])) == 'i')
    return true;
  return _findNamedDevice(id) != nullptr;
}

int32_t PciNodeSvc::addDevice(const _string<char>&, DEVICE_OBJECT* physicalDeviceObject) {
  auto* node = new PciNode(physicalDeviceObject);
  const int32_t code = node->create();
  if (code != 0) {
    // A device object left out of the stack would never be removed by Windows.
    if (node->deviceObject != nullptr) node->destroyDevice();
    node->releaseReference();
    return _reportError(code, "PciNode node creation failed", kSource, __LINE__);
  }
  return 0;
}

}  // namespace QXC
