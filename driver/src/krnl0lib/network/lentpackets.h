// The packets a network handle has lent to its caller, found again by the
// exact frame address the caller was given: the only way a frame address
// from a caller leads to a packet, so a forged, shifted or stale address,
// or one of another handle, names nothing. The table is sized once, when the
// handle's pools are filled, so the packet path never allocates.
#pragma once

#include "kernel/tasksync.h"
#include "klock.h"

#include <cstdint>

namespace QXC {

class Packet;

class LentPackets {
 public:
  LentPackets() = default;
  ~LentPackets();
  LentPackets(const LentPackets&) = delete;
  LentPackets& operator=(const LentPackets&) = delete;

  // Room for at least count packets; 0 or QXERROR_NO_MEMORY.
  int32_t reserve(int32_t count);
  // Notes packet as lent under address; false when the table is full or the
  // address is already lent.
  bool lend(uint64_t address, Packet* packet);
  // The packet lent under address, taken off the table; null when none is.
  Packet* takeBack(uint64_t address);
  // The packet lent under address, left on the table; null when none is.
  Packet* find(uint64_t address);
  int32_t count() const { return used_; }

 private:
  struct Slot {
    uint64_t address;  // 0: free
    Packet* packet;
  };
  uint32_t _home(uint64_t address) const;
  int32_t _indexOf(uint64_t address) const;

  Slot* slots_ = nullptr;
  uint32_t mask_ = 0;
  int32_t used_ = 0;
  SpinLock lock_;
};

}  // namespace QXC
