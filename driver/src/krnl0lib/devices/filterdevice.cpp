/*
 * Creates, attaches and deletes the named device objects that the driver places on top of other
 * drivers' device stacks. A device starts in _createFilterDevice with its extension built in
 * place, then _attachFilterDevice links it above the target and opens it for requests. Handlers
 * must be set between the two calls, since requests can arrive as soon as the attachment holds.
 * Failures come back as reported error codes, zero meaning success.
 */
#include "krnl0lib/devices/filterdevice.h"

#include "cpl/errorreport.h"
#include "kksyslib/sysentry.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <new>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";
constexpr int kAttachAttempts = 5;
// System time counts in 100 ns units, so 100 * 10000 is 1,000,000 units.
constexpr int64_t kAttachRetryWait = 100 * 10000;  // 100 ms
constexpr ULONG kCopiedFlags = DO_POWER_PAGABLE | DO_DIRECT_IO | DO_BUFFERED_IO;

uint32_t _filterDeviceCounter = 0;

}  // namespace

int32_t _createFilterDevice(DEVICE_OBJECT** out, SysDeviceExtension** extension) {
  *out = nullptr;
  *extension = nullptr;
  Kernel* kernel = _kernel();
  const char* driverName = kernel != nullptr ? kernel->longName.c_str() : "";
  // The atomic increment gives concurrent callers different numbers: the first name ends in -SN0,
  // the next in -SN1. A number is used up even when creation then fails.
  const _string<char> name =
      _string<char>::format("\\Device\\%s-SN%d", driverName, int(__atomic_fetch_add(&_filterDeviceCounter, 1, __ATOMIC_SEQ_CST)));
  UNICODE_STRING unicodeName;
  _toUnicodeString(&unicodeName, name.c_str());
  DEVICE_OBJECT* device = nullptr;
  NTSTATUS status = IoCreateDevice(kernel->driverObject, sizeof(SysDeviceExtension), &unicodeName,
                                   FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  RtlFreeUnicodeString(&unicodeName);
  if (status == STATUS_OBJECT_NAME_COLLISION)
    // The bare number of the creation's codes: a collision carries no status.
    return _reportError(qxFoldStatusLow16(STATUS_SUCCESS), "Switch node filter device name collision", kSource,
                        __LINE__);
  if (status < 0)
    return _reportError(qxFoldStatusLow16(status), "Failed to create switch node filter device", kSource, __LINE__);
  *extension = new (device->DeviceExtension) SysDeviceExtension{kSysDeviceTag, nullptr, nullptr, {}, {}, {}};
  *out = device;
  return 0;
}

int32_t _attachFilterDevice(DEVICE_OBJECT* device, SysDeviceExtension* extension, DEVICE_OBJECT* pdo,
                            DEVICE_OBJECT** out) {
  DEVICE_OBJECT* lower = nullptr;
  for (int attempt = 0; attempt < kAttachAttempts && lower == nullptr; ++attempt) {
    lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (lower == nullptr) {
      LARGE_INTEGER wait;
      // A negative value means a wait relative to now; the sleep needs an IRQL of APC_LEVEL or
      // lower.
      wait.QuadPart = -kAttachRetryWait;
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
  }
  if (lower == nullptr) {
    _reportError(QXERROR_FAILED, "Failed to attach to device stack", kSource, __LINE__);
    _deleteFilterDevice(device, extension);
    return _reportError(QXERROR_FAILED, "Failed to attach to device stack", kSource, __LINE__);
  }
  extension->lowerDevice = lower;
  // The I/O manager picks the buffering method from the topmost device, so this one must announce
  // the same method as the device below.
  device->Flags |= lower->Flags & kCopiedFlags;
  // The I/O manager refuses opens and further attachments while this bit is set, so it is cleared
  // last.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  *out = lower;
  return 0;
}

void _deleteFilterDevice(DEVICE_OBJECT* device, SysDeviceExtension* extension) {
  // The extension's memory belongs to the device object and goes with it, so its destructor has to
  // run before IoDeleteDevice.
  extension->~SysDeviceExtension();
  IoDeleteDevice(device);
}

}  // namespace QXC
