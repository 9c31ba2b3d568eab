// The MAC addresses in use by consumers across all adapters, so that two
// consumers never share one.
#pragma once

#include "klock.h"

#include <cstdint>

namespace QXC {

class MacAddressTable {
 public:
  static constexpr int kCapacity = 256;

  // The first free address from base (group bit cleared), counting up from
  // the last byte towards byte 1; entered as used. False when none is free.
  bool derive(const uint8_t* base, uint8_t* out);
  // Takes one entry equal to address out of the table.
  void remove(const uint8_t* address);
  // Moves a consumer from its address to another one: false (and nothing
  // changed) when that one is taken already.
  bool replace(const uint8_t* from, const uint8_t* to);
  bool contains(const uint8_t* address);
  int count();
  void clear();

  // The table of the network service.
  static MacAddressTable& instance();

 private:
  bool _containsLocked(const uint8_t* address) const;

  SpinLock lock;
  uint8_t entries[kCapacity][6] = {};
  int used = 0;
};

}  // namespace QXC
