// A named register: its name, its offset in the register window, the size
// of its value and the width with which the window is accessed.
#pragma once

#include "cpl/string.h"

#include <cstdint>

namespace QXC {

class _RegisterMap;

class DumpObj {
 public:
  // Stores the fields; linking into the map's dump list is the map's job.
  DumpObj(_RegisterMap* map, int32_t offset, uint32_t valueSize, uint32_t accessWidth, const char* name);
  virtual ~DumpObj() = default;
  DumpObj(const DumpObj&) = delete;
  DumpObj& operator=(const DumpObj&) = delete;

  // Through the map's accessor, dispatched on the access width: 1 and 2
  // bytes are zero-extended, 8 bytes cut to the low 32 bits; other widths
  // read 0.
  uint32_t read() const;
  // Writes the low byte, the low 16 bits, the value, or the value
  // zero-extended to 64 bits; other widths write nothing.
  void write(uint32_t value) const;
  // Writes access-width bytes taken from value (values built in memory).
  void writeValue(const void* value) const;

  _RegisterMap* map;
  int32_t offset;
  _string<char> name;
  uint32_t valueSize;
  uint32_t accessWidth;
};

}  // namespace QXC
