/*
 * Models the HPET's registers behind a 1024-byte device window. Both window callbacks end in
 * readRegister and writeRegister, which hold lock_ while they touch the state. The main counter is
 * not ticked: it is computed from the clock whenever it is read.
 */
#include "machine/hpet.h"

namespace machine {

HpetModel::HpetModel(Clock& clock, Options options)
    : clock_(clock), options_(options), timerConfig_(options.timers), comparator_(options.timers, ~0ull) {
  // Timers: 64-bit capable, periodic capable on timer 0, routes to inputs 20-23.
  for (uint32_t n = 0; n < options.timers; ++n)
    timerConfig_[n] = (0x00F00000ull << 32) | (1u << 5) | (n == 0 ? 1u << 4 : 0);
  token_ = DeviceWindows::claim(
      options.address, 1024, [this](uint64_t offset, unsigned width) {
        uint64_t value = readRegister(offset & ~7ull);
        // Registers are fetched as 64 bits; a 4-byte read at offset 4 wants the upper half.
        return (offset & 4) && width == 4 ? value >> 32 : value;
      },
      [this](uint64_t offset, unsigned width, uint64_t value) {
        if (width == 8) return writeRegister(offset, value);
        uint64_t old = readRegister(offset & ~7ull);
        // A narrow write must keep the other half: one at 0xF4 replaces only bits 32 to 63 of the
        // counter.
        uint64_t merged = (offset & 4) ? (old & 0xFFFFFFFFull) | (value << 32)
                                       : (old & ~0xFFFFFFFFull) | (value & 0xFFFFFFFFull);
        writeRegister(offset & ~7ull, merged);
      });
}

HpetModel::~HpetModel() { DeviceWindows::release(token_); }

// The caller holds lock_.
uint64_t HpetModel::counterLocked() {
  if (!(config_ & 1)) return counterBase_;
  // The product of elapsed time and frequency can exceed 64 bits before the division.
  unsigned __int128 ticks = (unsigned __int128)(clock_.now() - enableTime_) * frequency();
  return counterBase_ + uint64_t(ticks / Clock::kUnitsPerSecond);
}

uint64_t HpetModel::counter() {
  std::lock_guard guard(lock_);
  return counterLocked();
}

uint64_t HpetModel::readRegister(uint64_t offset) {
  std::lock_guard guard(lock_);
  if (offset == 0x000)
    return options_.periodFs << 32 | 0x8086ull << 16 | 1u << 15 | 1u << 13 |
           uint64_t(options_.timers - 1) << 8 | options_.revision;
  if (offset == 0x010) return config_;
  if (offset == 0x0F0) return counterLocked();
  if (offset >= 0x100) {
    // Each timer has 0x20 bytes: offset 0x128 is timer 1, remainder 8, its comparator.
    uint64_t n = (offset - 0x100) / 0x20;
    if (n < options_.timers) {
      if ((offset & 0x1F) == 0) return timerConfig_[n];
      if ((offset & 0x1F) == 8) return comparator_[n];
    }
  }
  return 0;
}

void HpetModel::writeRegister(uint64_t offset, uint64_t value) {
  std::lock_guard guard(lock_);
  if (offset == 0x010) {
    bool wasOn = config_ & 1;
    bool on = value & 1;
    // The count is frozen while config_ still says running, since counterLocked tests that bit.
    // Starting again takes a new enableTime_, so halted time is not counted.
    if (wasOn && !on) counterBase_ = counterLocked();
    if (!wasOn && on) enableTime_ = clock_.now();
    config_ = value & 3;
  } else if (offset == 0x0F0) {
    if (!(config_ & 1)) counterBase_ = value;  // writable only while halted
  } else if (offset >= 0x100) {
    uint64_t n = (offset - 0x100) / 0x20;
    if (n < options_.timers) {
      if ((offset & 0x1F) == 0) {
        constexpr uint64_t kWritable = 0x7F4E;  // type, enable, periodic, 32-bit, route, FSB
        // Capability bits set by the constructor lie outside the mask and survive guest writes.
        timerConfig_[n] = (timerConfig_[n] & ~kWritable) | (value & kWritable);
      } else if ((offset & 0x1F) == 8) {
        comparator_[n] = value;
      }
    }
  }
}

}  // namespace machine
