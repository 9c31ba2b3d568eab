// Switch nodes, their filter device, and switching a device between its
// Windows driver and the real-time driver.
#include "krnl0lib/devices/switchnode.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/filterdevice.h"
#include "krnl0lib/devices/pcidevicetable.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";
constexpr ULONG kAnswerTag = 0x49767251;  // "QrvI"
constexpr int32_t kCompatibleIdBytes = 8192;
constexpr int64_t kStartWait = 2100000000;               // 210 s
constexpr int64_t kSwitchBackWait = 30LL * 10000000;      // 30 s
constexpr int64_t kRelationsWait = 30LL * 10000000;      // 30 s
constexpr int64_t kQueryIdWait = 10LL * 10000000;        // 10 s
constexpr int kSwitchAttempts = 2;

const char* _driverName() { return _kernel() != nullptr ? _kernel()->longName.c_str() : ""; }

// Waits on a Windows event for at most timeout units of 100 ns; the waits
// of switching belong to Windows threads.
bool _waitFor(KEVENT* event, int64_t timeout) {
  // A negative limit is relative to now; a positive one would be an absolute time.
  LARGE_INTEGER limit;
  limit.QuadPart = -timeout;
  return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &limit) != STATUS_TIMEOUT;
}

// A copy of text in paged pool that Windows frees; null without memory.
WCHAR* _poolCopy(const char16_t* text, size_t units) {
  // units has to include the terminators, since none are added here.
  auto* copy = static_cast<WCHAR*>(Memory::allocPoolWithTag(units * sizeof(WCHAR), PagedPool, kAnswerTag));
  if (copy != nullptr) std::memcpy(copy, text, units * sizeof(WCHAR));
  return copy;
}

_string<char16_t> _wide(const _string<char>& text) {
  _string<char16_t> out;
  // The cast through uint8_t avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (const char* c = text.c_str(); *c != 0; ++c) out.appendChar(char16_t(uint8_t(*c)));
  return out;
}

DeviceController* _controller() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  return service != nullptr ? service->controller : nullptr;
}

// The way to the device controller for the switching steps in this file. Zero is success; without
// a controller the answer is QXERROR_NOT_READY.
int32_t _request(uint32_t operation, const char* first, const char* second, const char* third) {
  DeviceController* controller = _controller();
  if (controller == nullptr) return _reportError(QXERROR_NOT_READY, "Device controller not ready", kSource, __LINE__);
  return controller->request(operation, first, second, third);
}

NTSTATUS _syncCompletion(DEVICE_OBJECT*, IRP*, PVOID context) {
  KeSetEvent(static_cast<KEVENT*>(context), IO_NO_INCREMENT, FALSE);
  // Stops the completion here, so the request still belongs to _queryBusRelations, which reads the
  // answer and frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

SwitchNode::SwitchNode(DEVICE_OBJECT* physicalDeviceObject, SwitchNode* parent)
    : pdo(physicalDeviceObject), parentNode(parent) {
  // Notification events stay set until cleared, which is why the waiting code clears them before
  // it starts the action it waits for.
  KeInitializeEvent(&relationsEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&startEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&queryIdEvent, NotificationEvent, FALSE);
  KeInitializeMutex(&nodeMutex, 0);
  KeInitializeMutex(&childrenMutex, 0);
  KeInitializeMutex(&hideSetMutex, 0);
  // Held until the destructor, so pdo stays valid for the node's whole life.
  ObfReferenceObject(pdo);
}

SwitchNode::~SwitchNode() {
  // Comes first because removing the filter still uses pdo.
  removeFilter();
  for (DEVICE_OBJECT* hidden : hideSet) ObfDereferenceObject(hidden);
  ObfDereferenceObject(pdo);
}

SwitchNode* SwitchNode::_create(DEVICE_OBJECT* physicalDeviceObject, SwitchNode* parentNode) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return new SwitchNode(physicalDeviceObject, parentNode);
  _DeviceMutexLock lock(&service->mutex);
  return new SwitchNode(physicalDeviceObject, parentNode);
}

void SwitchNode::_discard(SwitchNode* node) {
  // Done before the service's mutex is taken; the destructor then finds no filter left. The node
  // is deleted outright without regard to references, so this suits only a node nobody else has
  // been given.
  node->removeFilter();
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) {
    delete node;
    return;
  }
  _DeviceMutexLock lock(&service->mutex);
  delete node;
}

// ---- identity -------------------------------------------------------------------

int32_t SwitchNode::readIdentity() {
  // Registering an interface on the device is a way to get its full name from Windows; the bus,
  // hardware id and instance are then cut out of that name. The string Windows allocates is freed
  // once it is copied.
  UNICODE_STRING link{};
  NTSTATUS status = IoRegisterDeviceInterface(pdo, &kVeloraDeviceClass, nullptr, &link);
  if (status < 0) return _reportError(QXERROR_FAILED, "Failed to query interface name", kSource, __LINE__);
  name = _string<char>(link.Buffer, int32_t(link.Length / 2));
  RtlFreeUnicodeString(&link);
  ULONG length = 0;
  // Bus number and address fall back to 0 when Windows has none; that does not fail the call.
  if (IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof busNumber, &busNumber, &length) < 0) busNumber = 0;
  if (IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &length) < 0) address = 0;
  // \??\BUS#HARDWAREID#INSTANCE#{guid}, the bus possibly carrying the
  // driver's prefix while the device is switched.
  _string<char> rest = name.mid(4);
  const _string<char> prefix = _string<char>::format("%s-", _driverName());
  // Removing the prefix gives the same identity in both states: with driver name X, both
  // X-PCI#VEN_1234#5 and PCI#VEN_1234#5 yield bus PCI.
  if (rest.startsWith(prefix.c_str(), false)) rest = rest.mid(prefix.length());
  _string<char> newBus, newHardwareId, newInstance;
  rest.nextToken(newBus, "#", true);
  rest.nextToken(newHardwareId, "#", true);
  rest.nextToken(newInstance, "#", true);
  if (newBus.isEmpty() || newHardwareId.isEmpty())
    return _reportError(QXERROR_FAILED, "Failed to query device name", kSource, __LINE__);
  // The whole identity changes while the node is out of the set: a lookup
  // that finds it by its new name finds all of it.
  _resort([&] {
    bus = newBus;
    hardwareId = newHardwareId;
    instanceId = newInstance;
    location = _string<char>::format("%08X %08X", busNumber, address);
    // Uses the bus and hardware id assigned just above, so it has to follow them. Driver X, bus
    // PCI and id VEN_1234&DEV_5678 give X-PCI\VEN_1234&DEV_5678.
    switchedIdBase = _string<char>::format("%s-%s\\%s", _driverName(), bus.c_str(), hardwareId.c_str());
    classList = _classListOf(fullName().c_str());
  });
  return 0;
}

// Writes a multi-string that goes from the exact id to more general ones by cutting at the last
// '&': X-PCI\A&B&C is followed by X-PCI\A&B and X-PCI\A. Returns the length in units with the
// final NUL, for the pool copy.
int32_t SwitchNode::_compatibleIds(const _string<char>& base, const char* driverName, bool generic,
                                   char16_t* buffer) {
  int32_t used = 0;
  auto add = [&](const _string<char>& text) {
    // Room for the text, its NUL and the final NUL.
    if (used + text.length() + 2 > kCompatibleIdUnits) return;
    for (const char* c = text.c_str(); *c != 0; ++c) buffer[used++] = char16_t(uint8_t(*c));
    buffer[used++] = 0;
  };
  _string<char> text = base;
  add(text);
  for (;;) {
    const char* last = std::strrchr(text.c_str(), '&');
    if (last == nullptr) break;
    text = text.mid(0, int32_t(last - text.c_str()));
    add(text);
  }
  if (generic) add(_string<char>::format("%s\\VELORA_GENERIC_DEVICE", driverName));
  buffer[used++] = 0;
  return used;
}

// ---- the filter -----------------------------------------------------------------

int32_t SwitchNode::createFilter() {
  // Builds the filter device and attaches it above pdo. The dispatch tables are filled before the
  // attach, because requests can arrive as soon as the device is in the stack.
  DEVICE_OBJECT* device = nullptr;
  SysDeviceExtension* extension = nullptr;
  int32_t code = _createFilterDevice(&device, &extension);
  if (code != 0) return code;
  for (int major = 0; major < kMajorFunctions; ++major)
    extension->dispatch[major] = IrpClosure(this, &SwitchNode::passDown);
  // Replaces the pass-through entry from the loop; PnP is the one major function this node looks
  // into.
  extension->dispatch[IRP_MJ_PNP] = IrpClosure(this, &SwitchNode::pnpRequest);
  extension->completion[IRP_MJ_PNP] = IrpClosure(this, &SwitchNode::pnpCompletion);
  // A lower device means a filter is already attached, so the new device is deleted and the call
  // fails.
  if (lowerDevice != nullptr) {
    _deleteFilterDevice(device, extension);
    return _reportError(QXERROR_FAILED, "Failed to attach to device stack", kSource, __LINE__);
  }
  DEVICE_OBJECT* lower = nullptr;
  code = _attachFilterDevice(device, extension, pdo, &lower);
  if (code != 0) return code;
  filterDevice = device;
  filterExtension = extension;
  lowerDevice = lower;
  return 0;
}

void SwitchNode::removeFilter() {
  // Makes repeated calls harmless: a remove request, removeTree and the destructor can each get
  // here for the same filter.
  if (filterDevice == nullptr) return;
  DEVICE_OBJECT* device = filterDevice;
  filterDevice = nullptr;
  if (lowerDevice != nullptr) IoDetachDevice(lowerDevice);
  lowerDevice = nullptr;
  // Has Windows ask for the children again, now that this filter no longer edits the answer.
  IoInvalidateDeviceRelations(pdo, BusRelations);
  _deleteFilterDevice(device, filterExtension);
  filterExtension = nullptr;
}

LONG SwitchNode::passDown(IRP* irp) {
  DEVICE_OBJECT* lower = lowerDevice;
  if (lower == nullptr) {
    irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  // The filter gives up its own stack location to the lower driver, so it does not see the request
  // again when it completes.
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

LONG SwitchNode::pnpRequest(IRP* irp) {
  // A local copy, since removeFilter clears the member while this method may still be running for
  // a remove request.
  DEVICE_OBJECT* lower = lowerDevice;
  if (lower == nullptr) {
    irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Sends the request down with a completion routine, for requests whose answer pnpCompletion has
  // to change or whose end someone waits for. Unlike passDown it needs its own stack location,
  // hence the copy to the next one.
  auto withCompletion = [&] {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &_irpCompletion, nullptr, TRUE, TRUE, TRUE);
    return IofCallDriver(lower, irp);
  };
  switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return withCompletion();
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return passDown(irp);
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The filter goes only once the removal came back up through it.
      const LONG status = withCompletion();
      removeFilter();
      return status;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // The other relation types do not list children and go by untouched.
      if (location->Parameters.QueryDeviceRelations.Type == BusRelations) return withCompletion();
      return passDown(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (switched && location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return withCompletion();
      }
      return passDown(irp);
    case IRP_MN_QUERY_ID: {
      // Any id query sets the event, switched or not; _hideFromParent waits for it.
      KeSetEvent(&queryIdEvent, IO_NO_INCREMENT, FALSE);
      const BUS_QUERY_ID_TYPE type = location->Parameters.QueryId.IdType;
      // While switched, these three ids are replaced on the way back up. The instance id passes
      // unchanged.
      if (switched && (type == BusQueryDeviceID || type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs)) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        return withCompletion();
      }
      return passDown(irp);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      if (switchingInProgress) {
        // While the device is being hidden, the drivers below see a query for removal instead of a
        // surprise removal. The change is made before the stack location is copied, so it reaches
        // them, and pnpCompletion puts the original code back.
        location->MinorFunction = IRP_MN_QUERY_REMOVE_DEVICE;
        return withCompletion();
      }
      return passDown(irp);
    default:
      return passDown(irp);
  }
}

LONG SwitchNode::pnpCompletion(IRP* irp) {
  // Passes the pending mark up to this stack level, as a completion routine that lets completion
  // continue must.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  switch (location->MinorFunction) {
    // A genuine query-remove goes through passDown and gets no completion routine, so this case is
    // reached only by the surprise removal disguised in pnpRequest.
    case IRP_MN_QUERY_REMOVE_DEVICE:
      location->MinorFunction = IRP_MN_SURPRISE_REMOVAL;
      break;
    case IRP_MN_REMOVE_DEVICE:
      // A removal ends both waits: the id wait in _hideFromParent and the start wait, which
      // switchBackDevice uses to see the device go.
      KeSetEvent(&queryIdEvent, IO_NO_INCREMENT, FALSE);
      KeSetEvent(&startEvent, IO_NO_INCREMENT, FALSE);
      break;
    case IRP_MN_START_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // Wakes switchDevice, which waits here for the device to come up under its new ids.
      KeSetEvent(&startEvent, IO_NO_INCREMENT, FALSE);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (location->Parameters.QueryDeviceRelations.Type == BusRelations)
        onBusRelations(reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information));
      break;
    case IRP_MN_QUERY_DEVICE_TEXT: {
      const _string<char16_t> text = _wide(switchedIdBase);
      WCHAR* copy = _poolCopy(text.c_str(), size_t(text.length()) + 1);
      // Without memory the answer from below stands. The old block is freed only once its
      // replacement exists.
      if (copy == nullptr) break;
      if (irp->IoStatus.Information != 0) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
      auto* ids = static_cast<char16_t*>(_allocBlock(kCompatibleIdUnits * sizeof(char16_t)));
      if (ids == nullptr) break;
      int32_t units;
      // Compatible ids get the whole list from exact to general; device and hardware ids get just
      // the base.
      if (location->Parameters.QueryId.IdType == BusQueryCompatibleIDs) {
        DeviceNodeSvc* service = _deviceNodeSvc();
        units = _compatibleIds(switchedIdBase, _driverName(), service != nullptr && service->flagRecord[3] != 0, ids);
      } else {
        // The id base alone as a multi-string: text, NUL, NUL.
        const _string<char16_t> text = _wide(switchedIdBase);
        // Two units are kept back for the NULs, so a long id is cut rather than written past the
        // block.
        units = std::min(text.length(), kCompatibleIdUnits - 2);
        std::memcpy(ids, text.c_str(), size_t(units) * sizeof(char16_t));
        ids[units++] = 0;
        ids[units++] = 0;
      }
      // The answer must be a pool block because its receiver frees it as one; the work block is
      // released whether or not the copy succeeded.
      WCHAR* copy = _poolCopy(ids, size_t(units));
      _freeBlock(ids);
      if (copy == nullptr) break;
      if (irp->IoStatus.Information != 0) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(copy);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return STATUS_SUCCESS;
    }
    default:
      break;
  }
  return irp->IoStatus.Status;
}

// ---- children -------------------------------------------------------------------

void SwitchNode::onBusRelations(DEVICE_RELATIONS* relations) {
  // Rebuilds childPdos from a bus relations answer and takes hidden devices out of that answer.
  // Both pnpCompletion and queryChildren call it. A null answer leaves an empty list. Locks are
  // taken in the order childrenMutex, then hideSetMutex.
  DeviceNodeSvc* service = _deviceNodeSvc();
  // Windows answers on its own threads while a refresh reads the list.
  _DeviceMutexLock children(&childrenMutex);
  childPdos.clear();
  childPdoCount = 0;
  if (relations != nullptr) {
    _DeviceMutexLock lock(&hideSetMutex);
    ULONG kept = 0;
    for (ULONG i = 0; i < relations->Count; ++i) {
      DEVICE_OBJECT* child = relations->Objects[i];
      // A child is recorded before the hide set is looked at, so one taken out of this answer is
      // still in the list.
      if (filteringRequested || (service != nullptr && service->isListedDriver(child->DriverObject))) {
        childPdos.append(child);
        ++childPdoCount;
      }
      // The search relies on hideSet being sorted by address, which _hideFromParent keeps up. A
      // removed entry's reference is dropped here because the answer's receiver will not see it.
      if (std::binary_search(hideSet.begin(), hideSet.end(), child)) {
        ObfDereferenceObject(child);
        continue;
      }
      // Closes the gaps in place: A, B, C with B hidden becomes A, C and a count of 2.
      relations->Objects[kept++] = child;
    }
    relations->Count = kept;
  }
  // Set for an empty or null answer too, so rescanParent does not wait out its limit for one.
  KeSetEvent(&relationsEvent, IO_NO_INCREMENT, FALSE);
}

// Sends its own query to the top of the device stack and waits for the answer, which the caller
// must release. code is set only when memory is short; a null result with code 0 means the query
// failed or brought no list.
DEVICE_RELATIONS* SwitchNode::_queryBusRelations(int32_t* code) {
  *code = 0;
  DEVICE_OBJECT* top = IoGetAttachedDeviceReference(pdo);
  IRP* irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObfDereferenceObject(top);
    *code = QXERROR_NO_MEMORY;
    return nullptr;
  }
  // PnP requests have to start out as not supported, so that one no driver handles is not taken
  // for a success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->IoStatus.Information = 0;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
  location->Parameters.QueryDeviceRelations.Type = BusRelations;
  IoSetCompletionRoutine(irp, &_syncCompletion, &done, TRUE, TRUE, TRUE);
  IofCallDriver(top, irp);
  // Waits whether or not the call was pending, since _syncCompletion sets the event in both cases.
  // There is no time limit because the event is on this stack and must outlive the request.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Status and answer are copied out before the request that holds them is freed.
  const NTSTATUS status = irp->IoStatus.Status;
  auto* relations = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information);
  IoFreeIrp(irp);
  ObfDereferenceObject(top);
  return status < 0 ? nullptr : relations;
}

void SwitchNode::_releaseRelations(DEVICE_RELATIONS* relations) {
  if (relations == nullptr) return;
  // The answer went to nobody but us: its references and block are ours.
  for (ULONG i = 0; i < relations->Count; ++i) ObfDereferenceObject(relations->Objects[i]);
  ExFreePool(relations);
}

int32_t SwitchNode::queryChildren() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  bool listed = false;
  // Looks through the whole stack from pdo upwards for a listed driver. If there is none and no
  // filtering was requested, childPdos keeps its contents and the result is 0.
  for (DEVICE_OBJECT* d = pdo; d != nullptr && !listed; d = d->AttachedDevice)
    listed = service != nullptr && service->isListedDriver(d->DriverObject);
  if (!filteringRequested && !listed) return 0;
  int32_t code = 0;
  DEVICE_RELATIONS* relations = _queryBusRelations(&code);
  if (code != 0) return code;
  onBusRelations(relations);
  _releaseRelations(relations);
  return 0;
}

int32_t SwitchNode::queryVolumes() {
  int32_t code = 0;
  DEVICE_RELATIONS* relations = _queryBusRelations(&code);
  // Covers a failed query as well as an empty one; a memory error keeps its own code, the rest
  // becomes QXERROR_NOT_FOUND.
  if (relations == nullptr || relations->Count == 0) {
    _releaseRelations(relations);
    return code != 0 ? code : QXERROR_NOT_FOUND;
  }
  // The disk's first child, named by the interface registered on it.
  UNICODE_STRING link{};
  const NTSTATUS status = IoRegisterDeviceInterface(relations->Objects[0], &kVeloraDeviceClass, nullptr, &link);
  // Released only after the first child has been used, and before the status check so that both
  // paths free it.
  _releaseRelations(relations);
  if (status < 0) return QXERROR_FAILED;
  volumes = _string<char>(link.Buffer, int32_t(link.Length / 2));
  RtlFreeUnicodeString(&link);
  return volumes.isEmpty() ? QXERROR_NOT_FOUND : 0;
}

// Brings the child nodes in line with the devices Windows reports: nodes whose device is gone are
// removed, new devices get a node, and then each child does the same for its own level.
int32_t SwitchNode::refreshChildren() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service != nullptr) service->_insertNode(this);
  queryChildren();
  {
    _DeviceMutexLock lock(&childrenMutex);
    // Runs backwards so that erasing an entry does not shift the ones still to be visited.
    for (int32_t i = childNodes.size() - 1; i >= 0; --i) {
      SwitchNode* child = childNodes[i];
      bool present = false;
      for (DEVICE_OBJECT* p : childPdos) present = present || p == child->pdo;
      if (present) continue;
      // This gives up the tree's reference, so child must not be used afterwards; only its slot is
      // erased.
      child->removeTree();
      childNodes.erase(childNodes.begin() + i);
      --childNodeCount;
    }
    for (DEVICE_OBJECT* p : childPdos) {
      bool known = false;
      for (SwitchNode* child : childNodes) known = known || child->pdo == p;
      if (known) continue;
      SwitchNode* child = _create(p, this);
      // A device whose name cannot be read gets no node. The error is reported and the remaining
      // devices are still handled.
      if (child->readIdentity() != 0) {
        _reportError(QXERROR_FAILED, "Failed to create SwitchNode", kSource, __LINE__);
        _discard(child);
        continue;
      }
      childNodes.append(child);
      ++childNodeCount;
    }
  }
  // The descent works on held copies after childrenMutex is released, so the lock is not kept for
  // the whole subtree and a child cannot vanish in between.
  for (SwitchNode* child : _heldChildren()) {
    child->refreshChildren();
    child->releaseReference();
  }
  return 0;
}

_Vector<SwitchNode*> SwitchNode::_heldChildren() {
  _Vector<SwitchNode*> held;
  _DeviceMutexLock lock(&childrenMutex);
  for (SwitchNode* child : childNodes) {
    // A child that can no longer be held is left out. The caller must release each node it gets.
    if (child->_hold()) held.append(child);
  }
  return held;
}

void SwitchNode::removeTree() {
  _Vector<SwitchNode*> children;
  {
    _DeviceMutexLock lock(&childrenMutex);
    // The list is emptied under the lock and worked off outside it, so a second call finds no
    // children to remove again.
    children = childNodes;
    childNodes.clear();
    childNodeCount = 0;
  }
  for (SwitchNode* child : children) child->removeTree();
  if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_removeNode(this);
  removeFilter();
  // The tree's own reference: a node that a lookup still holds goes when
  // its holder lets go.
  releaseReference();
}

// Prepares a subtree so that its top can be disabled: children first, then the node itself asks
// the controller. With filteringRequested set, queryChildren records each child whatever its
// driver is.
int32_t SwitchNode::filterSubtree(bool belowSwitched) {
  filteringRequested = 1;
  refreshChildren();
  const _Vector<SwitchNode*> children = _heldChildren();
  int32_t code = 0;
  for (SwitchNode* child : children) {
    // After the first failure the remaining children are no longer asked, but their references are
    // still released.
    if (code == 0) code = child->filterSubtree(true);
    child->releaseReference();
  }
  if (code != 0) return code;
  const int32_t refused = _request(kControllerChildRequest, bus.c_str(), instancePath().c_str(), "");
  if (refused == 0) return 0;
  // Only a device below the one being switched is hidden: the device
  // itself, when its own driver refuses, stays with that driver rather
  // than vanish from Windows.
  if (!belowSwitched || parentNode == nullptr) return refused;
  return _hideFromParent();
}

int32_t SwitchNode::_hideFromParent() {
  // A device that refuses its removal is hidden from its parent's bus
  // relations: Windows then takes it away, and the parent can be disabled.
  // The parent's filter, which hides it, goes when the parent is removed.
  if (parentNode->filterDevice == nullptr) {
    const int32_t code = parentNode->createFilter();
    if (code != 0) return _reportError(code, "Failed to create switch node filter device", kSource, __LINE__);
  }
  // The device's own filter sees its removal (and sets the query-id event
  // waited for below); without it the wait could only run to its limit.
  if (filterDevice == nullptr && createFilter() != 0)
    _reportError(QXERROR_FAILED, "Failed to create switch node filter device", kSource, __LINE__);
  // From here until it is cleared, pnpRequest shows a surprise removal to the lower drivers as a
  // query.
  switchingInProgress = 1;
  // Cleared before the rescans; an id query from earlier would otherwise end the wait at once.
  KeClearEvent(&queryIdEvent);
  {
    _DeviceMutexLock lock(&parentNode->hideSetMutex);
    _Vector<DEVICE_OBJECT*>& hidden = parentNode->hideSet;
    auto at = std::lower_bound(hidden.begin(), hidden.end(), pdo);
    // Inserting at the lower bound keeps the set sorted and free of duplicates. Each entry owns
    // one reference, which the parent's destructor drops.
    if (at == hidden.end() || *at != pdo) {
      ObfReferenceObject(pdo);
      hidden.insert(at, pdo);
    }
  }
  int32_t code = parentNode->rescanParent();
  if (code == 0) code = parentNode->rescanParent();
  // The result of the wait is not looked at: running into the limit does not make the call fail.
  if (code == 0) _waitFor(&queryIdEvent, kQueryIdWait);
  switchingInProgress = 0;
  return code;
}

// Acts on the node it is called on; _hideFromParent calls it on the parent. It asks Windows to
// query that node's children again and waits until onBusRelations has seen an answer. A timeout
// still returns 0, and task context is refused because the wait blocks.
int32_t SwitchNode::rescanParent() {
  if (_executionLevel() >= kLevelTask)
    return _reportError(QXERROR_WRONG_CONTEXT, "Waitable::waitFor cannot be called from task context!", kSource,
                        __LINE__);
  KeClearEvent(&relationsEvent);
  IoInvalidateDeviceRelations(pdo, BusRelations);
  _waitFor(&relationsEvent, kRelationsWait);
  return 0;
}

// ---- switching ------------------------------------------------------------------

int32_t SwitchNode::switchDevice() {
  _DeviceMutexLock own(&nodeMutex);
  // Own mutex first, then the parent's. Without a parent the own mutex is taken a second time,
  // which a kernel mutex allows its owner.
  _DeviceMutexLock parentLock(parentNode != nullptr ? &parentNode->nodeMutex : &nodeMutex);
  if (std::strstr(classList.c_str(), "DISK") != nullptr) {
    if (volumes.isEmpty() && queryVolumes() != 0)
      return _reportError(QXERROR_ACCESS_FAILED, "Could not query child devices", kSource, __LINE__);
    // The disk's volumes go offline before the disk goes; a failure is only told.
    if (_request(kControllerVolumesOffline, "", volumes.c_str(), "") != 0)
      _reportError(QXERROR_FAILED, "Failed to set disk volumes offline", kSource, __LINE__);
  }
  // When the disable is refused, the devices below are filtered or hidden and the disable is tried
  // once more.
  for (int attempt = 0; attempt < kSwitchAttempts; ++attempt) {
    const _string<char> path = instancePath();
    const int32_t disabled = _request(kControllerDisable, bus.c_str(), path.c_str(), "");
    if (disabled == 0) {
      // The node leaves the service's set while it is switched; switchBackDevice and the restore
      // path insert it again.
      if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_removeNode(this);
      int32_t code = createFilter();
      if (code != 0) return _reportError(code, "Failed to create switch node filter device", kSource, __LINE__);
      // Set after the filter is attached and before the enable, so that the id queries the enable
      // causes are answered with the switched ids.
      switched = 1;
      // The disable may have set this event through a remove request, and the wait below would
      // then end before the device has started.
      KeClearEvent(&startEvent);
      code = _request(kControllerEnable, bus.c_str(), path.c_str(), "");
      if (code != 0) {
        _reportError(code, "Failed to enable device", kSource, __LINE__);
        // The device must not stay disabled: it goes back to its own driver.
        _restoreAfterFailedEnable(path);
        return code;
      }
      // A device that does not start within the limit still counts as switched.
      _waitFor(&startEvent, kStartWait);
      return 0;
    }
    _logWarning("Failed to disable device");
    const int32_t filtered = filterSubtree();
    if (filtered != 0) _reportError(filtered, "Failed to filter child devices", kSource, __LINE__);
  }
  return _reportError(qxErrorCode(QXERROR_ACCESS_FAILED, 1), "Failed to switch device", kSource, __LINE__);
}

void SwitchNode::_restoreAfterFailedEnable(const _string<char>& path) {
  // The filter answers the device's own ids again; the device is enabled
  // under the path Windows knows it by: the prefixed one when the refused
  // enable got as far as asking for the ids, else its own.
  switched = 0;
  if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_insertNode(this);
  const _string<char> switchedBus = _string<char>::format("%s-%s", _driverName(), bus.c_str());
  const _string<char> switchedPath = _string<char>::format("%s-%s", _driverName(), path.c_str());
  if (_request(kControllerEnable, bus.c_str(), path.c_str(), "") == 0) return;
  if (_request(kControllerEnable, switchedBus.c_str(), switchedPath.c_str(), "") == 0) return;
  _reportError(QXERROR_FAILED, "Failed to enable device", kSource, __LINE__);
}

// Undoes switchDevice: disables the device under its prefixed name, lets it answer its own ids
// again and enables it. If the disable fails, the node stays switched and out of the set.
int32_t SwitchNode::switchBackDevice() {
  _DeviceMutexLock own(&nodeMutex);
  _DeviceMutexLock parentLock(parentNode != nullptr ? &parentNode->nodeMutex : &nodeMutex);
  // Windows knows the switched device by these names: with driver X, bus PCI is addressed as
  // X-PCI.
  const _string<char> switchedBus = _string<char>::format("%s-%s", _driverName(), bus.c_str());
  const _string<char> switchedPath = _string<char>::format("%s-%s", _driverName(), instancePath().c_str());
  KeClearEvent(&startEvent);
  int32_t code = _request(kControllerDisable, switchedBus.c_str(), switchedPath.c_str(), "");
  if (code != 0) return _reportError(code, "Failed to disable device", kSource, __LINE__);
  // This waits for the device to go, not to start: the completed remove request sets the same
  // event.
  _waitFor(&startEvent, kSwitchBackWait);
  // Has to precede the enable, as pnpRequest would otherwise keep answering with the switched ids.
  // The enable itself still uses the prefixed path, the one the device was disabled under.
  switched = 0;
  if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_insertNode(this);
  code = _request(kControllerEnable, switchedBus.c_str(), switchedPath.c_str(), "");
  if (code != 0) return _reportError(code, "Failed to enable device", kSource, __LINE__);
  return 0;
}

}  // namespace QXC
