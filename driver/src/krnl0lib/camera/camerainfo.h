// Fills a camera description (the 404-, 378- or 516-byte layout, told apart
// by its structSize) from a camera's device object.
#pragma once

#include "krnl0lib/camera/gentl.h"

#include <cstdint>

namespace QXC {

// record is a driver copy that holds at least its structSize bytes. An
// unknown size leaves the record untouched (0); the 378-byte layout of a
// device that is neither GigE Vision nor USB3 Vision gives 0x10410000.
int32_t fillCameraInfo(void* record, GenTlDevice* device);

}  // namespace QXC
