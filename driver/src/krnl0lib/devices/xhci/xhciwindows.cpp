// Virtual USB devices on the driver's bus and the Windows-side twins of
// devices behind the real-time XHCI controller.
#include "krnl0lib/devices/xhci/xhciwindows.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "nt/object.h"
#include "nt/status.h"
#include "nt/usb.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciwindows";
// Pool tags sit in memory lowest byte first, so 0x51, 0x72, 0x76, 0x49 show up in pool listings as
// the text on the right.
constexpr ULONG kAnswerTag = 0x49767251;  // "QrvI"
constexpr ULONG kPortEnabledConnected = 3;
constexpr ULONG kBusNotificationType = 5;
constexpr ULONG kBusBandwidth = 1000000000;
constexpr ULONG kTopologyPciBus = 6;
constexpr USHORT kTopologyRootPort = 3;
constexpr int kHubInterfaceWords = 37;
constexpr ULONG kDeviceInformationLength = 64;

// The device information a hub query answers (a USB 3.0 device, vendor
// 0xABCD, product 0x1234, one configuration).
constexpr uint8_t kInformationDescriptor[18] = {0x12, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0xcd,
                                                0xab, 0x34, 0x12, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

// Answers come from pool because the buffer leaves the driver in IoStatus.Information and the
// requester frees it. The pool is paged, so callers must run below DISPATCH_LEVEL.
void* _answer(size_t size) { return Memory::allocPoolWithTag(size, PagedPool, kAnswerTag); }

bool sameGuid(const GUID* a, const GUID& b) { return a != nullptr && std::memcmp(a, &b, sizeof(GUID)) == 0; }

// Builds a double-terminated list: each text with its own zero, then one more zero for the list. A
// single text "ab" needs 1 + (2 + 1) = 4 units, stored as a, b, 0, 0. Readers that want one plain
// string stop at the first zero, so the same layout also serves single ids and texts.
WCHAR* _multiString(const _string<char16_t>* texts, int32_t count) {
  size_t units = 1;
  for (int32_t i = 0; i < count; ++i) units += size_t(texts[i].length()) + 1;
  auto* list = static_cast<WCHAR*>(_answer(units * sizeof(WCHAR)));
  size_t at = 0;
  for (int32_t i = 0; i < count; ++i) {
    std::memcpy(list + at, texts[i].c_str(), size_t(texts[i].length()) * sizeof(WCHAR));
    at += size_t(texts[i].length());
    list[at++] = 0;
  }
  list[at] = 0;
  if (count == 0) list[0] = 0;
  return list;
}

_string<char16_t> _wide(const char* text) {
  _string<char16_t> wide;
  // The step through uint8_t stops sign extension: byte 0xE9 becomes 0x00E9, where a signed char
  // would give 0xFFE9. A null text gives an empty string.
  for (const char* c = text != nullptr ? text : ""; *c != 0; ++c) wide.appendChar(char16_t(uint8_t(*c)));
  return wide;
}

// Routines of the answered bus interfaces.
void _doNothing(PVOID) {}
NTSTATUS _returnZero(PVOID) { return STATUS_SUCCESS; }
NTSTATUS _returnUnsuccessful(PVOID) { return STATUS_UNSUCCESSFUL; }
BOOLEAN _returnTrue(PVOID) { return TRUE; }

NTSTATUS _queryControllerType(PVOID, ULONG* flags, USHORT* vendor, USHORT* device, UCHAR*, UCHAR*, UCHAR*, UCHAR*) {
  if (flags != nullptr) *flags = 12;
  if (vendor != nullptr) *vendor = 3;
  if (device != nullptr) *device = 32;
  return STATUS_SUCCESS;
}

// Fills a fixed 64-byte record, whatever device is asked for. A shorter buffer is refused before
// anything is written, and a longer one is cleared to its full length, so no stale bytes go back
// to the caller.
NTSTATUS _queryDeviceInformation(PVOID, PVOID, PVOID buffer, ULONG length, ULONG* returned) {
  if (buffer == nullptr || length < kDeviceInformationLength) return STATUS_BUFFER_TOO_SMALL;
  auto* b = static_cast<uint8_t*>(buffer);
  std::memset(b, 0, length);
  // One 8-byte store fills two 32-bit fields: 64 lands in bytes 4 to 7 and zero in bytes 8 to 11.
  // The descriptor then takes bytes 12 to 29, and the last field ends at byte 51, inside the 64
  // that were checked.
  const uint64_t actualLength = kDeviceInformationLength;  // port 0 in the high half
  std::memcpy(b + 4, &actualLength, 8);
  std::memcpy(b + 12, kInformationDescriptor, sizeof kInformationDescriptor);
  b[32] = 1;
  const uint16_t one16 = 1;
  std::memcpy(b + 34, &one16, 2);
  const uint32_t zero32 = 0, three32 = 3;
  std::memcpy(b + 36, &zero32, 4);
  std::memcpy(b + 40, &three32, 4);
  const uint64_t one64 = 1;
  std::memcpy(b + 44, &one64, 8);
  if (returned != nullptr) *returned = kDeviceInformationLength;
  return STATUS_SUCCESS;
}

// Turns a routine of any signature into a table slot. Under the Windows x64 calling convention the
// caller cleans up the arguments, so the one-parameter stubs can fill slots that are called with
// more.
template <typename F>
uint64_t word(F routine) {
  return reinterpret_cast<uint64_t>(routine);
}
}  // namespace

void _completeUrb(IRP* irp, LONG urbStatus, NTSTATUS status) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // The URB is optional here, but its status has to be written before the completion call. After
  // IofCompleteRequest the IRP and the URB belong to their sender again and may already be freed.
  if (auto* urb = static_cast<URB_HEADER*>(location->Parameters.Others.Argument1)) urb->Status = urbStatus;
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---- the PDO ----------------------------------------------------------------------------

VirtualUsbPdo::VirtualUsbPdo(const char* deviceName, const char* const* ids, int32_t count, const char* instance)
    : VirtualPdo(deviceName, instance, _Delegate<bool()>([] { return true; }), false) {
  // Ids past kMaxCompatibleIds are dropped. The texts are copied and widened, so the caller's
  // array need not outlive the constructor.
  for (int32_t i = 0; i < count && i < kMaxCompatibleIds; ++i) compatibleIds[compatibleCount++] = _wide(ids[i]);
  KeInitializeMutex(&childMutex, 0);
}

// Gives back the one reference that addChild took on each stored child.
VirtualUsbPdo::~VirtualUsbPdo() {
  for (int32_t i = 0; i < childCount; ++i) ObfDereferenceObject(children[i]);
}

int32_t VirtualUsbPdo::create() {
  // The base class has to succeed first, because the device extension patched below hangs off the
  // device object.
  const int32_t code = VirtualPdo::create();
  if (code != 0) return code;
  auto* extension = static_cast<SysDeviceExtension*>(deviceObject->DeviceExtension);
  extension->dispatch[IRP_MJ_INTERNAL_DEVICE_CONTROL] = IrpClosure(this, &VirtualUsbPdo::usbRequest);
  return 0;
}

// The mutex keeps the array and its count consistent with a bus relations query running at the
// same time. The reference keeps the child object alive for as long as it is listed.
void VirtualUsbPdo::addChild(DEVICE_OBJECT* child) {
  KeWaitForSingleObject(&childMutex, Executive, KernelMode, FALSE, nullptr);
  if (childCount < int32_t(sizeof children / sizeof children[0])) {
    ObfReferenceObject(child);
    children[childCount++] = child;
  }
  KeReleaseMutex(&childMutex, FALSE);
}

LONG VirtualUsbPdo::usbRequest(IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Starting from the status already in the IRP means that an unknown control code completes with
  // that status unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  PVOID argument = location->Parameters.Others.Argument1;
  switch (location->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: {
      // An unset closure counts as a device that is gone, so a URB arriving after the device
      // detached still gets completed.
      const int32_t result = usbRequestClosure.isDefault() ? QXERROR_DEVICE_GONE : int32_t(usbRequestClosure(irp));
      LONG urbStatus;
      // Maps the handler's result to a pair: the URB status for the USB client driver and the
      // NTSTATUS for the I/O manager. Every outcome except pending is completed below, so a
      // handler must not complete an IRP itself unless it returns QXERROR_PENDING.
      switch (qxErrorNumber(result)) {
        case 0:
          urbStatus = USBD_STATUS_SUCCESS;
          status = STATUS_SUCCESS;
          break;
        case qxErrorNumber(QXERROR_PENDING):
          // From here the IRP must not be touched, since it may already have been completed on
          // another thread.
          return STATUS_PENDING;  // the handler completes it later
        case qxErrorNumber(QXERROR_NOT_SUPPORTED):
          urbStatus = USBD_STATUS_NOT_SUPPORTED;
          status = STATUS_UNSUCCESSFUL;
          break;
        case qxErrorNumber(QXERROR_ABORTED):
          urbStatus = USBD_STATUS_CANCELED;
          status = STATUS_CANCELLED;
          break;
        case qxErrorNumber(QXERROR_DEVICE_GONE):
          urbStatus = USBD_STATUS_DEVICE_GONE;
          status = STATUS_DEVICE_REMOVED;
          break;
        case qxErrorNumber(QXERROR_USB_TRANSFER):
        case qxErrorNumber(QXERROR_USB_ENDPOINT):
          _reportError(result, "USB request failed", kSource, __LINE__);
          urbStatus = USBD_STATUS_STALL_PID;
          status = STATUS_UNSUCCESSFUL;
          break;
        default:
          urbStatus = USBD_STATUS_ERROR_BUSY;
          status = STATUS_UNSUCCESSFUL;
          break;
      }
      _completeUrb(irp, urbStatus, status);
      // Returns the local copy, because the IRP may no longer exist after its completion.
      return status;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_RECORD_FAILURE:
      status = STATUS_SUCCESS;
      break;
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      if (argument == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      *static_cast<ULONG*>(argument) = kPortEnabledConnected;
      status = STATUS_SUCCESS;
      break;
    case IOCTL_INTERNAL_USB_GET_BUS_INFO: {
      if (argument == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      auto* info = static_cast<USB_BUS_NOTIFICATION*>(argument);
      info->NotificationType = kBusNotificationType;
      info->TotalBandwidth = kBusBandwidth;
      info->ConsumedBandwidth = kBusBandwidth;
      info->ControllerNameLength = 0;
      status = STATUS_SUCCESS;
      break;
    }
    // The handle is the constant 1, a mere token that must not be dereferenced as a pointer.
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE_EX:
      if (argument == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      *static_cast<PVOID*>(argument) = reinterpret_cast<PVOID>(uintptr_t(1));
      status = STATUS_SUCCESS;
      break;
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS: {
      if (argument == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      auto* topology = static_cast<USB_TOPOLOGY_ADDRESS*>(argument);
      // Clears the fields that are not set below, so they read as zero rather than as leftovers of
      // the caller's buffer.
      std::memset(topology, 0, sizeof *topology);
      topology->PciBusNumber = kTopologyPciBus;
      topology->RootHubPortNumber = kTopologyRootPort;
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

// Treats the caller's interface structure as an array of 8-byte words: word 0 holds size and
// version, word 1 the context, words 2 and 3 the reference and dereference routines, and the rest
// depends on the interface. An unknown GUID, a null buffer or an unfit size returns the incoming
// status, which is how a PnP request is left unanswered.
NTSTATUS VirtualUsbPdo::_queryInterface(IO_STACK_LOCATION* location, NTSTATUS status) {
  const auto& request = location->Parameters.QueryInterface;
  auto* words = reinterpret_cast<uint64_t*>(request.Interface);
  if (words == nullptr) return status;
  // Rebuilds the first word with the size in bits 0 to 15 and the version in bits 16 to 31, as the
  // clearing below wipes both. Size 0x48 with version 1 gives 0x00010048.
  const uint64_t head = uint64_t(request.Size) | uint64_t(request.Version) << 16;
  if (sameGuid(request.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID)) {
    if (request.Size < kUsbdiInterfaceSize) return status;  // nothing is written past the caller's size
    std::memset(words, 0, kUsbdiInterfaceSize);
    words[0] = head;
    words[1] = reinterpret_cast<uint64_t>(this);
    words[2] = words[3] = words[4] = word(&_doNothing);
    words[5] = word(&_returnUnsuccessful);  // query bus time
    words[7] = word(&_returnUnsuccessful);  // query bus information
    words[8] = word(&_returnTrue);          // is device high speed
    words[11] = word(&_queryControllerType);
    return STATUS_SUCCESS;
  }
  if (sameGuid(request.InterfaceType, USB_BUS_INTERFACE_USBC_CONFIGURATION_GUID) ||
      sameGuid(request.InterfaceType, USB_BUS_INTERFACE_HUB_MINIDUMP_GUID)) {
    if (request.Size < sizeof(INTERFACE)) return status;
    // The whole structure is cleared, so the context and any words past the two reference routines
    // stay zero.
    std::memset(words, 0, request.Size);
    words[0] = head;
    words[2] = words[3] = word(&_doNothing);
    return STATUS_SUCCESS;
  }
  if (sameGuid(request.InterfaceType, USB_BUS_INTERFACE_HUB_GUID)) {
    if (request.Version != USB_BUSIF_HUB_VERSION_9 || request.Size < kUsbHubInterfaceV9Size) return status;
    std::memset(words, 0, kUsbHubInterfaceV9Size);
    words[0] = head;
    words[1] = reinterpret_cast<uint64_t>(this);
    // Fills words 2 to 36 with a failing routine first, and the lines below then replace single
    // slots. The order matters: run later, this loop would overwrite them. It also leaves no null
    // routine in that range.
    for (int i = 2; i < kHubInterfaceWords; ++i) words[i] = word(&_returnUnsuccessful);
    for (int i : {2, 3, 18, 19, 21, 22, 24, 25, 31, 35}) words[i] = word(&_doNothing);
    for (int i : {15, 23, 26, 32}) words[i] = word(&_returnZero);
    words[20] = word(&_returnTrue);
    words[kUsbHubDeviceInformationRoutine] = word(&_queryDeviceInformation);
    return STATUS_SUCCESS;
  }
  return status;
}

// Each answer is a fresh pool block placed in Information. The caller, pnpRequest, stores the
// returned status and completes the IRP.
NTSTATUS VirtualUsbPdo::_queryIds(IRP* irp, IO_STACK_LOCATION* location) {
  idsQueried = 1;
  started = 1;
  switch (location->Parameters.QueryId.IdType) {
    // Device id and hardware ids share one text. The double terminator is needed for the hardware
    // id list and does no harm to the single device id.
    case BusQueryDeviceID:
    case BusQueryHardwareIDs:
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_multiString(&hardwareId, 1));
      return STATUS_SUCCESS;
    case BusQueryCompatibleIDs:
      // Without compatible ids the incoming status is kept, so the query counts as not answered.
      if (compatibleCount == 0) return irp->IoStatus.Status;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_multiString(compatibleIds, compatibleCount));
      return STATUS_SUCCESS;
    case BusQueryInstanceID: {
      const _string<char16_t> fallback(defaultInstanceId);
      irp->IoStatus.Information =
          reinterpret_cast<ULONG_PTR>(_multiString(instanceId.isEmpty() ? &fallback : &instanceId, 1));
      return STATUS_SUCCESS;
    }
    default:
      return irp->IoStatus.Status;
  }
}

LONG VirtualUsbPdo::pnpRequest(IRP* irp) {
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  // A request is either handed to the base class with an immediate return, or answered here and
  // completed after the switch. A case that did both would complete the IRP twice.
  switch (location->MinorFunction) {
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (location->Parameters.QueryDeviceRelations.Type != BusRelations) return VirtualPdo::pnpRequest(irp);
      // A request that already carries success keeps the answer it has.
      if (status != STATUS_SUCCESS) {
        KeWaitForSingleObject(&childMutex, Executive, KernelMode, FALSE, nullptr);
        // The header takes 8 bytes, a 4-byte count plus padding, and each object pointer another
        // 8. The structure declares one pointer, so an empty list still reserves it: 0 children
        // give 16 bytes, 3 children give 32.
        auto* relations = static_cast<DEVICE_RELATIONS*>(_answer(8 + 8 * size_t(childCount > 0 ? childCount : 1)));
        relations->Count = ULONG(childCount);
        for (int32_t i = 0; i < childCount; ++i) {
          relations->Objects[i] = children[i];
          // The PnP manager drops one reference per reported object, so each report needs its own,
          // besides the one held by the list.
          ObfReferenceObject(children[i]);
        }
        KeReleaseMutex(&childMutex, FALSE);
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_INTERFACE:
      status = _queryInterface(location, status);
      if (status == STATUS_SUCCESS) irp->IoStatus.Information = 0;
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      if (DEVICE_CAPABILITIES* caps = location->Parameters.DeviceCapabilities.Capabilities) caps->Version = 1;
      return VirtualPdo::pnpRequest(irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        const _string<char16_t> bus = _wide("Velora Bus");
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_multiString(&bus, 1));
        status = STATUS_SUCCESS;
      } else if (location->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(_multiString(&hardwareId, 1));
        status = STATUS_SUCCESS;
      }
      break;
    case IRP_MN_QUERY_ID:
      status = _queryIds(irp, location);
      break;
    case IRP_MN_QUERY_BUS_INFORMATION: {
      auto* info = static_cast<PNP_BUS_INFORMATION*>(_answer(sizeof(PNP_BUS_INFORMATION)));
      info->BusTypeGuid = GUID_BUS_TYPE_USB;
      info->LegacyBusType = PNPBus;
      info->BusNumber = 0;
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(info);
      status = STATUS_SUCCESS;
      break;
    }
    default:
      return VirtualPdo::pnpRequest(irp);
  }
  irp->IoStatus.Status = status;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- the virtual USB device ----------------------------------------------------------------

VirtualUsbDevice::VirtualUsbDevice() = default;

VirtualUsbDevice::~VirtualUsbDevice() {
  if (pdo != nullptr) {
    // The closure holds a raw pointer to this device, so it is cleared before the PDO is taken
    // down.
    pdo->usbRequestClosure = _Delegate<LONG(IRP*)>();
    delete pdo;
  }
}

int32_t VirtualUsbDevice::create(const char* deviceName, const char* const* compatibleIds, int32_t count,
                                 const char* instanceId, const _Delegate<int32_t(IRP*)>& handler) {
  auto* created = new VirtualUsbPdo(deviceName, compatibleIds, count, instanceId);
  int32_t code = created->create();
  if (code != 0) {
    delete created;
    _reportError(code, "Could not create virtual PDO", kSource, __LINE__);
    return _reportError(code, "Failed to create virtual PDO", kSource, __LINE__);
  }
  // Set before publish, since Windows can send requests as soon as the PDO is visible. It captures
  // this device by address, so the device has to outlive the PDO's use of it.
  created->usbRequestClosure = _Delegate<LONG(IRP*)>([this](IRP* irp) { return LONG(_forward(irp)); });
  code = created->publish(false);
  if (code != 0) {
    delete created;
    _reportError(code, "Could not publish virtual PDO", kSource, __LINE__);
    return _reportError(code, "Failed to create virtual PDO", kSource, __LINE__);
  }
  if (pdo != nullptr) delete pdo;
  pdo = created;
  requestHandler = handler;
  return 0;
}

// Runs between the PDO's usbRequest and the owner's handler. A refusal here becomes
// USBD_STATUS_DEVICE_GONE and STATUS_DEVICE_REMOVED in usbRequest, which also completes the IRP.
int32_t VirtualUsbDevice::_forward(IRP* irp) {
  if (!use.enter()) return QXERROR_DEVICE_GONE;
  // The use count is held until the handler has returned; markDestroyed relies on this when it
  // waits for running requests.
  ScopeGuard leave([this] { use.leave(); });
  if (destroyed != 0 || requestHandler.isDefault()) return QXERROR_DEVICE_GONE;
  return requestHandler(irp);
}

void VirtualUsbDevice::markDestroyed() {
  if (destroyed != 0) return;
  use.takeExclusive();
  destroyed = 1;
}

// Requests are shut out first, then the PDO is withdrawn from the bus, and only then is it freed.
// Clearing the pointer makes a second call harmless.
void VirtualUsbDevice::destroy() {
  markDestroyed();
  if (pdo == nullptr) return;
  pdo->unpublish();
  pdo->usbRequestClosure = _Delegate<LONG(IRP*)>();
  delete pdo;
  pdo = nullptr;
}

// ---- forwarded devices -----------------------------------------------------------------------

XhciWindowsPipe::XhciWindowsPipe(XhciWindowsEndpoint* pipeOwner, XhciEndPoint* forwarded)
    : owner(pipeOwner), endpoint(forwarded) {}

XhciWindowsPipe::~XhciWindowsPipe() {
  if (XhciEndPoint* e = endpoint.get()) {
    // The endpoint is shared and may outlive this pipe, so its receive handler is detached before
    // the pipe's memory goes.
    e->consume = 1;
    e->receiveHandler = _Delegate<void(void*, void*, int32_t)>();
  }
  cancelAll();
}

// On false the IRP has been neither marked nor queued, so it is still the caller's to complete.
bool XhciWindowsPipe::queue(IRP* irp) {
  if (!use.enter()) return false;
  ScopeGuard leave([this] { use.leave(); });
  if (stopped != 0) return false;
  // Must come before the push: once queued, the IRP can be taken and completed by another thread,
  // and marking it then would touch memory that may be gone.
  IoMarkIrpPending(irp);
  pending.push(irp);
  return true;
}

void XhciWindowsPipe::cancelAll() {
  if (serving != nullptr) {
    _completeUrb(serving, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    // Cleared so that a later cancelAll, such as the one in the destructor, does not complete the
    // same IRP again.
    serving = nullptr;
  }
  IRP* irp = nullptr;
  while (pending.pop(&irp)) _completeUrb(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// The device object exists from the start, so stop() can use it even if no PDO was ever created.
XhciWindowsEndpoint::XhciWindowsEndpoint() : device(new VirtualUsbDevice()) {}

XhciWindowsEndpoint::~XhciWindowsEndpoint() {
  // Everything queued is cancelled while the pipes and the device still exist. The pipes go next,
  // as they hold a raw pointer to this owner, and the buffer goes last, only if it is owned.
  stop();
  for (int32_t i = 0; i < pipeCount; ++i) pipes[i].reset();
  deviceObject.reset();
  delete device;
  if (ownsBuffer != 0) _freeBlock(buffer);
}

void XhciWindowsEndpoint::addPipe(XhciWindowsPipe* pipe) {
  // The endpoint takes a counted pointer to the pipe and drops it in the destructor.
  if (pipeCount < kMaxPipes) pipes[pipeCount++] = _Ptr<XhciWindowsPipe>(pipe);
}

// Works from the outside in: the device refuses new URBs, then each pipe is closed and its waiting
// IRPs are cancelled, and the PDO is removed last. Removing it first would leave those IRPs
// outstanding on a device being torn down. Later calls return at once.
void XhciWindowsEndpoint::stop() {
  if (stoppedOnce != 0) return;
  stoppedOnce = 1;
  device->markDestroyed();
  for (int32_t i = 0; i < pipeCount; ++i) {
    XhciWindowsPipe* pipe = pipes[i].get();
    // Waits out any queue() call in progress, so no IRP can slip into the queue after cancelAll
    // has emptied it.
    pipe->use.takeExclusive();
    pipe->stopped = 1;
    pipe->cancelAll();
  }
  device->destroy();
}

}  // namespace QXC
