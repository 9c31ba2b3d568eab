// The common part of every register map: the BAR it addresses and the list
// of its named registers. A family's map class derives from it and holds one
// register object per table row as members, so that constructing the map
// builds the registers in table order.
#pragma once

#include "krnl0lib/intel/registers/dumplist.h"

#include <cstdint>

namespace QXC {

class HwAccess;
class PciNode;

class _RegisterMap {
 public:
  // access is the BAR 0 accessor of node (either may be null for a map
  // without hardware); base is added to every register offset.
  _RegisterMap(PciNode* node, HwAccess* access, int32_t base = 0);
  virtual ~_RegisterMap() = default;
  _RegisterMap(const _RegisterMap&) = delete;
  _RegisterMap& operator=(const _RegisterMap&) = delete;

  // Bytes per access of the BAR (the accessor's stride); -1 without one.
  int32_t accessWidth() const;
  // The BAR's mapped address, 0 without an accessor.
  uint64_t accessBase() const;
  // The node's register gate around a direct access: false once the node
  // has closed it (the mapping may be gone), and the access is left out.
  bool _enterGate() const;
  void _leaveGate() const;
  // Whether the gate is still open: once it is closed no register answers,
  // and a wait for the board's answer is a wait for nothing.
  bool registersReachable() const;
  // Called last by a map constructor.
  void _finishMap() { mappedBase = accessBase(); }

  PciNode* pciNode;
  HwAccess* access;
  int32_t base;
  _DumpList dumpList;
  uint64_t mappedBase = 0;
};

}  // namespace QXC
