// The RTL8139 controller below its adapter: the register window, the chip
// identification, the station address read from the EEPROM by bit-banging,
// the PHY reset and autonegotiation, and the receive ring memory.
#pragma once

#include "kernel/pcinode.h"

#include <cstdint>

namespace QXC {

struct NetAdapterConfig;

class Rtl8139Card {
 public:
  struct ChipRow {
    const char* name;
    uint32_t identification;
    uint32_t flags;
  };
  // Flag bit 0: the clock-halt register is written; bit 1: the extra
  // configuration bits are cleared at identification.
  static constexpr uint32_t kFlagClockHalt = 1, kFlagClearExtras = 2;
  static const ChipRow kChips[];
  static const uint32_t kChipCount;

  Rtl8139Card(PciNode* node, const NetAdapterConfig* options);

  bool identifyChip();
  void softReset();
  // The address out buffer receives the station address of the EEPROM.
  int32_t initLink(uint8_t* addressOut);
  uint16_t readEeprom(uint32_t word);
  uint16_t readPhyRegister(uint32_t n);
  bool writeMulticastFilter(const uint8_t (*addresses)[6], int count);
  bool isLinkUp();

  // The receive ring memory, its 8-byte aligned start and its physical address.
  bool allocateRing();
  void freeRing();

  HwAccess* regs;
  uint8_t* rxRing = nullptr;
  PciNode* node;
  uint32_t chipIndex = 0;
  void* ringMemory = nullptr;
  uint64_t ringPhysical = 0;
  uint8_t promiscuous = 0;
  const NetAdapterConfig* options;

 private:
  void _eepromWrite(uint8_t value);
};

}  // namespace QXC
