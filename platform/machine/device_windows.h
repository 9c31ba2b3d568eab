// Memory-mapped device registers. A device model claims a physical range
// (HPET, I/O APIC, VT-d unit); a mapping of that range (MmMapIoSpace) is a
// host range without access rights, so driver code that touches it directly
// faults instead of reading stale bytes. Driver code reaches the registers
// through the register accessors of mmio.h, as Windows drivers do through
// READ_REGISTER_*.
#pragma once

#include "machine/mmio.h"

#include <cstdint>
#include <functional>

namespace machine {

class DeviceWindows {
 public:
  // offset from the start of the claimed range; width 1, 2, 4 or 8 bytes.
  using ReadHandler = std::function<uint64_t(uint64_t offset, unsigned width)>;
  using WriteHandler = std::function<void(uint64_t offset, unsigned width, uint64_t value)>;
  using Token = uint64_t;

  // 0 when the range overlaps a claimed one or is empty.
  static Token claim(uint64_t physical, uint64_t size, ReadHandler read, WriteHandler write);
  static void release(Token token);
  static bool claimed(uint64_t physical, uint64_t size);

  // A host address standing for physical (page offset kept); nullptr when
  // [physical, physical + size) is not inside one claimed range.
  static void* map(uint64_t physical, uint64_t size);
  // False when address is no mapping made by map.
  static bool unmap(void* address);

  // Accesses through a mapping; an access to a range that is no longer
  // claimed reads all ones and drops writes, as an empty bus does.
  static bool read(const volatile void* address, unsigned width, uint64_t& value);
  static bool write(volatile void* address, unsigned width, uint64_t value);
};

}  // namespace machine
