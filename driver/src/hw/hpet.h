// The HPET chip: its register window, counter frequency and whether legacy
// replacement routing is on.
#pragma once

#include "hw/bios.h"

namespace QXC {

namespace hpet {
constexpr uint32_t kCapabilities = 0x000;
constexpr uint32_t kConfiguration = 0x010;
constexpr uint32_t kMainCounter = 0x0F0;
constexpr uint32_t kTimerConfiguration = 0x100;  // + 0x20 per timer
constexpr uint64_t kEnable = 1u << 0;
constexpr uint64_t kLegacyReplacement = 1u << 1;
constexpr uint64_t kTimerInterruptEnable = 1u << 2;
constexpr uint32_t kWindowLength = 1024;
}  // namespace hpet

class HpetChip : public _HwComponent<HwComponent> {
 public:
  HpetChip(HwComponent* chips, Bios* bios);
  const char* getName() const override { return "HpetChip"; }
  int32_t getId() const override { return 9; }
  int32_t activate() override;
  void deactivate() override;
  int32_t prepareWake() override { return _initialize(); }

  int32_t _initialize();
  uint64_t readCounter() const;

  volatile uint8_t* registers = nullptr;
  uint64_t frequency = 0;
  uint8_t legacyReplacement = 0;
  int32_t remappingEntry = -1;

 private:
  Bios* bios_;
};

}  // namespace QXC
