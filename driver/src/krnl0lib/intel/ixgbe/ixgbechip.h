// The empty base of every ixgbe component object, and register access helpers.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

class IXGbeChip {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* block) { _freeBlock(block); }
};

namespace ixgbe {
inline uint32_t rd(HwAccess* r, uint32_t offset) { return r->read32(offset); }
inline void wr(HwAccess* r, uint32_t offset, uint32_t value) { r->write32(offset, value); }
// A write that must reach the device before a wait: read STATUS back.
inline void flush(HwAccess* r) { (void)r->read32(0x0008); }
}  // namespace ixgbe

}  // namespace QXC
