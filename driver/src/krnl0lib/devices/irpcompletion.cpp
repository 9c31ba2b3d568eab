// The completion routine of the driver's device objects: each device node
// keeps its own completion per major function in the device's extension.
#include "kksyslib/sysentry.h"
#include "krnl0lib/devices/devicenode.h"

namespace QXC {

NTSTATUS _irpCompletion(DEVICE_OBJECT* device, IRP* irp, PVOID) {
  auto* extension = device != nullptr ? static_cast<SysDeviceExtension*>(device->DeviceExtension) : nullptr;
  if (extension == nullptr || extension->tag != kSysDeviceTag) return STATUS_UNSUCCESSFUL;
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major >= kMajorFunctions) return STATUS_UNSUCCESSFUL;
  return extension->completion[major](irp);
}

}  // namespace QXC
