/*
 * Builds the register map over BAR 0 or over an accessor passed in.
 */
#include "krnl0lib/intel/i40e/i40gbeaccess.h"

#include "kernel/pcinode.h"

namespace QXC {

I40GbeAccess::I40GbeAccess(PciNode* node) : I40GbeAccess(node, node != nullptr ? node->bars[0] : nullptr) {}

// Runs in the body because the register members exist only after their initializers.
I40GbeAccess::I40GbeAccess(PciNode* node, HwAccess* access) : _RegisterMap(node, access) { _finishMap(); }

}  // namespace QXC
