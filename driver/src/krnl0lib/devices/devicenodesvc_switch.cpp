// The device-node service's share of switching: root switch nodes on the
// PCI root buses, the switch of a device by name (dynamic through a switch
// node's filter, static through the device controller's install), and
// QX_updateDriver.
#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/status.h"
#include "qxapitable.h"

#include <cstring>

namespace QXC {

namespace {

// Gives a Windows device to the driver and hands back the node that then stands for it.
// _switchByName returns a node that is already the driver's as it is; otherwise it goes through a
// switch node's filter or through QX_updateDriver and installDevice, then looks the device up
// again as a PnP node. updateDevices runs before each findByName here, so the lookup works on a
// refreshed set. attachRootSwitchNodes builds the shared trees or refreshes them, and
// removeSwitchNodes tears them down under the same switchNodesMutex; prepare ties both to service
// start and stop.
constexpr const char* kSource = "krnl0lib\\devicenodesvc";
constexpr int64_t kNodeStartWait = 10LL * 10000000;  // 10 s
const char16_t* const kRootBusIds[] = {u"PNP0A03", u"PNP0A08"};
const char16_t* const kUsbDrivers[] = {u"\\Driver\\USBUHCI", u"\\Driver\\USBOHCI", u"\\Driver\\USBEHCI",
                                       u"\\Driver\\USBHUB",  u"\\Driver\\USBXHCI", u"\\Driver\\USBHUB3",
                                       u"\\Driver\\NUSB3XHC", u"\\Driver\\NUSB3HUB"};

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }

// Compares at every start position and folds ASCII a to z only. The length counts UTF-16 units, so
// text needs no terminator; a word longer than text gives false because the loop never runs.
bool _containsNoCase(const char16_t* text, size_t units, const char16_t* word) {
  const size_t n = std::char_traits<char16_t>::length(word);
  auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
  for (size_t at = 0; at + n <= units; ++at) {
    size_t i = 0;
    while (i < n && up(text[at + i]) == up(word[i])) ++i;
    if (i == n) return true;
  }
  return false;
}

// A driver file as QX_updateDriver takes it: a bare name of the driver's own
// folder, never a path that could reach another file.
bool _bareFileName(const char* name) {
  // The empty name passes, which lets a null fileName reach installDevice as the default driver.
  return std::strpbrk(name, "\\/:") == nullptr && std::strstr(name, "..") == nullptr;
}

}  // namespace

// Compares addresses and never reads through the stored pointers, since _referenceDriver gives up
// its reference after storing them.
bool DeviceNodeSvc::isListedDriver(const DRIVER_OBJECT* driver) const {
  for (const DRIVER_OBJECT* listed : drivers) {
    if (listed == driver) return true;
  }
  return false;
}

// A name that does not resolve costs a warning and is skipped, so drivers absent from a system do
// not stop the attach. Nothing here filters duplicates; attachRootSwitchNodes does that by
// checking for an empty list and usbDriversAdded.
void DeviceNodeSvc::_referenceDriver(const char16_t* name) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  PVOID object = nullptr;
  if (ObReferenceObjectByName(&text, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDriverObjectType, KernelMode, nullptr,
                              &object) < 0) {
    _logWarning("Could not find %s", _string<char>(name, int32_t(std::char_traits<char16_t>::length(name))).c_str());
    return;
  }
  drivers.append(static_cast<const DRIVER_OBJECT*>(object));
  ObfDereferenceObject(object);
}

int32_t DeviceNodeSvc::attachRootSwitchNodes() {
  if (flagRecord[0] == 0) return _reportError(QXERROR_DISABLED, "Dizazororo is disabled", kSource, __LINE__);
  // Opens on several threads attach at once: one builds the trees, the
  // others then refresh what it built.
  _DeviceMutexLock lock(&switchNodesMutex);
  if (drivers.size() == 0) {
    _referenceDriver(u"\\Driver\\ACPI");
    _referenceDriver(u"\\Driver\\PCI");
  }
  // Kept apart from the two drivers above because usbReference may become set after the first
  // attach; a later call then still adds the USB drivers, once.
  if (!usbDriversAdded && usbReference != 0) {
    for (const char16_t* name : kUsbDrivers) _referenceDriver(name);
    usbDriversAdded = 1;
  }
  // Once roots exist the ACPI scan is not repeated; later calls only bring the children of the
  // known roots up to date. After a scan that matched nothing the list is still empty, so the next
  // call scans again.
  if (rootSwitchNodes.size() != 0) {
    for (SwitchNode* root : rootSwitchNodes) root->refreshChildren();
    return 0;
  }
  UNICODE_STRING acpiName;
  RtlInitUnicodeString(&acpiName, u"\\Driver\\ACPI");
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByName(&acpiName, OBJ_CASE_INSENSITIVE, nullptr, 0, *IoDriverObjectType,
                                            KernelMode, nullptr, &object);
  if (status < 0)
    return _reportError(qxFoldWholeStatus(status, QXERROR_INTERNAL), "Failed to reference ACPI driver", kSource,
                        __LINE__);
  auto* acpi = static_cast<DRIVER_OBJECT*>(object);
  for (const char16_t* busId : kRootBusIds) {
    for (DEVICE_OBJECT* device = acpi->DeviceObject; device != nullptr; device = device->NextDevice) {
      // Only physical device objects made by a bus driver carry this flag, and
      // IoRegisterDeviceInterface requires such an object.
      if ((device->Flags & DO_BUS_ENUMERATED_DEVICE) == 0) continue;
      UNICODE_STRING link{};
      // The registration serves to obtain the link name, whose text contains the device's hardware
      // id. The second bus id's pass registers the same devices again and gets the existing link
      // back.
      status = IoRegisterDeviceInterface(device, &kVeloraDeviceClass, nullptr, &link);
      if (status < 0) {
        _reportError(qxFoldWholeStatus(status, QXERROR_INTERNAL), "Failed to register interface for Dizazororo",
                     kSource, __LINE__);
        continue;
      }
      // Length is in bytes, hence the division by two. The match is taken before the link is freed
      // because its buffer is gone afterwards.
      const bool match = _containsNoCase(link.Buffer, link.Length / 2, busId);
      RtlFreeUnicodeString(&link);
      if (match) rootSwitchNodes.append(SwitchNode::_create(device, nullptr));
    }
  }
  ObfDereferenceObject(acpi);
  // A root whose identity cannot be read is reported and left without children, but stays in the
  // list; the other roots are still filled and the call answers 0.
  for (SwitchNode* root : rootSwitchNodes) {
    if (root->readIdentity() != 0) {
      _reportError(QXERROR_FAILED, "Failed to create SwitchNode", kSource, __LINE__);
      continue;
    }
    root->refreshChildren();
  }
  return 0;
}

// Each tree is refreshed before it is removed, so the removal works on its current children.
// Clearing the drivers and usbDriversAdded together matters: with the flag left set, the next
// attach would fill the list without the USB drivers.
void DeviceNodeSvc::removeSwitchNodes() {
  _DeviceMutexLock lock(&switchNodesMutex);
  for (SwitchNode* root : rootSwitchNodes) {
    root->refreshChildren();
    root->removeTree();
  }
  rootSwitchNodes.clear();
  drivers.clear();
  usbDriversAdded = 0;
}

// The flags are read on switching on only, before the base class runs, and default to enabled and
// not always dynamic. A repeated call with the same state changes nothing.
int32_t DeviceNodeSvc::initialize(bool on) {
  if (initialized == on) return 0;
  if (on) {
    const bool enable = true, dynamic = false;
    flagRecord[0] = Kernel::readDriverFlag(_string<char>("EnableDizazororo"), &enable) ? 1 : 0;
    flagRecord[1] = Kernel::readDriverFlag(_string<char>("SwitchAlwaysDynamic"), &dynamic) ? 1 : 0;
  }
  return Service::initialize(on);
}

int32_t DeviceNodeSvc::prepare(bool on) {
  if (on) {
    // A failed attach, including the answer given when the feature is disabled, is only logged, so
    // the service still starts.
    if (attachRootSwitchNodes() != 0) _logWarning("Failed to create root switch node");
    updateDevices();
  } else {
    removeSwitchNodes();
    if (controller != nullptr) {
      delete controller;
      controller = nullptr;
    }
  }
  return Service::prepare(on);
}

int32_t DeviceNodeSvc::installDevice(const char* deviceName, const char* fileName) {
  // Not fatal: the lookup below also accepts PnP nodes, which can be found without switch nodes.
  if (attachRootSwitchNodes() != 0) _reportError(QXERROR_FAILED, "Failed to create root switch node", kSource, __LINE__);
  updateDevices();
  DeviceNode* node = nullptr;
  int32_t code = findByName(&node, kMaskPnpAndSwitch, deviceName, "", "");
  if (code != 0) return _reportError(code, "Device not found", kSource, __LINE__);
  // The lookup's hold lasts until the call returns, on every path.
  struct Release {
    DeviceNode* node;
    ~Release() { node->releaseReference(); }
  } release{node};
  if (controller == nullptr) return _reportError(QXERROR_NOT_READY, "Device controller not ready", kSource, __LINE__);
  code = controller->request(kControllerInstall, node->bus.c_str(), node->instancePath().c_str(),
                             fileName != nullptr ? fileName : "");
  if (code != 0) return _reportError(code, "Failed to install device", kSource, __LINE__);
  return 0;
}

int32_t DeviceNodeSvc::switchByName(DeviceNode** out, const char* deviceName, const char* className, const char* bus,
                                    int32_t flags) {
  int32_t code;
  // A caller at task level has the work run on its process's APC thread; others run it directly.
  // The closure captures locals by reference and code is read right after execute, so it must have
  // finished by then.
  if (Task::current() != nullptr && _executionLevel() == kLevelTask) {
    Process* process = Process::current();
    if (process == nullptr || process->apcThread == nullptr)
      return _reportError(QXERROR_WRONG_CONTEXT, "Device not found", kSource, __LINE__);
    auto lambda = [&] { code = _switchByName(out, deviceName, className, bus, flags); };
    _LambdaClosure<decltype(lambda), decltype(&decltype(lambda)::operator())> closure(lambda);
    ApcThread::execute(process->apcThread, nullptr, closure, true);
  } else {
    code = _switchByName(out, deviceName, className, bus, flags);
  }
  if (code != 0) return _reportError(code, "Device not found", kSource, __LINE__);
  return 0;
}

int32_t DeviceNodeSvc::_switchByName(DeviceNode** out, const char* deviceName, const char* className,
                                     const char* bus, int32_t flags) {
  *out = nullptr;
  updateDevices();
  DeviceNode* node = nullptr;
  int32_t code = findByName(&node, kMaskAll, deviceName, className, bus);
  if (code != 0) return _reportError(code, "Device not found", kSource, __LINE__);
  // The lookup's hold passes to the caller with the node, so no release happens on this path.
  if ((node->getType() & (kNodeOwn | kNodePnp)) != 0 || node->registryMark != 0) {
    *out = node;
    return 0;
  }
  if ((flags & kSwitchFindOnly) != 0) {
    node->releaseReference();
    return _reportError(QXERROR_NOT_FOUND, "Device not switched to Velora driver", kSource, __LINE__);
  }
  // Saved before the release because the device is represented by a different node after the
  // switch; the value is put on that node below.
  const uint8_t parcel = node->parcelId;
  // The node that stands for the device until the switch is not handed out.
  node->releaseReference();
  node = nullptr;
  SwitchNode* switchNode = nullptr;
  // Either the call's flag or the SwitchAlwaysDynamic setting selects the switch-node route;
  // otherwise the driver is installed.
  const bool dynamic = (flags & kSwitchDynamic) != 0 || flagRecord[1] != 0;
  if (dynamic) {
    if (className != nullptr && std::strcmp(className, "DISK") == 0)
      return _reportError(QXERROR_NOT_SUPPORTED, "Dynamically switching DISK devices is not allowed", kSource,
                          __LINE__);
    code = attachRootSwitchNodes();
    if (code != 0) return _reportError(code, "Failed to create root switch node", kSource, __LINE__);
    updateDevices();
    DeviceNode* found = nullptr;
    code = findByName(&found, kMaskSwitch, deviceName, className, bus);
    if (code != 0) return _reportError(code, "Device not found", kSource, __LINE__);
    switchNode = static_cast<SwitchNode*>(found);
    // Switch nodes belong to their tree; the lookup's hold is not kept.
    found->releaseReference();
    code = switchNode->switchDevice();
    if (code != 0) return _reportError(code, "Failed to switch device", kSource, __LINE__);
  } else {
    // Quiet keeps QX_updateDriver from reporting its parameter and install errors itself; the
    // failure is reported once, on the next line. The null file name selects the default driver.
    code = QX_updateDriver(deviceName, nullptr, QX_FLAG_QUIET);
    if (code != 0) return _reportError(code, "Failed to update driver", kSource, __LINE__);
  }
  updateDevices();
  DeviceNode* now = nullptr;
  code = findByName(&now, kMaskPnp, deviceName, className, bus);
  if (code != 0) {
    // Only the dynamic route has a switch node to undo; after an install the pointer is null.
    if (switchNode != nullptr) switchNode->switchBack();
    return code;
  }
  now->parcelId = parcel;
  auto* pnp = static_cast<PnpNode*>(now);
  pnp->switchNode = switchNode;
  LARGE_INTEGER limit;
  // A negative due time is relative and counts 100 ns units, so -100000000 means 10 s from now.
  // The wait result is not examined: the node is handed out once started or when the time is up.
  limit.QuadPart = -kNodeStartWait;
  KeWaitForSingleObject(&pnp->started, Executive, KernelMode, FALSE, &limit);
  *out = now;
  return 0;
}

int QX_updateDriver(const char* deviceName, const char* fileName, int32_t flags) {
  _string<char> name, file;
  // An unreadable device name becomes empty and is then refused as a bad first parameter.
  if (deviceName != nullptr && !_copyUserText(deviceName, &name)) name = _string<char>();
  // An unreadable file name must not become the empty one.
  if (fileName != nullptr && !_copyUserText(fileName, &file)) return QXERROR_INVALID_ADDRESS;
  if (_tracingOn != 0 && !_quiet(flags))
    _logApi(kMsgIdApi, "QX_updateDriver(deviceName=\"%s\", fileName=\"%s\", flags=%08X)", name.c_str(), file.c_str(),
            unsigned(flags));
  if (name.isEmpty()) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'deviceName' (deviceName == null || *deviceName == '", kSource,
                        __LINE__);
  }
  if (!_bareFileName(file.c_str())) {
    if (_quiet(flags)) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                        "Bad value for 2nd parameter 'fileName' (not a bare driver name)", kSource, __LINE__);
  }
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return QXERROR_NOT_IMPLEMENTED;
  int32_t code;
  const uint8_t level = _executionLevel();
  // Windows callers install directly, while a task posts the work as an APC and takes its result
  // from postApc. The lambda refers to the local name and file copies, so they must outlive the
  // call. Other levels are refused.
  if (level == kLevelWindows) {
    code = service->installDevice(name.c_str(), file.c_str());
  } else if (level == kLevelTask && Task::current() != nullptr) {
    auto lambda = [&] { return service->installDevice(name.c_str(), file.c_str()); };
    _LambdaClosure<decltype(lambda), decltype(&decltype(lambda)::operator())> closure(lambda);
    code = Task::current()->postApc(closure);
  } else {
    return _reportError(QXERROR_WRONG_CONTEXT, "QX_updateDriver not executeable in this context", kSource, __LINE__);
  }
  if (code != 0 && !_quiet(flags)) return _reportError(code, "QX_updateDriver returned an error", kSource, __LINE__);
  return code;
}

}  // namespace QXC
