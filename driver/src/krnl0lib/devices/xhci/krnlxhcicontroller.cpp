/*
 * Pairs one atomic increment of the node's reference count in the constructor with one release in
 * the destructor; a null node skips both, so the counts stay balanced.
 */
#include "krnl0lib/devices/xhci/krnlxhcicontroller.h"

#include "kernel/pcinode.h"

namespace QXC {

KrnlXhciController::KrnlXhciController(int32_t type, const _string<char>& name, uint32_t flags,
                                       PciNode* controllerNode)
    : KrnlHandle(type, name, flags), node(controllerNode) {
  if (node != nullptr) __atomic_add_fetch(&node->references, 1, __ATOMIC_ACQ_REL);
}

KrnlXhciController::~KrnlXhciController() {
  // Handles of real-time resources go at task level.
  if (node != nullptr) node->_releaseOutsideTask();
}

}  // namespace QXC
