// Device nodes: identity, claiming, interface nodes of boards, and the PnP
// node with its PnP and power handling.
#include "krnl0lib/devices/devicenode.h"

#include "cpl/errorreport.h"
#include "cpl/stream.h"
#include "hw/percpu.h"
#include "kernel/krnlobject.h"
#include "kernel/task.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/realtime/parcelsvc.h"
#include "krnl0lib/frame/process.h"
#include "nt/object.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <cstring>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";
constexpr ULONG kAnswerTag = 0x49767251;  // "QrvI"

// Returns the caller's status and not the request's field, because the request may no longer exist
// once it has been completed.
LONG _complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// A separator goes before each part but the first, even when a part is empty: "PCI", "" and "3"
// give PCI\\3, with two backslashes.
_string<char> _join(std::initializer_list<const _string<char>*> parts) {
  _string<char> out;
  bool first = true;
  for (const _string<char>* part : parts) {
    if (!first) out.appendChar('\\');
    out.append(*part);
    first = false;
  }
  return out;
}

}  // namespace

// Number for the device names that create() makes up; each node without a name of its own takes
// the next one.
uint32_t _pnpNodeCounter = 0;

// ---- identity ---------------------------------------------------------------------

_string<char> DeviceInfo::fullName() const {
  // Bus PCI, hardware id VEN_1, instance number 0 and sub-address 10 give PCI\VEN_1\0:10. Without
  // a sub-address the colon is left out too.
  _string<char> name = _join({&bus, &hardwareId, &instanceNumber});
  if (!subAddress.isEmpty()) {
    name.appendChar(':');
    name.append(subAddress);
  }
  return name;
}

// Unlike fullName(), this ends in the instance id, not the instance number.
_string<char> DeviceInfo::instancePath() const { return _join({&bus, &hardwareId, &instanceId}); }

// The location stands before the instance id, so nodes of equal bus and hardware id sort by place
// first. Once a node is in the set, the code here changes these fields only inside _resort(),
// because the key changes with them.
_string<char> DeviceInfo::sortKey() const { return _join({&bus, &hardwareId, &location, &instanceId, &subAddress}); }

bool DeviceInfo::less(const DeviceInfo* a, const DeviceInfo* b) {
  return std::strcmp(a->sortKey().c_str(), b->sortKey().c_str()) < 0;
}

// Each text goes out as a 4-byte length and then its bytes without a terminator; PCI takes 7
// bytes, an empty text 4. A reader has to take the seven texts in this order.
void DeviceInfo::write(BinWriter& writer) const {
  for (const _string<char>* part :
       {&bus, &hardwareId, &instanceId, &instanceNumber, &classList, &location, &subAddress}) {
    const uint32_t length = uint32_t(part->length());
    writer.write(&length, sizeof length);
    writer.write(part->c_str(), int(length));
  }
}

// ---- nodes ------------------------------------------------------------------------

DeviceNode::DeviceNode() : shareMaster(new NodeShareMaster) {
  instanceId = _string<char>::format("%p", static_cast<void*>(this));
  shareMaster->refCount = 1;
  // The address in the instance id makes the key unique, so the new node
  // always enters the set.
  if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_insertNode(this);
}

DeviceNode::~DeviceNode() {
  // Every node leaves the set when it goes, whatever its class: a node left
  // behind would be found by the next lookup after its memory is gone.
  if (DeviceNodeSvc* service = _deviceNodeSvc()) service->_removeNode(this);
  // A node with a parcel id is known to the parcel service, which has to forget the pointer before
  // the memory goes.
  if (parcelId != 0) {
    if (ParcelSvc* parcels = ParcelSvc::instance()) parcels->_forgetDevice(this);
  }
  // The node's own count was set in the constructor. If others still count on the share master, it
  // outlives the node.
  if (--shareMaster->refCount == 0) delete shareMaster;
  children.clear();
}

// A node that left this way is removed once more by its destructor, so _removeNode() has to accept
// a node that is no longer there.
bool DeviceNode::_leaveSet() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return false;
  service->_removeNode(this);
  return true;
}

void DeviceNode::_enterSet() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return;
  service->_insertNode(this);
  service->updateDevices();
}

// Takes a reference only while the count is above zero; at zero the delete has already begun and
// the node must not be revived. A failed exchange loads the current count into count, so the loop
// tests the fresh value.
bool DeviceNode::_hold() {
  int32_t count = __atomic_load_n(&references, __ATOMIC_ACQUIRE);
  while (count > 0) {
    if (__atomic_compare_exchange_n(&references, &count, count + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

// May delete the node, so the caller must not touch it afterwards unless it holds another
// reference.
void DeviceNode::releaseReference() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

void DeviceNode::_releaseOutsideTask() {
  // A reference that is not the last one goes at once: only the delete
  // needs Windows, and holders see the count drop when they let go.
  int32_t seen = __atomic_load_n(&references, __ATOMIC_ACQUIRE);
  // From 3 the count goes to 2 and the call is over. At 1 the loop ends with the count untouched,
  // and the code below drops the last reference.
  while (seen > 1) {
    if (__atomic_compare_exchange_n(&references, &seen, seen - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
  }
  // At task level the last release is queued to the process's APC thread. The reference is not
  // dropped until the queued action runs, so the captured pointer stays good. Elsewhere, or
  // without such a thread, the release happens here.
  Process* process = _executionLevel() == kLevelTask ? Process::current() : nullptr;
  if (process == nullptr || process->apcThread == nullptr) {
    releaseReference();
    return;
  }
  const _Delegate<void()> later([this] { releaseReference(); });
  ApcThread::execute(process->apcThread, nullptr, later.closure(), false);
}

void DeviceNode::_handOver() {
  if (_executionLevel() != kLevelTask) {
    // Without real time no task exists; the Windows threads that claim
    // serialise on the node set's mutex instead.
    DeviceNodeSvc* service = _deviceNodeSvc();
    if (service == nullptr) return;
    _DeviceMutexLock lock(&service->mutex);
    _askHolder();
    return;
  }
  // Remembers only whether there is a mutex to give back; the holder is asked either way.
  const bool taken = mutex.request(0) == 0;
  _askHolder();
  if (taken) mutex.release();
}

// Takes the holder's request out before calling it, so that it runs once and claim() finds it gone
// when it looks again.
void DeviceNode::_askHolder() {
  // Another claimer may have asked the holder while this one waited.
  if (releaseRequest.isDefault()) return;
  const _Delegate<void()> request = releaseRequest;
  releaseRequest = _Delegate<void()>();
  request();
}

// An empty closure removes the holder, which is how claim() uses it when a user lets go.
void DeviceNode::installHolder(const _Delegate<void()>& closure) {
  _SpinGuard guard(holderLock);
  holderClosure = closure;
}

// When claiming, false means that the bit was free and is now the caller's, true that the node
// stays in use; letting go returns true. Only the user's own bit is tested, so users 0 and 1 can
// hold the node together, while users 1 and 33 share a bit (33 & 31 = 1).
bool DeviceNode::claim(bool claim, int user) {
  const uint32_t bit = 1u << (user & 31);
  if (claim) {
    if ((__atomic_fetch_or(&claimBits, bit, __ATOMIC_SEQ_CST) & bit) == 0) return false;
    // The bit is taken, but the holder may have left a request by which it can be asked to let go.
    // Asking uses that request up, so another round follows only if a new one has been installed.
    while (!releaseRequest.isDefault()) {
      if (_executionLevel() == kLevelTask) {
        _handOver();
      } else {
        // The node's mutex is a task mutex: a Windows thread asks the holder
        // through its proxy task.
        const _Delegate<int32_t()> handOver([this] {
          _handOver();
          return 0;
        });
        // Refused (a level that may not wait): the node stays in use.
        if (_runAtTaskLevel("DeviceNode::claim", handOver.closure()) != 0) return true;
      }
      // Another claimer may have been quicker after the holder let go, so the bit is tried again
      // and not assumed to be free.
      if ((__atomic_fetch_or(&claimBits, bit, __ATOMIC_SEQ_CST) & bit) == 0) return false;
    }
    return true;
  }
  // The holder's closure goes before its bit: the next claimer may install
  // its own as soon as the bit is free.
  installHolder(_Delegate<void()>());
  // The node is switched back only when the last bit goes: with bits 101, releasing user 0 leaves
  // 100 and nothing more happens.
  const uint32_t left = __atomic_and_fetch(&claimBits, ~bit, __ATOMIC_SEQ_CST);
  if (left == 0) {
    Process* process = _executionLevel() == kLevelTask ? Process::current() : nullptr;
    if (process != nullptr && process->apcThread != nullptr) {
      // A task never waits for Windows: the switch back runs later, on a
      // node that the queued action holds until it has run.
      __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL);
      const _Delegate<void()> later([this] {
        switchBack();
        releaseReference();
      });
      ApcThread::execute(process->apcThread, nullptr, later.closure(), false);
    } else {
      switchBack();
    }
  }
  return true;
}

VeloraNode::~VeloraNode() = default;

// ---- interface nodes of boards ------------------------------------------------------

const DeviceInterfaceRow _deviceInterfaces[8] = {
    {12, "NET", 0x1009, "PLC2 PGC1000 10GBE Ethernet port", 0},
    {12, "NET", 0x1009, "PLC2 PGC1000 10GBE Ethernet port", 1},
    {12, "NET", 0x1009, "PLC2 PGC1000 10GBE Ethernet port", 2},
    {12, "NET", 0x1009, "PLC2 PGC1000 10GBE Ethernet port", 3},
    {12, "MF", 0x100A, "PLC2 PGC1000 GIVI Replay Compression Device", 0x10},
    {12, "MF", 0x100A, "PLC2 PGC1000 GIVI Replay Compression Device", 0x11},
    {12, "MF", 0x100A, "PLC2 PGC1000 GIVI Replay Compression Device", 0x12},
    {12, "MF", 0x100A, "PLC2 PGC1000 GIVI Replay Compression Device", 0x13},
};

DeviceInterfaceNode::DeviceInterfaceNode(DeviceNode* parent, const char* classes, uint32_t kind, uint32_t number)
    : parentNode(parent), index(number) {
  // The base constructor has already put the node into the set under a temporary key, so the
  // identity is filled in through _resort(). For number 0x10 the location gets ":00000010"
  // appended and the sub-address becomes "10", which tells the interfaces of one board apart.
  _resort([&] {
    bus = parent->bus;
    hardwareId = parent->hardwareId;
    instanceId = parent->instanceId;
    classList = _string<char>(classes);
    location = parent->location + _string<char>::format(":%08X", number);
    subAddress = _string<char>::format("%02X", number);
    driverKind = kind;
  });
}

// Adds one child for each table row whose parent kind matches. A node of kind 12 gets eight: NET
// with numbers 0 to 3 and MF with 0x10 to 0x13. Other kinds get none and an error. Existing
// children are not looked at, so a second call would add the rows again.
int32_t _createInterfaceNodes(DeviceNode* node) {
  bool found = false;
  for (const DeviceInterfaceRow& row : _deviceInterfaces) {
    if (row.parentKind != node->driverKind) continue;
    node->children.append(_Ptr<DeviceNode>(new DeviceInterfaceNode(node, row.classList, row.interfaceKind, row.index)));
    ++node->childCount;
    found = true;
  }
  if (!found) return _reportError(QXERROR_NOT_FOUND, "No device interfaces found", kSource, __LINE__);
  return 0;
}

// ---- devices ----------------------------------------------------------------------

Device::~Device() {
  // Gives back the claim of user 0; if no other user holds the node, this also starts its
  // switchBack().
  if (node != nullptr) node->claim(false, 0);
  node = nullptr;
}

// ---- PnP node ---------------------------------------------------------------------

PnpNode::PnpNode(DEVICE_OBJECT* physicalDeviceObject)
    : pdo(physicalDeviceObject), securityDescriptor(u"D:P(A;;GA;;;SY)") {
  KeInitializeEvent(&idle, NotificationEvent, TRUE);
  KeInitializeMutex(&childMutex, 0);
  KeInitializeEvent(&started, NotificationEvent, FALSE);
}

PnpNode::~PnpNode() {
  // The service must never hand out a node that Windows removed.
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service != nullptr && service->realTimeNode == this) service->realTimeNode = nullptr;
}

void PnpNode::switchBack() {
  // Only a device switched dynamically has a switch node to hand it back;
  // a statically installed one stays with the driver.
  SwitchNode* node = switchNode;
  // Cleared before the call, so a second switch back finds nothing left to do.
  switchNode = nullptr;
  if (node != nullptr) node->switchBack();
}

// Creates the device object, sets up its extension, attaches it to the stack and reads the
// identity. The identity comes last because it is parsed from name, which attach() fills in when
// the caller gave none.
int32_t PnpNode::create() {
  Kernel* kernel = _kernel();
  deviceName = name;
  if (deviceName.isEmpty()) {
    deviceName = _string<char>::format("\\Device\\%s-%d", kernel->getName(), int(_pnpNodeCounter++));
  }
  UNICODE_STRING unicodeName;
  _toUnicodeString(&unicodeName, deviceName.c_str());
  UNICODE_STRING sddl;
  // The descriptor set in the constructor gives full access to the SYSTEM account alone. This
  // string only points at the existing buffer, so unlike unicodeName it is not freed.
  RtlInitUnicodeString(&sddl, securityDescriptor.c_str());
  NTSTATUS status = IoCreateDeviceSecure(kernel->driverObject, sizeof(SysDeviceExtension), &unicodeName,
                                         FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &sddl,
                                         &kVeloraDeviceClass, &deviceObject);
  RtlFreeUnicodeString(&unicodeName);
  if (status == STATUS_OBJECT_NAME_COLLISION) {
    return _reportError(int32_t(0xD0191035), "Name collision", kSource, __LINE__);
  }
  if (status < 0) {
    return _reportError(qxFoldStatus(status, QXERROR_DEVICE_OBJECT, 1), "Device creation failed", kSource,
                        __LINE__);
  }
  // Windows hands over raw memory for the extension, so the object is built in place;
  // destroyDevice() calls its destructor by hand before IoDeleteDevice takes the memory away.
  extension = new (deviceObject->DeviceExtension) SysDeviceExtension{kSysDeviceTag, nullptr, this, {}, {}, {}};
  extension->dispatch[IRP_MJ_POWER] = IrpClosure(this, &PnpNode::sysPowerRequest);
  extension->dispatch[IRP_MJ_PNP] = IrpClosure(this, &PnpNode::pnpRequest);
  extension->completion[IRP_MJ_POWER] = IrpClosure(this, &PnpNode::powerCompletion);
  extension->completion[IRP_MJ_PNP] = IrpClosure(this, &PnpNode::pnpCompletion);
  int32_t code = attach();
  if (code != 0) return _reportError(code, "Attaching device failed", kSource, __LINE__);
  // The power flags must agree with those of the device below, since Windows goes by them when it
  // sends power requests to the stack.
  deviceObject->Flags |= lowerDevice->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);
  // From here on Windows lets others open the device, so the extension and the lower device have
  // to be in place first.
  deviceObject->Flags &= ~DO_DEVICE_INITIALIZING;

  ULONG length = 0;
  // Not each bus supplies these two values; a missing one becomes 0. They are read before
  // readIdentity(), which builds the location from them.
  if (IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof busNumber, &busNumber, &length) < 0) busNumber = 0;
  if (IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof address, &address, &length) < 0) address = 0;
  code = readIdentity();
  if (code != 0) return _reportError(QXERROR_FAILED, "Failed to query device name", kSource, __LINE__);
  return 0;
}

int32_t PnpNode::attach() {
  // The result is the device that was on top of the stack until now, and it is where requests are
  // passed down to.
  lowerDevice = IoAttachDeviceToDeviceStack(deviceObject, pdo);
  if (lowerDevice == nullptr) {
    destroyDevice();
    return _reportError(qxErrorCode(QXERROR_DEVICE_OBJECT, 3), "Failed to attach device", kSource, __LINE__);
  }
  extension->lowerDevice = lowerDevice;
  // Only a node without a given name registers an interface. The link name then becomes its name,
  // and interfaceRegistered lets enableInterface() act.
  if (name.isEmpty()) {
    UNICODE_STRING link{};
    NTSTATUS status = IoRegisterDeviceInterface(pdo, &kVeloraDeviceClass, nullptr, &link);
    if (status < 0) {
      int32_t code = qxFoldStatus(status, QXERROR_DEVICE_OBJECT, 5);
      _reportError(code, "Failed to register device interface", kSource, __LINE__);
      return _reportError(code, "Failed to attach device", kSource, __LINE__);
    }
    // Length counts bytes and the text has two bytes for each character, hence the division.
    name = _string<char>(link.Buffer, int32_t(link.Length / 2));
    RtlFreeUnicodeString(&link);
    interfaceRegistered = true;
  }
  return 0;
}

// The interface goes first, but the device is detached even if that fails, and the failure is
// returned. With lowerDevice cleared, a second call skips the detach.
int32_t PnpNode::detach() {
  int32_t code = disableInterface();
  if (lowerDevice != nullptr) IoDetachDevice(lowerDevice);
  lowerDevice = nullptr;
  if (extension != nullptr) extension->lowerDevice = nullptr;
  return code;
}

int32_t PnpNode::destroyDevice() {
  int32_t code = detach();
  if (code != 0) return code;
  if (deviceObject != nullptr) {
    extension->~SysDeviceExtension();
    extension = nullptr;
    IoDeleteDevice(deviceObject);
    deviceObject = nullptr;
  }
  return 0;
}

int32_t PnpNode::enableInterface() {
  if (!interfaceRegistered) return 0;
  UNICODE_STRING link;
  _toUnicodeString(&link, name.c_str());
  NTSTATUS status = IoSetDeviceInterfaceState(&link, TRUE);
  RtlFreeUnicodeString(&link);
  if (status < 0) {
    return _reportError(qxFoldStatus(status, QXERROR_DEVICE_OBJECT, 6), "Failed to set device interface state",
                        kSource, __LINE__);
  }
  flags |= kInterfaceEnabled;
  return 0;
}

// The flag is cleared only on success, so a repeated call does nothing after a good one and tries
// again after a failed one. A query for removal followed by the removal itself relies on this.
int32_t PnpNode::disableInterface() {
  if ((flags & kInterfaceEnabled) == 0) return 0;
  UNICODE_STRING link;
  _toUnicodeString(&link, name.c_str());
  NTSTATUS status = IoSetDeviceInterfaceState(&link, FALSE);
  RtlFreeUnicodeString(&link);
  if (status < 0) return qxFoldStatus(status, QXERROR_DEVICE_OBJECT, 6);
  flags &= ~kInterfaceEnabled;
  return 0;
}

int32_t PnpNode::readIdentity() {
  _string<char> rest = name;
  _string<char> token;
  rest.nextToken(token, "\\", true);
  rest.nextToken(token, "\\", true);
  _string<char> upper;
  // Sort keys are compared byte by byte, so the letters are brought to one case here.
  for (const char* c = rest.c_str(); *c != 0; ++c) upper.appendChar(char(_toUpperAscii(*c)));
  rest = upper;
  _string<char> prefix = _string<char>(_kernel() != nullptr ? _kernel()->getName() : "") + "-";
  // A name with the kernel's name and a dash in it loses its first two dash-separated pieces: with
  // kernel name QX, QX-0-PCI#... becomes PCI#...
  if (_strCaseFind(rest.c_str(), prefix.c_str()) != nullptr) {
    rest.nextToken(token, "-", true);
    rest.nextToken(token, "-", true);
  }
  _string<char> newBus, newHardwareId, newInstance;
  rest.nextToken(newBus, "#", true);
  rest.nextToken(newHardwareId, "#", true);
  rest.nextToken(newInstance, "{", true);
  // The text before the brace still ends in the # separator: 4&1A&0# becomes 4&1A&0.
  if (newInstance.length() > 0) newInstance.setLength(newInstance.length() - 1);
  if (newBus.isEmpty()) return QXERROR_FAILED;
  _resort([&] {
    bus = newBus;
    hardwareId = newHardwareId;
    instanceId = newInstance;
    // Both numbers are written as eight hex digits, so they sort correctly as text: bus 1 and
    // address 0x20000 give "00000001 00020000".
    location = _string<char>::format("%08X %08X", busNumber, address);
    subAddress = _string<char>();
  });
  return 0;
}

// Lowers the count, but never below zero; a call that finds zero already there sets idle instead.
// Going from 1 to 0 therefore signals nothing by itself: it takes one more call, which the removal
// makes.
void PnpNode::_leave() {
  uint32_t seen = __atomic_load_n(&requestCount, __ATOMIC_SEQ_CST);
  while (seen != 0) {
    if (__atomic_compare_exchange_n(&requestCount, &seen, seen - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return;
  }
  KeSetEvent(&idle, IO_NO_INCREMENT, FALSE);
}

// No completion routine is set, so the request must not be touched after this call, and callers
// set its status beforehand.
LONG PnpNode::_passDown(IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lowerDevice, irp);
}

// The stack location is copied, not skipped, because a completion routine needs a location of the
// next driver to be stored in. The request stays counted until its completion calls _leave().
LONG PnpNode::_sendWithCompletion(IRP* irp) {
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &_irpCompletion, nullptr, TRUE, TRUE, TRUE);
  return IofCallDriver(lowerDevice, irp);
}

// Counts the request in with _enter(). Requests that are finished or passed down here are counted
// out at the end; those sent with a completion are counted out in pnpCompletion().
LONG PnpNode::pnpRequest(IRP* irp) {
  if (removed) return _complete(irp, STATUS_SUCCESS);
  _enter();
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  LONG status;
  switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return _sendWithCompletion(irp);  // the completion releases the count
    // Both take the interface away so that no new user finds the device. Only the query can be
    // refused; a surprise removal goes on even if this fails.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      // A refusal is answered here: passed down, the bus driver below would
      // overwrite it with its own success.
      if (disableInterface() != 0 && location->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE) {
        status = _complete(irp, STATUS_UNSUCCESSFUL);
        break;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = _passDown(irp);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      markRemoved();
      onStop();
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = _passDown(irp);
      // One call is for this request, the other is the extra one that lets idle be set. Alone, the
      // count goes from 1 to 0 and the second call signals. With another request inside it goes
      // from 2 to 0, and that request signals when it leaves.
      _leave();
      _leave();
      if (Task::current() != nullptr) {
        return _reportError(QXERROR_WRONG_CONTEXT, "Waitable::waitFor cannot be called from task context!", kSource,
                            __LINE__);
      }
      // Requests still inside use the lower device and the extension, so both may go only after
      // the last one is out.
      KeWaitForSingleObject(&idle, Executive, KernelMode, FALSE, nullptr);
      destroyDevice();
      // A lookup may still hold the node; the last holder deletes it, and
      // no later lookup finds it meanwhile.
      _leaveSet();
      // The node may be gone after this, so the case returns its local status at once and does not
      // reach the _leave() at the end.
      releaseReference();
      return status;
    }
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      onStop();
      status = _passDown(irp);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      // This request is counted too, so a value above 1 means that another one is still inside.
      if (__atomic_load_n(&requestCount, __ATOMIC_SEQ_CST) > 1) {
        status = _complete(irp, STATUS_DEVICE_BUSY);
        break;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = _passDown(irp);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (location->Parameters.QueryDeviceRelations.Type == BusRelations) return _sendWithCompletion(irp);
      status = _passDown(irp);
      break;
    default:
      status = _passDown(irp);
      break;
  }
  _leave();
  return status;
}

LONG PnpNode::pnpCompletion(IRP* irp) {
  // A completion routine that lets the request go on has to pass the pending mark up itself.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (removed) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS result = irp->IoStatus.Status;
  switch (location->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      if (result < 0) {
        _leave();
        return _reportError(QXERROR_INTERNAL, "Start of device unsuccessful", kSource, __LINE__);
      }
      POWER_STATE state;
      state.DeviceState = PowerDeviceD0;
      PoSetPowerState(deviceObject, DevicePowerState, state);
      const bool enabled = enableInterface() == 0;
      CM_RESOURCE_LIST* raw = location->Parameters.StartDevice.AllocatedResources;
      CM_RESOURCE_LIST* translated = location->Parameters.StartDevice.AllocatedResourcesTranslated;
      // Only the first descriptor of each list is handed on; a missing or empty list arrives as
      // null.
      const int32_t started = startDevice(raw != nullptr && raw->Count > 0 ? &raw->List[0] : nullptr,
                                          translated != nullptr && translated->Count > 0 ? &translated->List[0]
                                                                                        : nullptr);
      // Set for a refused start as well, so a waiter learns only that the attempt is over, not
      // that it succeeded.
      KeSetEvent(&this->started, IO_NO_INCREMENT, FALSE);
      // The request carries the refusal back to Windows: a completion's
      // result other than "more processing" changes nothing by itself.
      if (!enabled || started != 0) result = irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      break;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // Brings back the interface that the query for removal took away.
      if (result >= 0 && enableInterface() != 0) result = irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
      if (location->Parameters.QueryDeviceRelations.Type != BusRelations) break;
      DEVICE_RELATIONS* relations;
      {
        _DeviceMutexLock lock(&childMutex);
        const uint32_t count = uint32_t(childPdos.size());
        ++relationsAnswered;
        // Eight bytes for each pointer plus 16 for the head: three children take 40 bytes, of
        // which the structure fills 32.
        relations = static_cast<DEVICE_RELATIONS*>(ExAllocatePoolWithTag(PagedPool, 8 * count + 16, kAnswerTag));
        if (relations != nullptr) {
          relations->Count = count;
          for (uint32_t i = 0; i < count; ++i) {
            relations->Objects[i] = childPdos[int32_t(i)];
            // Windows drops one reference for each device in the answer, so each entry needs one
            // of its own.
            ObfReferenceObject(relations->Objects[i]);
          }
        }
      }
      if (relations == nullptr) {
        result = STATUS_INSUFFICIENT_RESOURCES;
        irp->IoStatus.Status = result;
        break;
      }
      // A list of a driver below is replaced: its references go with it.
      if (irp->IoStatus.Information != 0 && result >= 0) {
        auto* below = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information);
        for (ULONG i = 0; i < below->Count; ++i) ObfDereferenceObject(below->Objects[i]);
        ExFreePool(below);
      }
      // The list now belongs to Windows, which frees it after use.
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
      irp->IoStatus.Status = STATUS_SUCCESS;
      result = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
      filterResourceRequirements(reinterpret_cast<IO_RESOURCE_REQUIREMENTS_LIST*>(irp->IoStatus.Information));
      irp->IoStatus.Status = STATUS_SUCCESS;
      result = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  _leave();
  return result;
}

// System requests go down first, and powerCompletion() then asks for the matching device state. Of
// the device requests, one that raises the power is recorded after the drivers below are done, one
// that lowers it before it goes down.
LONG PnpNode::sysPowerRequest(IRP* irp) {
  _enter();
  if (removed) {
    // Nothing of the node is left to look at; the count goes with it.
    _leave();
    return _complete(irp, STATUS_SUCCESS);
  }
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  const UCHAR minor = location->MinorFunction;
  LONG status;
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER) {
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(lowerDevice, irp);
    _leave();
    return status;
  }
  if (location->Parameters.Power.Type == SystemPowerState) {
    // The request may finish on another thread after this call has returned, so it is marked
    // pending first and STATUS_PENDING is returned to match. Its count is kept until the
    // completion path ends.
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &_irpCompletion, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(lowerDevice, irp);
    return STATUS_PENDING;
  }
  const uint32_t requested = uint32_t(location->Parameters.Power.State.DeviceState);
  if (minor == IRP_MN_SET_POWER) {
    // Device states grow as power falls: D0 is 1 and D3 is 4. Waking from D3 to D0 compares 1 < 4
    // and must wait until the bus below has powered the device.
    if (requested < powerState) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, &_irpCompletion, nullptr, TRUE, TRUE, TRUE);
      return PoCallDriver(lowerDevice, irp);  // the completion releases the count
    }
    if (requested > powerState) {
      powerState = requested;
      PoSetPowerState(deviceObject, DevicePowerState, location->Parameters.Power.State);
    }
  } else {
    // This request is one of those counted, and the system request that caused it may be another,
    // since it keeps its count while it waits. Only a third one is sure to be other work, and that
    // refuses a lower state.
    const uint32_t inside = __atomic_load_n(&requestCount, __ATOMIC_SEQ_CST);
    if (requested > powerState && inside > 2) {
      _logWarning("PnpNode::sysPowerRequest; Denying power state change from %d to %d, zeroCount=%d",
                  int(powerState), int(requested), int(inside));
      PoStartNextPowerIrp(irp);
      status = _complete(irp, STATUS_DEVICE_BUSY);
      _leave();
      return status;
    }
  }
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  status = PoCallDriver(lowerDevice, irp);
  _leave();
  return status;
}

// Called when the device request made by powerCompletion() is done. The context is the system
// request held back until then: it takes over the device's outcome, is completed, and the count
// from sysPowerRequest() is given back last.
void PnpNode::_onPowerIrpDone(DEVICE_OBJECT* device, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* status) {
  auto* systemRequest = static_cast<IRP*>(context);
  systemRequest->IoStatus.Status = status != nullptr ? status->Status : STATUS_SUCCESS;
  PoStartNextPowerIrp(systemRequest);
  IofCompleteRequest(systemRequest, IO_NO_INCREMENT);
  auto* extension = static_cast<SysDeviceExtension*>(device->DeviceExtension);
  if (extension != nullptr && extension->tag == kSysDeviceTag && extension->node != nullptr) {
    static_cast<PnpNode*>(extension->node)->_leave();
  }
}

LONG PnpNode::powerCompletion(IRP* irp) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  if (irp->IoStatus.Status < 0) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    _leave();
    return STATUS_SUCCESS;
  }
  const UCHAR minor = location->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
    if (location->Parameters.Power.Type == SystemPowerState) {
      // The working state asks for D0; sleep, hibernation and shutdown all ask for D3.
      POWER_STATE device;
      device.DeviceState =
          location->Parameters.Power.State.SystemState == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
      NTSTATUS requested = PoRequestPowerIrp(deviceObject, minor, device, &PnpNode::_onPowerIrpDone, irp, nullptr);
      // This result stops the completion, so the system request stays with the driver, still
      // counted, until _onPowerIrpDone() finishes it.
      if (requested >= 0) return STATUS_MORE_PROCESSING_REQUIRED;
      // Without the device request nothing would ever finish the system
      // request: it completes as it came back from below.
      PoStartNextPowerIrp(irp);
      _leave();
      return STATUS_SUCCESS;
    }
    // Device requests come here only when they raise the power, so the drivers below are done and
    // the new state can be recorded.
    powerState = uint32_t(location->Parameters.Power.State.DeviceState);
    PoSetPowerState(deviceObject, DevicePowerState, location->Parameters.Power.State);
    irp->IoStatus.Status = STATUS_SUCCESS;
  }
  PoStartNextPowerIrp(irp);
  _leave();
  return STATUS_SUCCESS;
}

}  // namespace QXC
