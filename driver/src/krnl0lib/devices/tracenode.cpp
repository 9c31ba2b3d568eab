// The request-tracing filter of a Windows device and QX_traceDevice.
#include "krnl0lib/devices/tracenode.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicecontroller.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/devices/filterdevice.h"
#include "krnl0lib/devices/switchnode.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/kernel.h"
#include "krnl0lib/frame/process.h"
#include "nt/rtl_string.h"
#include "nt/status.h"
#include "nt/usb.h"

#include <cstring>
#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";
// Equals 256 times the major code of an internal device control, 0x0F, so these ids fall in the
// same range that major x 256 + minor would give them.
constexpr int32_t kInternalControlIds = 0x0F00;
// Where a transfer URB keeps its buffer length and buffer.
constexpr uint32_t kUrbTransferLength = 36;
// Both offsets hold for the 64-bit layout of a transfer URB, where the pointers before them take 8
// bytes each.
constexpr uint32_t kUrbTransferBuffer = 40;

// URB functions 0x08 to 0x29 move data, except these.
bool _carriesBuffer(uint16_t function) {
  // 0x09 and 0x13 come out true; 0x0D to 0x12 and the single codes below come out false. A true
  // answer makes _recordId read the length and buffer fields, so a function without them must not
  // get through.
  if (function < 0x08 || function > 0x29) return false;
  if (function >= 0x0D && function <= 0x12) return false;
  switch (function) {
    case 0x16:
    case 0x1D:
    case 0x1E:
    case 0x23:
    case 0x26:
    case 0x27: return false;
    default: return true;
  }
}

}  // namespace

TraceNode::TraceNode(const char* name) : deviceName(name != nullptr ? name : "") {
  // A trace node stands beside the node of the device it traces.
  _leaveSet();
}

// Covers both ends of a node: one whose attach failed and one that traceRequest deletes on
// removal. Without a filter the call does nothing.
TraceNode::~TraceNode() { removeFilter(); }

int32_t TraceNode::_recordId(const IO_STACK_LOCATION* location, uint32_t* bufferLength, const void** buffer) {
  *bufferLength = 0;
  *buffer = nullptr;
  // A plug and play removal, major 0x1B and minor 0x02, gives 0x1B02.
  if (location->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL)
    return int32_t(location->MajorFunction) * 256 + location->MinorFunction;
  // The URB pointer is tested before it is read. A submit request without one is numbered by its
  // minor function, like the other internal controls.
  if (location->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB ||
      location->Parameters.Others.Argument1 == nullptr)
    return kInternalControlIds + location->MinorFunction;
  const auto* urb = static_cast<const uint8_t*>(location->Parameters.Others.Argument1);
  uint16_t function;
  std::memcpy(&function, urb + offsetof(URB_HEADER, Function), sizeof function);
  if (_carriesBuffer(function)) {
    std::memcpy(bufferLength, urb + kUrbTransferLength, sizeof *bufferLength);
    std::memcpy(buffer, urb + kUrbTransferBuffer, sizeof *buffer);
  }
  // A submitted URB with function 0x09 gives 0x0F09.
  return kInternalControlIds + function;
}

// Writes one record for either direction. The status is whatever the IRP holds at that moment, so
// on the way down it is not yet the result of the request.
void TraceNode::_trace(IRP* irp, const IO_STACK_LOCATION* location, bool completion) {
  const NTSTATUS status = irp->IoStatus.Status;
  uint32_t length = 0;
  const void* buffer = nullptr;
  const int32_t id = _recordId(location, &length, &buffer);
  if (location->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    const char* text = completion ? "USBCOMPLETE status=%08X" : "USBREQUEST status=%08X";
    if (location->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
      // Submitted URBs are logged with the filter device as their device value and with the URB
      // and its transfer buffer; the other records carry the PDO and no data. The casts keep the
      // low 32 bits of the addresses.
      _logIrpData(id, uint32_t(reinterpret_cast<uintptr_t>(filterDevice)), buffer, int(length),
                  location->Parameters.Others.Argument1, text, unsigned(status));
    } else {
      _logIrp(id, uint32_t(reinterpret_cast<uintptr_t>(pdo)), nullptr, 0, text, unsigned(status));
    }
    return;
  }
  _logIrp(id, uint32_t(reinterpret_cast<uintptr_t>(pdo)), nullptr, 0,
          completion ? "COMPLETE status=%08X" : "REQUEST status=%08X", unsigned(status));
}

// Hands a request on unrecorded. With no device below, nobody else would complete the IRP, so it
// is completed here; it must not be touched after that.
LONG TraceNode::passDown(IRP* irp) {
  DEVICE_OBJECT* lower = lowerDevice;
  if (lower == nullptr) {
    irp->IoStatus.Status = STATUS_DEVICE_REMOVED;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_DEVICE_REMOVED;
  }
  // Skipping lets the lower driver use this same stack location. That works only because no
  // completion routine is set on this path.
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

LONG TraceNode::traceRequest(IRP* irp) {
  DEVICE_OBJECT* lower = lowerDevice;
  if (lower == nullptr) return passDown(irp);
  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  // Recorded before the call down, because the IRP may already be completed and freed when
  // IofCallDriver returns.
  _trace(irp, location, false);
  if (location->MajorFunction == IRP_MJ_PNP && location->MinorFunction == IRP_MN_REMOVE_DEVICE) {
    // The filter goes with the device. The removal passes without a
    // completion of ours, so nothing reaches the filter once it is deleted;
    // its end is recorded from the status the stack below answered.
    uint32_t length = 0;
    const void* buffer = nullptr;
    // The id is taken now for the same reason: after the call the stack location can no longer be
    // read.
    const int32_t id = _recordId(location, &length, &buffer);
    IoSkipCurrentIrpStackLocation(irp);
    const LONG status = IofCallDriver(lower, irp);
    _logIrp(id, uint32_t(reinterpret_cast<uintptr_t>(pdo)), nullptr, 0, "COMPLETE status=%08X", unsigned(status));
    // The destructor detaches and deletes the filter device. No member may be used from here on,
    // which is why the record above, which needs pdo, comes first.
    delete this;
    return status;
  }
  // The parameters are copied, not skipped, since the completion routine is stored in the next
  // stack location. The three TRUE values ask for it on success, error and cancel.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &_irpCompletion, nullptr, TRUE, TRUE, TRUE);
  return IofCallDriver(lower, irp);
}

LONG TraceNode::traceCompletion(IRP* irp) {
  // traceRequest returned the lower driver's status, possibly STATUS_PENDING, so the pending mark
  // has to be carried up to this stack location as well.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  _trace(irp, IoGetCurrentIrpStackLocation(irp), true);
  return irp->IoStatus.Status;
}

int32_t TraceNode::createFilter() {
  DEVICE_OBJECT* device = nullptr;
  SysDeviceExtension* extension = nullptr;
  int32_t code = _createFilterDevice(&device, &extension);
  if (code != 0) return code;
  for (int major = 0; major < kMajorFunctions; ++major) {
    extension->dispatch[major] = IrpClosure(this, &TraceNode::traceRequest);
    extension->completion[major] = IrpClosure(this, &TraceNode::traceCompletion);
  }
  // Power requests override what the loop has just set: they pass without a record, and since
  // passDown sets no completion routine, their completion closure is empty.
  extension->dispatch[IRP_MJ_POWER] = IrpClosure(this, &TraceNode::passDown);
  extension->completion[IRP_MJ_POWER] = IrpClosure();
  // A node carries one filter. If it is attached already, the new device is dropped and the
  // existing filter stays as it is.
  if (lowerDevice != nullptr) {
    _deleteFilterDevice(device, extension);
    return _reportError(QXERROR_FAILED, "Failed to attach to device stack", kSource, __LINE__);
  }
  DEVICE_OBJECT* lower = nullptr;
  code = _attachFilterDevice(device, extension, pdo, &lower);
  if (code != 0) return code;
  // Set only after the attach has succeeded. removeFilter goes by filterDevice and passDown by
  // lowerDevice, so both still see a node without a filter after a failure.
  filterDevice = device;
  filterExtension = extension;
  lowerDevice = lower;
  return 0;
}

// The member is cleared first, so a second call returns at once. The filter is taken off the stack
// before its device is deleted; IoDetachDevice wants the device below, not the filter itself.
void TraceNode::removeFilter() {
  if (filterDevice == nullptr) return;
  DEVICE_OBJECT* device = filterDevice;
  filterDevice = nullptr;
  if (lowerDevice != nullptr) IoDetachDevice(lowerDevice);
  lowerDevice = nullptr;
  _deleteFilterDevice(device, filterExtension);
  filterExtension = nullptr;
}

int32_t TraceNode::attach() {
  DeviceNodeSvc* service = _deviceNodeSvc();
  DeviceController* controller = service != nullptr ? service->controller : nullptr;
  DeviceNode* found = nullptr;
  int32_t code = service != nullptr ? service->findByName(&found, kMaskSwitch, deviceName.c_str(), "", "")
                                    : QXERROR_NOT_FOUND;
  if (code != 0) return _reportError(code, "Failed to find TraceNode device", kSource, __LINE__);
  // The cast relies on kMaskSwitch having limited the search to switch nodes.
  auto* device = static_cast<SwitchNode*>(found);
  // What is needed later is copied into this node before the reference to the found one is given
  // back.
  pdo = device->pdo;
  bus = device->bus;
  hardwareId = device->hardwareId;
  instanceId = device->instanceId;
  const _string<char> path = instancePath();
  found->releaseReference();
  if (controller == nullptr) {
    code = _reportError(QXERROR_NOT_READY, "Device controller not ready", kSource, __LINE__);
  } else {
    code = controller->request(kControllerDisable, bus.c_str(), path.c_str(), "");
  }
  // Reached with either error from above, a missing controller or a refused disable. The filter is
  // not created unless the device was switched off.
  if (code != 0) return _reportError(code, "Failed to disable TraceNode device", kSource, __LINE__);
  code = createFilter();
  if (code != 0) return _reportError(code, "Failed to create switch node filter device", kSource, __LINE__);
  code = controller->request(kControllerEnable, bus.c_str(), path.c_str(), "");
  if (code != 0) return _reportError(code, "Failed to enable device", kSource, __LINE__);
  return 0;
}

// The node is kept in no list here. After a successful attach it is held only by the closures in
// its filter, and it ends when traceRequest sees the device removed.
int32_t DeviceNodeSvc::_createTraceNode(const char* deviceName) {
  auto* node = new TraceNode(deviceName);
  const int32_t code = node->attach();
  if (code != 0) {
    // Without its filter in a stack nothing reaches the node: it goes.
    delete node;
    return _reportError(code, "Failed to create TraceNode", kSource, __LINE__);
  }
  return 0;
}

int QX_traceDevice(const char* deviceName, int32_t flags) {
  _string<char> name;
  // A name that cannot be copied is turned into an empty one, so it takes the same error path as a
  // null or empty argument.
  if (deviceName != nullptr && !_copyUserText(deviceName, &name)) name = _string<char>();
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (name.isEmpty()) {
    if (quiet) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'deviceName' (deviceName == null || *deviceName == '", kSource,
                        __LINE__);
  }
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr) return QXERROR_NOT_IMPLEMENTED;
  int32_t code = 0;
  // At Windows level the node is created directly. At task level the lambda writes the result into
  // code by reference, so code holds it only once the lambda has run.
  const uint8_t level = _executionLevel();
  if (level == kLevelWindows) {
    code = service->_createTraceNode(name.c_str());
  } else if (level == kLevelTask) {
    // Switching the device needs Windows: the process's action thread does it.
    if (!_inProcessContext([&] { code = service->_createTraceNode(name.c_str()); })) code = QXERROR_WRONG_CONTEXT;
  } else {
    return _reportError(QXERROR_WRONG_CONTEXT, "QX_traceDevice not executeable in this context", kSource, __LINE__);
  }
  if (code != 0 && !quiet) return _reportError(code, "%s returned an error", kSource, __LINE__, "QX_traceDevice");
  return code;
}

}  // namespace QXC
