/*
 * Keeps six-byte addresses packed in the first used entries of an array, searched one by one. Each
 * check and the change that follows it run under one hold of the spin lock, so two callers cannot
 * both claim the same free address. _containsLocked expects that lock to be held already.
 */
#include "krnl0lib/network/macaddresstable.h"

#include "kernel/tasksync.h"

#include <cstring>

namespace QXC {

MacAddressTable& MacAddressTable::instance() {
  static MacAddressTable table;
  return table;
}

bool MacAddressTable::_containsLocked(const uint8_t* address) const {
  for (int i = 0; i < used; ++i) {
    if (std::memcmp(entries[i], address, 6) == 0) return true;
  }
  return false;
}

bool MacAddressTable::derive(const uint8_t* base, uint8_t* out) {
  _SpinGuard guard(lock);
  if (used == kCapacity) return false;
  uint8_t candidate[6];
  std::memcpy(candidate, base, 6);
  candidate[0] &= 0xFE;
  // Byte 5 counts first; when it comes round to where it started the next
  // byte down moves on, and so on to byte 1. Byte 0 never changes.
  for (int position = 5; position >= 1; --position) {
    const uint8_t start = candidate[position];
    do {
      if (!_containsLocked(candidate)) {
        std::memcpy(entries[used++], candidate, 6);
        std::memcpy(out, candidate, 6);
        return true;
      }
      // Wraps within the byte without a carry: from FE, with FE and FF taken, the next try is 00.
      ++candidate[position];
    } while (candidate[position] != start);
  }
  return false;
}

void MacAddressTable::remove(const uint8_t* address) {
  _SpinGuard guard(lock);
  for (int i = 0; i < used; ++i) {
    if (std::memcmp(entries[i], address, 6) == 0) {
      // Keeps the array packed: removing index 1 of 4 moves 2 * 6 = 12 bytes.
      std::memmove(entries[i], entries[i + 1], size_t(used - i - 1) * 6);
      --used;
      return;
    }
  }
}

bool MacAddressTable::replace(const uint8_t* from, const uint8_t* to) {
  _SpinGuard guard(lock);
  // Tested before the search, which would find the caller's own entry and refuse.
  if (std::memcmp(from, to, 6) == 0) return true;
  if (_containsLocked(to)) return false;
  for (int i = 0; i < used; ++i) {
    if (std::memcmp(entries[i], from, 6) == 0) {
      std::memcpy(entries[i], to, 6);
      return true;
    }
  }
  // from had no entry, so to takes a new one.
  if (used == kCapacity) return false;
  std::memcpy(entries[used++], to, 6);
  return true;
}

bool MacAddressTable::contains(const uint8_t* address) {
  _SpinGuard guard(lock);
  return _containsLocked(address);
}

int MacAddressTable::count() {
  _SpinGuard guard(lock);
  return used;
}

void MacAddressTable::clear() {
  _SpinGuard guard(lock);
  used = 0;
}

}  // namespace QXC
