// The register window of a Realtek controller's PCI node.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

// The memory BAR memoryBar when the node maps it, else the first BAR with an
// accessor (the I/O window carries the same registers); null without any.
HwAccess* _rtlRegisterWindow(PciNode* node, uint32_t memoryBar);

}  // namespace QXC
