// Virtual PDOs below the system device, and the shared PnP device with its
// numbered ports.
#include "krnl0lib/devices/virtualpdo.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/memory.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/devices/systemdevicenode.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <cstring>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";
constexpr ULONG kAnswerTag = 0x49767251;  // "QrvI"

// Capability bits: UniqueID and HardwareDisabled off; DeviceD1, DeviceD2,
// Removable, SurpriseRemovalOK and wake from D0 to D2 on.
constexpr ULONG kCapabilitiesCleared = 0x4040;
constexpr ULONG kCapabilitiesSet = 0x1E13;
// How long an open waits for the closing device of its card to let go.
constexpr int32_t kClosingPolls = 200;
// In units of 100 ns. With 200 polls an open waits for about 2 seconds at most.
constexpr int64_t kClosingPollInterval = 100000;  // 10 ms

// Memory for answers placed in a request. The PnP manager frees it after use, so it has to come
// from pool, and this code does not free it after completion.
void* _answer(size_t size) {
  return Memory::allocPoolWithTag(size, PagedPool, kAnswerTag);
}

// A copy of text with an extra terminating NUL (a list of one string).
WCHAR* _idCopy(const _string<char16_t>& text) {
  // Two NULs end the copy, so it can be read both as one string and as a list. Four characters
  // take (4 + 2) * 2 = 12 bytes.
  const size_t units = size_t(text.length());
  auto* copy = static_cast<WCHAR*>(_answer((units + 2) * sizeof(WCHAR)));
  std::memcpy(copy, text.c_str(), units * sizeof(WCHAR));
  copy[units] = 0;
  copy[units + 1] = 0;
  return copy;
}

// Null while there is no kernel object or it has no system device. create() and publish() report
// that as an error, unpublish() skips the work on the list.
SystemDeviceNode* _systemNode() {
  Kernel* kernel = _kernel();
  return kernel != nullptr ? kernel->systemDeviceNode : nullptr;
}

}  // namespace

// create() takes the next number for each device name, even if the creation then fails, so a name
// is not tried twice in a row.
uint32_t _virtualPdoCounter = 0;

// ---- virtual PDO --------------------------------------------------------------------

VirtualPdo::VirtualPdo(const char* hardwareIdText, const char* instanceIdText, const _Delegate<bool()>& start,
                       bool prefixWithDriverName)
    : startClosure(start) {
  _string<char> id(hardwareIdText != nullptr ? hardwareIdText : "");
  // The kernel's name and a backslash go in front of the ID. Without a kernel object the ID stays
  // as it was given.
  if (prefixWithDriverName && _kernel() != nullptr) id = _string<char>(_kernel()->getName()) + "\\" + id;
  // Each byte is widened through uint8_t, so 0xE9 becomes 0x00E9. A signed char would be
  // sign-extended to 0xFFE9.
  for (const char* c = id.c_str(); *c != 0; ++c) hardwareId.appendChar(char16_t(uint8_t(*c)));
  for (const char* c = instanceIdText != nullptr ? instanceIdText : ""; *c != 0; ++c)
    instanceId.appendChar(char16_t(uint8_t(*c)));
  // Both are notification events: once set they stay set until cleared, so a waiter that arrives
  // after the request still sees it.
  KeInitializeEvent(&startEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&removalEvent, NotificationEvent, FALSE);
}

// Takes the instance ID first and the hardware ID second, the reverse of the other constructor.
// Start requests for such a PDO succeed without further work, and its hardware ID gets no prefix.
VirtualPdo::VirtualPdo(const char* instanceIdText, const char* hardwareIdText,
                       const _Delegate<IO_RESOURCE_REQUIREMENTS_LIST*()>& requirements)
    : VirtualPdo(hardwareIdText, instanceIdText, _Delegate<bool()>([] { return true; }), false) {
  requirementsClosure = requirements;
}

VirtualPdo::~VirtualPdo() {
  // This may wait for Windows to remove the device, so the destructor has to run where waiting is
  // allowed. It also settles heldByWindows, which is tested below.
  unpublish();
  if (deviceObject == nullptr) return;
  auto* extension = static_cast<SysDeviceExtension*>(deviceObject->DeviceExtension);
  if (heldByWindows) {
    // Windows still sends it requests: they must not reach this object. The
    // device goes with its removal.
    for (IrpClosure& closure : extension->dispatch) closure = IrpClosure();
    // The replacement is a static function that needs no VirtualPdo, because this object is gone
    // by the time it runs.
    extension->dispatch[IRP_MJ_PNP] = IrpClosure(&VirtualPdo::_orphanPnpRequest);
    deviceObject = nullptr;
    return;
  }
  // create() built the extension with placement new, so its destructor is called by hand, and
  // before IoDeleteDevice gives the memory back.
  extension->~SysDeviceExtension();
  IoDeleteDevice(deviceObject);
  deviceObject = nullptr;
}

LONG VirtualPdo::_orphanPnpRequest(IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Read together with the minor code before the request is completed: afterwards the IRP and its
  // stack location may no longer be touched.
  DEVICE_OBJECT* device = location->DeviceObject;
  const bool removal = location->MinorFunction == IRP_MN_REMOVE_DEVICE;
  const NTSTATUS status = removal ? STATUS_SUCCESS : irp->IoStatus.Status;
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  // Does what the destructor left undone. Requests other than the removal are completed with the
  // status they arrived with.
  if (removal && device != nullptr) {
    static_cast<SysDeviceExtension*>(device->DeviceExtension)->~SysDeviceExtension();
    IoDeleteDevice(device);
  }
  return status;
}

int32_t VirtualPdo::create() {
  SystemDeviceNode* root = _systemNode();
  if (root == nullptr) return _reportError(QXERROR_INTERNAL, "No root device", kSource, __LINE__);
  // An event still set from an earlier removal would end the wait in unpublish() at once.
  KeClearEvent(&removalEvent);
  Kernel* kernel = _kernel();
  deviceName = _string<char>::format("\\Device\\%s-VP%d", kernel->getName(), int(_virtualPdoCounter++));
  UNICODE_STRING unicodeName;
  _toUnicodeString(&unicodeName, deviceName.c_str());
  UNICODE_STRING sddl;
  // A protected access list with one entry: full access for the local system account and for
  // nobody else.
  RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)");
  NTSTATUS status = IoCreateDeviceSecure(kernel->driverObject, sizeof(SysDeviceExtension), &unicodeName,
                                         FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &sddl,
                                         &kVeloraDeviceClass, &deviceObject);
  RtlFreeUnicodeString(&unicodeName);
  // deviceObject has to be null after a failure, because publish() and the destructor take it as
  // the sign that there is a device.
  if (status < 0) {
    deviceObject = nullptr;
    return _reportError(qxFoldStatus(status, QXERROR_DEVICE_OBJECT, 1), "Device creation failed", kSource,
                        __LINE__);
  }
  auto* extension =
      new (deviceObject->DeviceExtension) SysDeviceExtension{kSysDeviceTag, nullptr, nullptr, {}, {}, {}};
  // PnP and power requests get their handlers before the initializing flag is cleared, since
  // requests may arrive from then on.
  extension->dispatch[IRP_MJ_PNP] = IrpClosure(this, &VirtualPdo::pnpRequest);
  extension->dispatch[IRP_MJ_POWER] = IrpClosure(this, &VirtualPdo::powerRequest);
  // A function driver can attach only to a PDO that finished initialising.
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

  _DeviceMutexLock lock(&root->childMutex);
  if (root->childPdos.size() == 0) root->childPdoCounter = 0;
  const uint32_t number = ++root->childPdoCounter;
  // The mask keeps the text at exactly four digits, as the loop below expects: 1 gives 0001,
  // 0x10000 wraps to 0000.
  const _string<char> text = _string<char>::format("%04X", unsigned(number & 0xFFFF));
  for (int i = 0; i < 4; ++i) defaultInstanceId[i] = char16_t(text.c_str()[i]);
  defaultInstanceId[4] = 0;
  return 0;
}

int32_t VirtualPdo::publish(bool wait) {
  SystemDeviceNode* root = _systemNode();
  if (root == nullptr) return _reportError(QXERROR_INTERNAL, "No root device", kSource, __LINE__);
  // Without its device object there is nothing Windows could enumerate.
  if (deviceObject == nullptr) return QXERROR_INTERNAL;
  // Reset before the device is listed, because Windows may query and start it as soon as it learns
  // of the change. A later reset could wipe out that start.
  started = 0;
  KeClearEvent(&startEvent);
  {
    _DeviceMutexLock lock(&root->childMutex);
    bool listed = false;
    // Publishing twice must not list the device twice, and a repeated call keeps the listedAt of
    // the first.
    for (DEVICE_OBJECT* child : root->childPdos) listed = listed || child == deviceObject;
    if (!listed) {
      root->childPdos.append(deviceObject);
      // Remembers how many relations answers had been given when the device was listed.
      // unpublish() compares this to learn whether Windows has been handed the device since.
      listedAt = root->relationsAnswered;
      KeClearEvent(&removalEvent);
    }
    // Makes the PnP manager ask the parent for its children again. It returns without waiting for
    // that.
    IoInvalidateDeviceRelations(root->pdo, BusRelations);
  }
  published = 1;
  if (!wait) return 0;
  LARGE_INTEGER timeout;
  // A negative timeout is relative to now.
  timeout.QuadPart = -kVirtualPdoStartWait;
  NTSTATUS status = KeWaitForSingleObject(&startEvent, Executive, KernelMode, FALSE, &timeout);
  // The start event is set before the start closure runs, so 0 means that the start request
  // arrived, not that it succeeded. After a timeout the device stays listed, and unpublish() is
  // still needed.
  return status == STATUS_TIMEOUT ? QXERROR_TIMEOUT : 0;
}

void VirtualPdo::unpublish() {
  if (deviceObject == nullptr || !published) return;
  if (SystemDeviceNode* root = _systemNode()) {
    // started is set by the first ID query, which proves that Windows knows the device. A device
    // it never saw gets no removal request, and waiting for one would only cost the full timeout.
    bool reached = started != 0;
    {
      _DeviceMutexLock lock(&root->childMutex);
      for (DEVICE_OBJECT** at = root->childPdos.begin(); at != root->childPdos.end(); ++at) {
        if (*at != deviceObject) continue;
        root->childPdos.erase(at);
        // A relations answer since the listing handed it to Windows, which
        // may not have sent it a request yet.
        reached = reached || root->relationsAnswered != listedAt;
        break;
      }
      IoInvalidateDeviceRelations(root->pdo, BusRelations);
    }
    // Windows removes a PDO it has reached once its parent stops listing it.
    // A removal that never comes must not hold the caller for ever: after
    // as long as a start may take, the PDO is left to Windows.
    if (reached) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -kVirtualPdoStartWait;
      if (KeWaitForSingleObject(&removalEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        // Tells the destructor to leave the device object in place with the orphan handler.
        heldByWindows = 1;
        _reportError(QXERROR_TIMEOUT, "Virtual PDO not removed by Windows", kSource, __LINE__);
      }
    }
  }
  published = 0;
}

LONG VirtualPdo::powerRequest(IRP* irp) {
  NTSTATUS status = irp->IoStatus.Status;
  // Has to come before completion. The status is read into a local first, since the IRP is gone
  // once it is completed.
  PoStartNextPowerIrp(irp);
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS VirtualPdo::queryResourceRequirements(IRP* irp) {
  // Without a closure, or with a null list from it, the request keeps its status, which is how a
  // PDO says it has nothing to add. A list that is returned passes to the PnP manager, so each
  // call needs a fresh one from pool.
  if (requirementsClosure.isDefault()) return irp->IoStatus.Status;
  IO_RESOURCE_REQUIREMENTS_LIST* list = requirementsClosure();
  if (list == nullptr) return irp->IoStatus.Status;
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  return STATUS_SUCCESS;
}

NTSTATUS VirtualPdo::queryResources(IRP* irp) { return irp->IoStatus.Status; }

NTSTATUS VirtualPdo::_queryCapabilities(IO_STACK_LOCATION* location) {
  DEVICE_CAPABILITIES* caps = location->Parameters.DeviceCapabilities.Capabilities;
  if (caps == nullptr) return STATUS_INVALID_PARAMETER;
  caps->Address = 1;
  // All ones means that no user-visible number is known.
  caps->UINumber = 0xFFFFFFFF;
  // With UniqueID off, Windows takes the instance ID as unique only below this parent, so the
  // short default ID is enough.
  caps->Flags = (caps->Flags & ~kCapabilitiesCleared) | kCapabilitiesSet;
  // Indexed by system power state: entry 1, working, maps to D0, entries 2 to 5, the sleep states
  // and hibernation, to D2, and entry 6, shutdown, to D3.
  static const DEVICE_POWER_STATE kStates[7] = {PowerDeviceUnspecified, PowerDeviceD0, PowerDeviceD2, PowerDeviceD2,
                                                PowerDeviceD2,          PowerDeviceD2, PowerDeviceD3};
  for (int i = 0; i < 7; ++i) caps->DeviceState[i] = kStates[i];
  // State 5 is hibernation, the deepest one with wake; the table above keeps the device in D2
  // there, which matches DeviceWake.
  caps->SystemWake = SYSTEM_POWER_STATE(5);
  caps->DeviceWake = PowerDeviceD2;
  return STATUS_SUCCESS;
}

NTSTATUS VirtualPdo::_queryId(IRP* irp, IO_STACK_LOCATION* location) {
  // Set for any ID type, even one that is not answered: from here on unpublish() has to wait for a
  // removal.
  started = 1;
  const _string<char16_t>* text = &hardwareId;
  _string<char16_t> fallback;
  switch (location->Parameters.QueryId.IdType) {
    // All three types get the same text, the hardware ID.
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
    case BusQueryCompatibleIDs:
      break;
    case BusQueryInstanceID:
      if (instanceId.isEmpty()) {
        fallback = _string<char16_t>(defaultInstanceId);
        text = &fallback;
      } else {
        text = &instanceId;
      }
      break;
    default:
      return irp->IoStatus.Status;
  }
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_idCopy(*text));
  return STATUS_SUCCESS;
}

LONG VirtualPdo::pnpRequest(IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Requests not handled below are completed with the status they came with, as a bus driver has
  // to do.
  NTSTATUS status = irp->IoStatus.Status;
  switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // Set before the closure runs, so publish() stops waiting even if the start is slow or
      // fails.
      KeSetEvent(&startEvent, IO_NO_INCREMENT, FALSE);
      status = startClosure() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_ENUMERATED:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      // Wakes unpublish(). The device object is not deleted here; that is left to the destructor.
      KeSetEvent(&removalEvent, IO_NO_INCREMENT, FALSE);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      switch (location->Parameters.QueryDeviceRelations.Type) {
        case BusRelations:
        case EjectionRelations:
        case RemovalRelations:
          // A status of success means that a driver above has already put in a list, which must be
          // kept. Otherwise an empty one is supplied.
          if (status != STATUS_SUCCESS) {
            auto* relations = static_cast<DEVICE_RELATIONS*>(_answer(16));
            relations->Count = 0;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
          }
          break;
        case TargetDeviceRelation: {
          // 16 bytes hold the count, its padding and one 8-byte pointer on a 64-bit system.
          auto* relations = static_cast<DEVICE_RELATIONS*>(_answer(16));
          relations->Count = 1;
          relations->Objects[0] = deviceObject;
          // The requester drops a reference on each object in the list, so one is taken for it
          // here.
          ObfReferenceObject(deviceObject);
          irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
          status = STATUS_SUCCESS;
          break;
        }
        default:
          break;
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = _queryCapabilities(location);
      break;
    case IRP_MN_QUERY_RESOURCES:
      status = queryResources(irp);
      break;
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
      status = queryResourceRequirements(irp);
      break;
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_idCopy(hardwareId));
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_ID:
      status = _queryId(irp, location);
      break;
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PNP_BUS_INFORMATION*>(_answer(sizeof(PNP_BUS_INFORMATION)));
      info->BusTypeGuid = kVeloraDeviceClass;
      info->LegacyBusType = PNPBus;
      info->BusNumber = 0;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
      status = STATUS_SUCCESS;
      break;
    }
    default:
      break;
  }
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- shared PnP devices and ports ----------------------------------------------------

PnpDevice::PnpDevice(DeviceNode* deviceNode) : node(deviceNode) {
  if (DeviceNodeSvc* service = _deviceNodeSvc()) {
    // The list is how PnpPort::open() finds the device that already serves a node. The spin lock
    // guards it against opens and destructors on other threads.
    _SpinGuard guard(service->pnpDevicesLock);
    service->pnpDevices.append(this);
  }
}

PnpDevice::~PnpDevice() {
  if (DeviceNodeSvc* service = _deviceNodeSvc()) {
    _SpinGuard guard(service->pnpDevicesLock);
    for (PnpDevice** at = service->pnpDevices.begin(); at != service->pnpDevices.end(); ++at) {
      if (*at != this) continue;
      service->pnpDevices.erase(at);
      break;
    }
  }
  // Only a device whose own claim succeeded may give it back; after a refused claim the node
  // belongs to someone else. The list entry goes first, then the claim, then the reference that
  // claim() took.
  if (claimed && node != nullptr) {
    node->claim(false, 0);
    node->_releaseOutsideTask();
  }
}

int32_t PnpDevice::claim() {
  if (node == nullptr) return _reportError(QXERROR_INTERNAL, "Device node invalid", kSource, __LINE__);
  // A true result means the node was already claimed.
  if (node->claim(true, 0))
    return _reportError(qxErrorCode(QXERROR_ALREADY_IN_USE, 1), "Node already used.", kSource, __LINE__);
  // The claim holds the node: Windows may remove it while the device lives.
  __atomic_add_fetch(&node->references, 1, __ATOMIC_ACQ_REL);
  claimed = true;
  return 0;
}

void PnpDevice::releasePort(int32_t port) {
  if (port < 0 || uint32_t(port) >= portCount) return;
  // The pointer is cleared before the bit. Once the bit is free another open may take the port and
  // store its own pointer, which a later clear would wipe out.
  ports[port] = nullptr;
  __atomic_and_fetch(&usedPorts, ~(1u << port), __ATOMIC_SEQ_CST);
}

PnpPort::~PnpPort() {
  // holdsPort is set only at the end of a successful open(), so a port refused as already in use
  // does not free the one that holds the number.
  if (holdsPort && device) device->releasePort(port);
  holdsPort = false;
}

// The card's last close runs: its device keeps the node's claim until its
// destructor has taken it off the list and let go of the claim.
void PnpPort::_awaitClosingDevice(DeviceNodeSvc* service) {
  for (int32_t i = 0; i < kClosingPolls; ++i) {
    bool listed = false;
    {
      // The lock covers just the scan and is released before the sleep, because a thread must not
      // sleep while it holds a spin lock.
      _SpinGuard guard(service->pnpDevicesLock);
      for (PnpDevice* candidate : service->pnpDevices) listed = listed || candidate->node == node;
    }
    // Both conditions are needed, since the device leaves the list before it lets go of the claim.
    // If the polls run out, the function simply returns, and the claim() that follows in open()
    // reports the node as in use.
    if (!listed && (__atomic_load_n(&node->claimBits, __ATOMIC_ACQUIRE) & 1u) == 0) return;
    _sleep(kClosingPollInterval);
  }
}

int32_t PnpPort::open() {
  _Ptr<PnpDevice> found;
  DeviceNodeSvc* service = _deviceNodeSvc();
  // Without the service no device is listed, so nothing is shared.
  _SharedLock alone;
  // Held for the whole open, so two ports of one card cannot both find no device and each create
  // one; the second finds the device of the first.
  ExclusiveGuard serial(service != nullptr ? &service->pnpOpenLock : &alone);
  if (service != nullptr) {
    PnpDevice* shared = nullptr;
    bool closing = false;
    {
      _SpinGuard guard(service->pnpDevicesLock);
      for (PnpDevice* candidate : service->pnpDevices) {
        if (candidate->node != node) continue;
        // A device whose last reference went is on its way out, still
        // listed until its destructor takes it off: not there any more.
        int32_t count = __atomic_load_n(&candidate->refCount, __ATOMIC_ACQUIRE);
        // Adds a reference only while the count is above 0, since raising it from 0 would revive
        // an object already being destroyed. A failed exchange reloads count, and the loop tests
        // it again.
        while (count > 0 && !__atomic_compare_exchange_n(&candidate->refCount, &count, count + 1, false,
                                                         __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
        if (count > 0) shared = candidate;
        closing = count <= 0;
        break;
      }
    }
    if (shared != nullptr) {
      found = shared;
      _RefCounting<PnpDevice>::release(shared);  // the lookup's own reference; found keeps one
    } else if (closing) {
      _awaitClosingDevice(service);
    }
  }
  if (!found) {
    // If the claim fails, dropping found destroys the new device, which takes itself off the list
    // and leaves the foreign claim alone.
    found = createDevice();
    const int32_t code = found->claim();
    if (code != 0) {
      found.reset();
      return _reportError(code, "Failed to create PnpDevice", kSource, __LINE__);
    }
  }
  // The number of ports is known only once there is a device. On this and the next failure found
  // lets go of its reference, so a device created just now does not stay behind.
  if (port < 0 || uint32_t(port) >= found->portCount) {
    return _reportError(qxErrorCode(QXERROR_NOT_FOUND, 2), "Invalid port number", kSource, __LINE__);
  }
  const uint32_t bit = 1u << port;
  // Testing and taking are one atomic step. With usedPorts 1 and port 1 the bit is 2: the old mask
  // lacks it, so the port is taken and the mask becomes 3. A second open of port 1 finds the bit
  // set. One 32-bit mask limits a device to 32 ports.
  if ((__atomic_fetch_or(&found->usedPorts, bit, __ATOMIC_SEQ_CST) & bit) != 0) {
    return _reportError(QXERROR_ALREADY_IN_USE, "This Port is used already", kSource, __LINE__);
  }
  found->ports[port] = this;
  device = found;
  holdsPort = true;
  return 0;
}

}  // namespace QXC
