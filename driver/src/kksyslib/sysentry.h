// The driver's entry, its one request dispatch routine, the completion
// routine of its device objects, AddDevice with its list of handlers, the
// reinitialisation retry and the unload.
#pragma once

#include "krnl0lib/frame/kernel.h"
#include "nt/io.h"
#include "nt/types.h"

// Called once by Windows when it loads the driver.
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath);

namespace QXC {

NTSTATUS _dispatchIrp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS _irpCompletion(DEVICE_OBJECT* device, IRP* irp, PVOID context);
NTSTATUS _addDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* physicalDeviceObject);
void _unload(DRIVER_OBJECT* driver);
void _reinitialize(DRIVER_OBJECT* driver, PVOID context, ULONG count);

// Copies both closures into record, links it in at the head of the list and
// destroys the given closures; returns record.
AddDeviceHandler* _registerAddDeviceHandler(AddDeviceHandler* record,
                                            const _Delegate<bool(const _string<char>&)>& matcher,
                                            const _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>& adder);

// The newest registered handler, null when none.
extern AddDeviceHandler* _addDeviceHandlers;

// Reinitialisation registers itself again while Windows' count is at most this.
constexpr ULONG kMaxReinitializations = 100000;

}  // namespace QXC
