// The camera description records filled from a device object.
#pragma once

#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

// Fills the record whose structSize selects the layout (404, 516 or 378
// bytes); any other size leaves it untouched and answers 0. The 378-byte
// layout of a device that is neither GigE Vision nor USB3 Vision answers
// QXERROR_UNSUPPORTED_DEVICE.
int32_t fillCameraInfo(void* record, GenTlDevice* device);

}  // namespace QXC
