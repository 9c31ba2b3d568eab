/*
 * Reads and writes one register through its map's access object. The address is the map's base
 * plus the register's offset, worked out anew on each call. Without a map or access object, or
 * with a width other than 1, 2, 4 or 8, reads give 0 and writes do nothing.
 */
#include "krnl0lib/intel/registers/dumpobj.h"

#include "kernel/pcinode.h"
#include "krnl0lib/intel/registers/registermap.h"

#include <cstring>

namespace QXC {

DumpObj::DumpObj(_RegisterMap* map, int32_t offset, uint32_t valueSize, uint32_t accessWidth, const char* name)
    : map(map), offset(offset), name(name), valueSize(valueSize), accessWidth(accessWidth) {}

uint32_t DumpObj::read() const {
  if (map == nullptr || map->access == nullptr) return 0;
  const uint32_t at = uint32_t(map->base + offset);
  switch (accessWidth) {
    case 1: return map->access->read8(at);
    case 2: return map->access->read16(at);
    case 4: return map->access->read32(at);
    // Keeps the low 32 bits: 0x100000002 reads as 2.
    case 8: return uint32_t(map->access->read64(at));
    default: return 0;
  }
}

void DumpObj::write(uint32_t value) const {
  if (map == nullptr || map->access == nullptr) return;
  const uint32_t at = uint32_t(map->base + offset);
  switch (accessWidth) {
    case 1: map->access->write8(at, uint8_t(value)); break;
    case 2: map->access->write16(at, uint16_t(value)); break;
    case 4: map->access->write32(at, value); break;
    // Widening the value writes zeros to the upper half.
    case 8: map->access->write64(at, uint64_t(value)); break;
    default: break;
  }
}

// Copies accessWidth bytes out of value, which may be unaligned but must hold that many; unlike
// write, this can set all 64 bits.
void DumpObj::writeValue(const void* value) const {
  if (map == nullptr || map->access == nullptr) return;
  const uint32_t at = uint32_t(map->base + offset);
  switch (accessWidth) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, value, 1);
      map->access->write8(at, v);
      break;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, value, 2);
      map->access->write16(at, v);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, value, 4);
      map->access->write32(at, v);
      break;
    }
    case 8: {
      uint64_t v;
      std::memcpy(&v, value, 8);
      map->access->write64(at, v);
      break;
    }
    default: break;
  }
}

}  // namespace QXC
