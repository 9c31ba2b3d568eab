/*
 * Maps the HPET register window, validates the chip and starts its main counter if it is halted.
 * Activation maps first and then initialises; waking runs the same initialisation over the
 * existing mapping, so the window must stay mapped through sleep.
 */
#include "hw/hpet.h"

#include "hw/iommu.h"
#include "hw/memory.h"
#include "machine/mmio.h"
#include "qxerror.h"

namespace QXC {
namespace {
}

HpetChip::HpetChip(HwComponent* chips, Bios* bios) : _HwComponent<HwComponent>(chips), bios_(bios) {}

int32_t HpetChip::activate() {
  registers = static_cast<volatile uint8_t*>(Memory::mapPhysical(bios_->getHpetAddress(), hpet::kWindowLength));
  if (registers == nullptr) return QXERROR_NO_MEMORY;
  return _initialize();
}

int32_t HpetChip::_initialize() {
  uint64_t caps = machine::readRegister64(registers + hpet::kCapabilities);
  uint32_t revision = caps & 0xFF;
  uint32_t lastTimer = caps >> 8 & 0x1F;
  uint64_t period = caps >> 32;
  // An all-ones period is what a read of an absent device gives; a zero period would divide by
  // zero below.
  if (revision == 0 || lastTimer == 0 || period == 0 || period == 0xFFFFFFFF) return QXERROR_NOT_FOUND;
  // The period is in femtoseconds: 100,000,000 gives 10,000,000 Hz.
  frequency = 1'000'000'000'000'000ull / period;
  uint64_t config = machine::readRegister64(registers + hpet::kConfiguration);
  bool legacy = config & hpet::kLegacyReplacement;
  if (!(config & hpet::kEnable)) {
    // A counter that is already running belongs to someone who set it up:
    // only a halted one gets its timers quietened.
    for (uint32_t n = 0; n <= lastTimer; ++n) {
      // Under legacy replacement, timers 0 and 1 stand in for the PIT and RTC, so their interrupts
      // stay enabled.
      if (legacy && n < 2) continue;
      volatile uint8_t* timer = registers + hpet::kTimerConfiguration + 0x20 * n;
      machine::writeRegister64(timer, machine::readRegister64(timer) & ~hpet::kTimerInterruptEnable);
    }
    machine::writeRegister64(registers + hpet::kConfiguration, config | hpet::kEnable);
  }
  legacyReplacement = legacy;
  return 0;
}

uint64_t HpetChip::readCounter() const { return machine::readRegister64(registers + hpet::kMainCounter); }

void HpetChip::deactivate() {
  if (remappingEntry != -1 && Iommus::_instance != nullptr) {
    Iommus::_instance->freeIrte(remappingEntry, 1);
    // Resetting to -1 keeps a repeated call from freeing the entry twice.
    remappingEntry = -1;
  }
  _unmapPhysical(const_cast<uint8_t*>(registers), hpet::kWindowLength);
  registers = nullptr;
}

}  // namespace QXC
