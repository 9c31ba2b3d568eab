// The real-time claim of the hardware service.
#include "krnl0lib/frame/hardwaresvc.h"

#include "hw/hardware.h"

namespace QXC {

int32_t HardwareSvc::claimRealTime() { return _claimRealTime(); }

}  // namespace QXC
