/*
 * Answers a register map's questions about its accessor and gate: without an accessor the width is
 * -1 and the base 0, and a missing accessor or gate counts as open, so entering succeeds and
 * leaving does nothing.
 */
#include "krnl0lib/intel/registers/registermap.h"

#include "kernel/pcinode.h"

namespace QXC {

_RegisterMap::_RegisterMap(PciNode* node, HwAccess* access, int32_t base)
    : pciNode(node), access(access), base(base) {}

int32_t _RegisterMap::accessWidth() const { return access != nullptr ? access->stride : -1; }

uint64_t _RegisterMap::accessBase() const { return access != nullptr ? access->base : 0; }

bool _RegisterMap::_enterGate() const { return access == nullptr || access->gate == nullptr || access->gate->enter(); }

bool _RegisterMap::registersReachable() const {
  return access == nullptr || access->gate == nullptr || !access->gate->closed();
}

void _RegisterMap::_leaveGate() const {
  if (access != nullptr && access->gate != nullptr) access->gate->leave();
}

}  // namespace QXC
