/*
 * Builds the register map on BAR 0 of a PCI function and counts its holders, so that the last
 * Access to go deletes it.
 */
#include "krnl0lib/intel/ice/iceaccess.h"

#include "kalloc.h"
#include "kernel/pcinode.h"

namespace QXC::I100Gbe {

// _finishMap() runs in the body, after the register members are constructed.
AccessMap::AccessMap(PciNode* node, HwAccess* access) : _RegisterMap(node, access, 0) { _finishMap(); }

void* AccessMap::operator new(size_t size) { return _allocBlock(size); }
void AccessMap::operator delete(void* map) { _freeBlock(map); }

void AccessMap::release() {
  if (__atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL) == 0) delete this;
}

Access::Access(PciNode* node) : regs(new AccessMap(node, node != nullptr ? node->bars[0] : nullptr)) {}

Access::Access(const Access& owner) : regs(owner.regs) { regs->retain(); }

Access::~Access() { regs->release(); }

}  // namespace QXC::I100Gbe
