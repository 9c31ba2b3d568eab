// What a walk may read: an image's bytes with its function table, and the
// stack of the walking task. Every read of unwind data and of saved
// registers goes through these bounds, since both come from PE code.
#pragma once

#include "w32/core/exceptionrecords.h"

#include <cstdint>

namespace QXC::W32 {

struct UnwindImage {
  uint64_t base = 0;
  uint64_t size = 0;
  const RUNTIME_FUNCTION* table = nullptr;  // inside the image, or null
  uint32_t count = 0;

  bool contains(uint64_t address) const { return address >= base && address - base < size; }
  // The bytes [rva, rva + length) of the image, or null when they leave it.
  const uint8_t* at(uint64_t rva, uint64_t length) const {
    if (rva > size || length > size - rva) return nullptr;
    return reinterpret_cast<const uint8_t*>(base + rva);
  }
};

struct StackBounds {
  uint64_t low = 0;
  uint64_t high = 0;  // one past the top

  bool contains(uint64_t address) const { return address >= low && address < high; }
  bool holds(uint64_t address, uint64_t length) const {
    return address >= low && address <= high && length <= high - address;
  }
};

// The image's function table, taken from its headers in memory: empty when
// the exception directory is missing or does not fit the image.
UnwindImage _unwindImageAt(uint64_t base, uint64_t size);

// The calling process's kernel DLL that contains address; false when none
// does (the driver itself has no unwind data here).
bool _findUnwindImage(uint64_t address, UnwindImage& image);

// The stack of the current real-time task; false outside one.
bool _currentStackBounds(StackBounds& bounds);

// The function entry of image that covers address, indirect entries followed
// (a bounded number of times); null when none does or an entry leaves the
// image or its table.
const RUNTIME_FUNCTION* _lookupEntryIn(const UnwindImage& image, uint64_t address);

}  // namespace QXC::W32
