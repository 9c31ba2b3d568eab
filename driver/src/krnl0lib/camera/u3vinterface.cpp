/*
 * Finds USB3 Vision cameras among the XHCI device nodes and opens one of them by its GUID.
 * refresh() asks _lookupDevice() for one node after another; examine() claims the node, brings up
 * the USB device and lets fillFromDescriptors() read the camera's texts into an info object, which
 * is kept in devices. openDevice() searches that list, so refresh() has to run before it. Infos
 * and the interface hold references on their nodes, because they keep and compare them by pointer.
 */
#include "krnl0lib/camera/u3vinterface.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/u3vdevice.h"
#include "krnl0lib/camera/usbconfiguration.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/frame/process.h"
#include "hw/percpu.h"
#include "cpl/executioncontext.h"
#include "kscopeguard.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/usb3vision";
constexpr int32_t kNameBuffer = 256;
constexpr uint8_t kGetDescriptor = 6, kDeviceToHost = 0x80;
constexpr int32_t kStringDescriptor = 0x0300;
// Byte offsets of the string indices in the device-info descriptor.
constexpr int kInfoGuid = 11, kInfoVendor = 12, kInfoModel = 13, kInfoVersion = 15, kInfoSerial = 17,
              kInfoUserName = 18;

bool isDeviceClassU3V(const uint8_t* device) {
  return device[4] == usbdesc::kMiscClass && device[5] == usbdesc::kIadSubclass &&
         device[6] == usbdesc::kIadProtocol;
}

}  // namespace

// Asks twice: the first two bytes give the descriptor's length in head[0], the second request
// fetches that many. A length of 10 yields 10 / 2 - 1 = 4 characters, the first two bytes being
// length and type. A reply shorter than declared shortens the text.
GenTlText readStringDescriptor(XhciDevice* device, uint8_t index) {
  const int32_t request[4] = {kDeviceToHost, kGetDescriptor, kStringDescriptor + index, 0};
  uint8_t head[2] = {};
  int32_t got = 0;
  if (device->controlRequest(request, head, 2, &got) != 0 || got < 2 || head[0] < 2) return GenTlText();
  uint8_t full[256] = {};
  if (device->controlRequest(request, full, head[0], &got) != 0) return GenTlText();
  const int32_t characters = (std::min<int32_t>(got, head[0]) / 2) - 1;
  _string<char> text;
  for (int32_t i = 0; i < characters; ++i) {
    // Code units are UTF-16, low byte first; what lies beyond ASCII becomes '?', and a surrogate
    // pair becomes two.
    const uint16_t c = uint16_t(full[2 + 2 * i] | full[3 + 2 * i] << 8);
    text.appendChar(c < 0x80 ? char(c) : '?');
  }
  return text;
}

// --- device info ------------------------------------------------------------------------

U3VDeviceInfo::U3VDeviceInfo(U3VInterface* owner, DeviceNode* deviceNode) : interface(owner), node(deviceNode) {
  if (node != nullptr) __atomic_add_fetch(&node->references, 1, __ATOMIC_ACQ_REL);
}

U3VDeviceInfo::~U3VDeviceInfo() {
  // Interfaces and cameras go at task level.
  if (node != nullptr) node->_releaseOutsideTask();
}

GenTlInterface* U3VDeviceInfo::getInterface() { return interface; }

int32_t U3VDeviceInfo::refreshStreams() {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot refresh camera stream enum on readonly object.", kSource,
                      __LINE__);
}
int32_t U3VDeviceInfo::openStream(const GenTlText&, GenTlStream**) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot open camera stream enum on readonly object.", kSource,
                      __LINE__);
}
int32_t U3VDeviceInfo::installErrorHandler(const GenTlDeviceErrorHandler&) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot install camera error handler on readonly object.", kSource,
                      __LINE__);
}
int32_t U3VDeviceInfo::installEventHandler(const GenTlDeviceEventHandler&) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot install camera event handler on readonly object.", kSource,
                      __LINE__);
}

void U3VDeviceInfo::makeDisplayName() {
  GenTlText text(vendorName);
  text.append(" ");
  text.append(modelName);
  text.append(" ");
  text.append(" (");
  text.append(guid);
  text.append(" : ");
  text.append(serialNumber);
  text.append(")");
  displayName = text;
}

// Looks in the first configuration for a U3V association, in its interfaces for the control
// interface, and among that one's other descriptors for the device info. The texts change only
// once it is found; an empty GUID still fails, since openDevice() looks a camera up by it.
int32_t U3VDeviceInfo::fillFromDescriptors(XhciDevice* device) {
  if (!device->use.enter()) return QXERROR_NOT_READY;
  ScopeGuard leave([device] { device->use.leave(); });
  if (device->deviceDescriptor == nullptr) return QXERROR_NOT_FOUND;
  if (!isDeviceClassU3V(device->deviceDescriptor))
    return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 1), "Cannot get U3V camera info, invalid descriptors.",
                        kSource, __LINE__);
  if (device->configurations[0] == nullptr) return QXERROR_NOT_FOUND;
  UsbConfiguration configuration(device->configurations[0], uint32_t(device->configurationLengths[0]));
  const uint8_t* info = nullptr;
  for (const _Ptr<UsbInterfaceAssociation>& a : configuration.associations) {
    if (!a->isU3V()) continue;
    for (uint32_t n = a->firstInterface(); n < uint32_t(a->firstInterface()) + a->interfaceCount() && info == nullptr;
         ++n) {
      UsbInterface* i = configuration.interface(uint8_t(n));
      if (i == nullptr || i->interfaceClass() != usbdesc::kMiscClass ||
          i->interfaceSubclass() != usbdesc::kU3VSubclass || i->interfaceProtocol() != usbdesc::kU3VControl)
        continue;
      for (const uint8_t* d : i->others) {
        // Byte 18 is the last one read below, so the descriptor has to be at least 19 bytes long.
        if (d[1] == usbdesc::kU3VClassSpecific && d[0] > kInfoUserName && d[2] == usbdesc::kU3VDeviceInfo) {
          info = d;
          break;
        }
      }
    }
    if (info != nullptr) break;
  }
  if (info == nullptr)
    return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 2), "Cannot get U3V camera info, no U3V on device.",
                        kSource, __LINE__);
  vendorName = readStringDescriptor(device, info[kInfoVendor]);
  userDefinedName = readStringDescriptor(device, info[kInfoUserName]);
  modelName = readStringDescriptor(device, info[kInfoModel]);
  serialNumber = readStringDescriptor(device, info[kInfoSerial]);
  deviceVersion = readStringDescriptor(device, info[kInfoVersion]);
  guid = readStringDescriptor(device, info[kInfoGuid]);
  if (guid.length() == 0)
    return _reportError(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 3), "Cannot get U3V camera info, no U3V GUID.",
                        kSource, __LINE__);
  makeDisplayName();
  return 0;
}

// --- interface --------------------------------------------------------------------------

U3VInterface::U3VInterface(DeviceNode* filterNode)
    : filter(filterNode),
      id("TODO: XHCI Controller unique identifier"),
      name("TODO: Display name of XHCI Controller") {
  // Discovery compares USB nodes' parents with it: a node freed under the
  // interface could come back at the same address as another controller.
  if (filter != nullptr) __atomic_add_fetch(&filter->references, 1, __ATOMIC_ACQ_REL);
}

U3VInterface::~U3VInterface() {
  devices.clear();
  if (filter != nullptr) filter->_releaseOutsideTask();
}

GenTlDevice* U3VInterface::getDevice(int32_t index) {
  if (index < -devices.size() || index >= devices.size()) return nullptr;
  return devices.at(index)->get();
}

// Counts just the nodes that pass the filters, so index 2 is the third match, not the third node.
// Index 0 begins a walk and brings the node list up to date first; later indices skip that step. A
// failed attach of the root switch nodes is reported but does not stop the walk.
int32_t U3VInterface::_lookupDevice(int32_t index, DeviceNode** out) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return QXERROR_NOT_FOUND;
  if (index == 0) {
    if (service->attachRootSwitchNodes() != 0)
      _reportError(QXERROR_FAILED, "Failed to create root switch node", kSource, __LINE__);
    service->updateDevices();
  }
  char found[kNameBuffer] = {};
  bool any = false;
  {
    _DeviceMutexLock lock(&service->mutex);
    int32_t position = 0;
    for (DeviceNode* node : service->nodes) {
      if (!(node->bus == "XHCI")) continue;
      if (filter != nullptr && node->parent != filter) continue;
      // Only a device whose class shows a USB3 Vision function is taken from
      // Windows; hubs, storage and input devices stay where they are.
      if (static_cast<XhciUsbNode*>(node)->deviceClass != usbdesc::kMiscClass) continue;
      if (position++ != index) continue;
      const _string<char> full = node->fullName();
      // The name is copied out because switchByName() runs after the lock is released, when the
      // node pointer may no longer be good. Copying at most 255 characters keeps the terminating
      // zero of the cleared buffer.
      std::strncpy(found, full.c_str(), kNameBuffer - 1);
      any = true;
      break;
    }
  }
  if (!any) return QXERROR_NOT_FOUND;
  return service->switchByName(out, found, "", "XHCI", kSwitchDynamic);
}

// The info takes its hold on the node first and usb is declared later, so on return usb is let go
// while the node is still held. The claim is meant for the examination alone; openDevice() builds
// its own device on the node afterwards.
int32_t U3VInterface::examine(DeviceNode* node) {
  _Ptr<U3VDeviceInfo> info(new U3VDeviceInfo(this, node));
  if (node->claim(true, 0))
    return _reportError(QXERROR_ALREADY_IN_USE, "Cannot create U3V camera info, device already used.", kSource,
                        __LINE__);
  // The USB device gives the claim back when it goes.
  _Ptr<XhciDevice> usb(new XhciDevice(static_cast<XhciUsbNode*>(node)));
  int32_t code = usb->init();
  if (code != 0) return code;
  code = info->fillFromDescriptors(usb.get());
  if (code == 0) devices.append(info);
  return code;
}

// Rebuilds the list from nothing, so infos of an earlier call leave it. A device that fails to
// switch or turns out not to be a camera is passed over; not-found, or a code whose upper 16 bits
// are 0x1008, ends the walk with success.
int32_t U3VInterface::refresh(int32_t) {
  devices.clear();
  for (int32_t n = 0;; ++n) {
    DeviceNode* node = nullptr;
    int32_t code = QXERROR_NOT_FOUND;
    auto lookup = [this, n, &node, &code] { code = _lookupDevice(n, &node); };
    // Switching needs the Windows device stack: from a task the lookup runs
    // on the process's action thread.
    if (_executionLevel() == kLevelTask) {
      // The lambda writes to node and code on this stack. When it cannot be run, the not-found
      // code ends the loop, which has no other bound.
      if (!_inProcessContext(lookup)) code = QXERROR_NOT_FOUND;
    } else {
      lookup();
    }
    if (code == QXERROR_NOT_FOUND || (uint32_t(code) >> 16) == 0x1008) return 0;
    if (code != 0 || node == nullptr) continue;
    examine(node);
    // The info keeps its own hold on the node.
    node->releaseReference();
  }
}

// The id compared here is the GUID; with duplicates the first info wins. The camera is a new
// object, separate from the info in the list. On success it passes to the caller; on failure it is
// deleted and *out stays null.
int32_t U3VInterface::openDevice(const GenTlText& wanted, GenTlDevice** out) {
  *out = nullptr;
  for (const _Ptr<U3VDeviceInfo>& info : devices) {
    if (!(info->getTlType() == "U3V") || !(info->getId() == wanted.c_str())) continue;
    auto* device = new U3VDevice(this, info->node);
    const int32_t code = device->open(info->getGuid());
    if (code != 0) {
      delete device;
      return code;
    }
    *out = device;
    return 0;
  }
  return _reportError(QXERROR_NOT_FOUND, "Cannot open camera, camera not found.", kSource, __LINE__);
}

}  // namespace QXC
