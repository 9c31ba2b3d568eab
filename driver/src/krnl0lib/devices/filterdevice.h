// The driver's filter devices on other drivers' stacks (switch nodes and
// trace nodes): one naming counter for both, so their device names never
// collide, the device with its extension, and its attachment with retries.
#pragma once

#include "krnl0lib/devices/devicenode.h"

#include <cstdint>

namespace QXC {

// Creates "\Device\<driver>-SN<n>" with a fresh extension whose handlers the
// caller sets before attaching.
int32_t _createFilterDevice(DEVICE_OBJECT** device, SysDeviceExtension** extension);
// Attaches device above pdo (five tries, 100 ms apart) and takes over the
// lower device's I/O flags; on failure the device is deleted.
int32_t _attachFilterDevice(DEVICE_OBJECT* device, SysDeviceExtension* extension, DEVICE_OBJECT* pdo,
                            DEVICE_OBJECT** lower);
// Deletes a filter device and its extension.
void _deleteFilterDevice(DEVICE_OBJECT* device, SysDeviceExtension* extension);

}  // namespace QXC
