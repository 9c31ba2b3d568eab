// Read access to the non-volatile memory of the Pro/1000 controllers: the
// bit-banged SPI and Microwire EEPROMs, the controller's EEPROM read
// register and the chipset SPI flash of the ICH/PCH parts.
#pragma once

#include "e1000chip.h"

namespace QXC {

class E1000MacBase;

class E1000NvmBase : public E1000Chip {
 public:
  enum Type : int32_t { kSpi = 2, kMicroWire = 3, kFlashHw = 4, kFlashSw = 5 };

  E1000NvmBase(HwAccess* regs, E1000MacBase* mac, uint16_t wordCount) : E1000Chip(regs), wordCount(wordCount), mac(mac) {}
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  virtual int32_t getType() = 0;
  virtual bool acquire() { return true; }
  virtual void release() {}
  // Words first..first+count-1 into values; false on any failure.
  virtual bool read(uint32_t first, uint32_t count, uint16_t* values) = 0;

  // The range check every read starts with.
  bool _inRange(uint32_t first, uint32_t count) const {
    return count > 0 && first < wordCount && first + count <= wordCount;
  }

  uint16_t wordCount;
  E1000MacBase* mac;
  virtual ~E1000NvmBase() = default;
};

// The bit-banged EEPROMs.
class E1000NvmEe : public E1000NvmBase {
 public:
  E1000NvmEe(HwAccess* regs, E1000MacBase* mac, uint16_t wordCount, uint32_t delay, uint16_t addressBits,
             uint16_t opcodeBits)
      : E1000NvmBase(regs, mac, wordCount), delay(delay), addressBits(addressBits), opcodeBits(opcodeBits) {}

  bool acquire() override;
  void release() override;
  virtual void standby() = 0;

  void _raiseClock(uint32_t* eecd);
  void _lowerClock(uint32_t* eecd);
  void _shiftOut(uint32_t value, uint32_t bits, bool spi);
  uint16_t _shiftIn(uint32_t bits);

  uint32_t delay;
  uint16_t addressBits;
  uint16_t opcodeBits;
};

class E1000NvmSpi final : public E1000NvmEe {
 public:
  using E1000NvmEe::E1000NvmEe;
  int32_t getType() override { return kSpi; }
  bool read(uint32_t first, uint32_t count, uint16_t* values) override;
  void standby() override;
  void _deselect();
};

class E1000NvmMicroWire final : public E1000NvmEe {
 public:
  using E1000NvmEe::E1000NvmEe;
  int32_t getType() override { return kMicroWire; }
  bool read(uint32_t first, uint32_t count, uint16_t* values) override;
  void standby() override;
};

class E1000NvmFlashHw final : public E1000NvmBase {
 public:
  using E1000NvmBase::E1000NvmBase;
  int32_t getType() override { return kFlashHw; }
  bool read(uint32_t first, uint32_t count, uint16_t* values) override;
};

class E1000NvmFlashSw final : public E1000NvmBase {
 public:
  // flash: the chipset flash registers (the second memory window), or null
  // on the types whose flash registers sit at 0xE000 of the controller's.
  E1000NvmFlashSw(HwAccess* regs, E1000MacBase* mac, HwAccess* flash);
  int32_t getType() override { return kFlashSw; }
  bool read(uint32_t first, uint32_t count, uint16_t* values) override;

  bool _cycleStart();
  bool _cycleGo();
  bool _readFlash(uint32_t address, uint32_t size, uint16_t* value);
  bool _readDword(uint32_t wordAddress, uint32_t* value);
  bool _validBank(uint32_t* bank);
  uint16_t _read16(uint32_t offset) const { return flashRegs->read16(flashOffset + offset); }
  uint32_t _read32(uint32_t offset) const { return flashRegs->read32(flashOffset + offset); }
  void _write16(uint32_t offset, uint16_t value) { flashRegs->write16(flashOffset + offset, value); }
  void _write32(uint32_t offset, uint32_t value) { flashRegs->write32(flashOffset + offset, value); }

  uint32_t flashBase = 0;
  uint32_t bankSize = 0;
  HwAccess* flashRegs;
  uint32_t flashOffset = 0;
  bool dwordAccess = false;  // types 23 and 24
};

}  // namespace QXC
