// Driver entry, request dispatch, AddDevice, reinitialisation and unload.
#include "kksyslib/sysentry.h"
#include "root/composition.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kksyslib/sysmemory.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/devices/systemdevicenode.h"
#include "nt/irql.h"
#include "nt/seh.h"
#include "nt/status.h"

#include <new>
#include <optional>

namespace QXC {

namespace {
constexpr const char* kSource = "kksyslib\\sysentry";
constexpr ULONG kHardwareIdBuffer = 512;
}  // namespace

NTSTATUS _dispatchIrp(DEVICE_OBJECT* device, IRP* irp) {
  std::optional<_ContextPush> raised;
  KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) raised.emplace(irql == DISPATCH_LEVEL ? kLevelDispatch : kLevelAboveDispatch);

  IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = location->MajorFunction;
  auto* extension = static_cast<SysDeviceExtension*>(device->DeviceExtension);
  if (extension != nullptr && extension->tag == kSysDeviceTag && major < kMajorFunctions &&
      !extension->dispatch[major].isDefault()) {
    const IrpClosure& handler = extension->dispatch[major];
    Kernel* kernel = _kernel();
    const bool systemDevice = kernel != nullptr && kernel->systemDeviceNode != nullptr &&
                              kernel->systemDeviceNode->deviceObject == device;
    Process* record = nullptr;
    if (systemDevice && major != IRP_MJ_CREATE && major != IRP_MJ_CLOSE && location->FileObject != nullptr) {
      if (!raised) {
        // The record is held only while it is still in the process table:
        // the process notification may have ended it before this request.
        record = kernel->_processOfFile(location->FileObject, true);
      } else {
        // Above the process table's mutex the record is taken as it is.
        record = static_cast<Process*>(location->FileObject->FsContext);
        if (record != nullptr) __atomic_add_fetch(&record->useCount, 1, __ATOMIC_SEQ_CST);
      }
    }
    if (record == nullptr) return handler(irp);
    // While the count is up, the process teardown waits for this request.
    LONG result = handler(irp);
    __atomic_sub_fetch(&record->useCount, 1, __ATOMIC_SEQ_CST);
    return result;
  }

  NTSTATUS status = irp->IoStatus.Status;
  if (major == IRP_MJ_POWER &&
      (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER)) {
    status = STATUS_SUCCESS;
  }
  DEVICE_OBJECT* lower = extension != nullptr && extension->tag == kSysDeviceTag ? extension->lowerDevice : nullptr;
  if (lower == nullptr) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(lower, irp);
}

namespace {

// The first id of the PDO's hardware-id list; false after reporting when
// Windows cannot give it.
bool _queryHardwareId(DEVICE_OBJECT* pdo, _string<char>& id) {
  ULONG size = kHardwareIdBuffer;
  auto* buffer = static_cast<char16_t*>(_allocBlock(size));
  ULONG needed = 0;
  NTSTATUS status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, size, buffer, &needed);
  if (status == STATUS_BUFFER_TOO_SMALL) {
    _freeBlock(buffer);
    size = needed & ~1u;
    buffer = static_cast<char16_t*>(_allocBlock(size != 0 ? size : 2));
    status = IoGetDeviceProperty(pdo, DevicePropertyHardwareID, size, buffer, &needed);
  }
  if (status < 0) {
    _freeBlock(buffer);
    _reportError(qxFoldStatus(status, QXERROR_FAILED, 2), "Failed to query hardware id", kSource,
                 __LINE__);
    return false;
  }
  // Up to the first NUL, never past what Windows wrote.
  int32_t units = 0;
  const int32_t capacity = int32_t(std::min(size, needed) / 2);
  while (units < capacity && buffer[units] != 0) ++units;
  id = _string<char>(buffer, units);
  _freeBlock(buffer);
  return true;
}

}  // namespace

NTSTATUS _addDevice(DRIVER_OBJECT*, DEVICE_OBJECT* physicalDeviceObject) {
  _string<char> id;
  if (!_queryHardwareId(physicalDeviceObject, id)) return STATUS_UNSUCCESSFUL;

  Kernel* kernel = _kernel();
  _string<char> prefix = kernel->longName + "-";
  if (_strCaseFind(id.c_str(), prefix.c_str()) != nullptr) {
    _string<char> field;
    id.nextToken(field, "-", true);
    id.nextToken(field, "-", true);
  }
  for (AddDeviceHandler* handler = _addDeviceHandlers; handler != nullptr; handler = handler->next) {
    if (!handler->matcher(id)) continue;
    int32_t code = handler->adder(id, physicalDeviceObject);
    if (code != 0) {
      _reportError(code, "Failed to add device", kSource, __LINE__);
      return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
  }
  return STATUS_SUCCESS;
}

void _reinitialize(DRIVER_OBJECT* driver, PVOID, ULONG count) {
  if (_kernel()->initialize(true) != 0 && count <= kMaxReinitializations) {
    IoRegisterDriverReinitialization(driver, &_reinitialize, nullptr);
  }
}

void _unload(DRIVER_OBJECT*) {
  while (_addDeviceHandlers != nullptr) {
    AddDeviceHandler* handler = _addDeviceHandlers;
    _addDeviceHandlers = handler->next;
    delete handler;
  }
  Kernel* kernel = _kernel();
  if (kernel != nullptr) {
    kernel->shutdown();
    delete kernel;
  }
  // An action thread whose stop wait ran out still reads its record and its
  // queue: the memory they live in goes only after the last one ended.
  ApcThread::waitForAllEnded();
  // The cached system record lives in memory of this machine's pool.
  _releaseSystemInfo();
  if (_memoryRoot != nullptr) {
    Memory* root = _memoryRoot;
    root->~Memory();
    Memory::free(nullptr, root);
  }
  _exitPerCpuStorage();
}

}  // namespace QXC

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  using namespace QXC;
  // Error reports reach the system log from the driver's first step on.
  _installErrorLog(&_writeErrorRecord);
  _installDriverComposition();
  if (!initPerCpuStorage()) return STATUS_BUFFER_TOO_SMALL;
  NTSTATUS caught = SehGuard(
      [&] {
        void* storage = Memory::_allocSysPool(sizeof(Memory));
        new (storage) Memory();
        Kernel* kernel = new Kernel(driver);
        kernel->registryPath = registryPath;
        _createServices(kernel);
      },
      &Kernel::exceptionFilter);
  if (caught != 0) return STATUS_NONCONTINUABLE_EXCEPTION;

  for (auto& routine : driver->MajorFunction) routine = &_dispatchIrp;
  driver->DriverExtension->AddDevice = &_addDevice;
  driver->DriverUnload = &_unload;

  if (_kernel()->initialize(true) != 0) IoRegisterDriverReinitialization(driver, &_reinitialize, nullptr);
  return STATUS_SUCCESS;
}
