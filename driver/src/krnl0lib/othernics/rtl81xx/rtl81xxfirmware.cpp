#include "krnl0lib/othernics/rtl81xx/rtl81xxfirmware.h"

namespace QXC {

// The patch programs are the controller vendor's PHY parameters; none is
// distributed with this driver, so every chip runs with its PHY's own
// defaults and the set-up steps that need no patch.
Rtl81xxFirmware _rtl81xxFirmwareOf(uint32_t) { return {nullptr, 0}; }

}  // namespace QXC
