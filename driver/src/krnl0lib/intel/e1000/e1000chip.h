// The register window that the MAC, PHY, NVM and ring objects of the
// Pro/1000 driver share, and the waits they use.
#pragma once

#include "e1000regs.h"
#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

class E1000Chip {
 public:
  explicit E1000Chip(HwAccess* regs) : regs(regs) {}

  uint32_t read(uint32_t offset) const { return regs->read32(offset); }
  // With arbiterWait set, waits for the firmware's MAC arbiter first.
  void write(uint32_t offset, uint32_t value);
  void flush() const { (void)read(e1000::kStatus); }
  void setBits(uint32_t offset, uint32_t bits) { write(offset, read(offset) | bits); }
  void clearBits(uint32_t offset, uint32_t bits) { write(offset, read(offset) & ~bits); }

  HwAccess* regs;
  uint8_t arbiterWait = 0;
};

// Busy-waits on the master clock ("MasterClock not available" without one).
void _e1000BusyWait(uint32_t microseconds);
// Sleeps when interrupts are enabled, otherwise busy-waits on the master clock.
void _e1000Wait(uint32_t milliseconds);
// Sleeps in a Windows thread or a real-time task; other contexts go on at once.
void _e1000Sleep(uint32_t milliseconds);

}  // namespace QXC
