// The NVM objects of the igbe MAC: SPI EEPROM bit-banged through EECD, the
// flash read through EERD, and the I210/I211 integrated NVM.
#pragma once

#include "krnl0lib/intel/igbe/igbechip.h"

namespace QXC {

class IgbeMac;

// Offsets, counts and wordCount are in 16-bit words. The object keeps its register and MAC
// pointers without owning them, as the destructor deletes nothing.
class IgbeNvm : public IgbeChip {
 public:
  enum Kind : int32_t { kSpi = 2, kFlashHw = 4, kINvm = 6 };

  IgbeNvm(HwAccess* registers, uint16_t wordCount, IgbeMac* mac)
      : registers(registers), wordCount(wordCount), mac(mac) {}
  virtual ~IgbeNvm() = default;
  virtual int32_t kind() = 0;
  // Kinds that do not override this pair need no hand-over with the device: taking succeeds at
  // once and releasing does nothing.
  virtual bool acquire() { return true; }
  virtual void release() {}
  virtual bool read(uint32_t offset, uint32_t count, uint16_t* words) = 0;

  // The range is inside the NVM and not empty.
  bool _rangeValid(uint32_t offset, uint32_t count) const {
    // Subtracting after the offset test cannot wrap, whereas offset + count could. With 64 words,
    // offset 60 allows a count of 4 but not 5.
    return count != 0 && offset < wordCount && wordCount - offset >= count;
  }

  HwAccess* registers;
  uint16_t wordCount;
  IgbeMac* mac;
};

class IgbeNvmEe : public IgbeNvm {
 public:
  using IgbeNvm::IgbeNvm;
};

class IgbeNvmSpi final : public IgbeNvmEe {
 public:
  IgbeNvmSpi(HwAccess* registers, uint16_t wordCount, IgbeMac* mac, uint16_t addressBits)
      : IgbeNvmEe(registers, wordCount, mac), addressBits(addressBits) {}
  int32_t kind() override { return kSpi; }
  bool acquire() override;
  void release() override;
  bool read(uint32_t offset, uint32_t count, uint16_t* words) override;
  void standby();

  // Microseconds, used for data set-up and for the chip select pulse.
  int32_t clockDelay = 1;
  // Bits sent for a byte address; at 8, read moves the ninth bit into the opcode.
  uint16_t addressBits;
  uint16_t opcodeBits = 8;

 private:
  void _shiftOut(uint32_t value, int bits);
  uint16_t _shiftIn(int bits);
  void _pulseChipSelect();
};

class IgbeNvmFlashHw final : public IgbeNvm {
 public:
  using IgbeNvm::IgbeNvm;
  int32_t kind() override { return kFlashHw; }
  bool read(uint32_t offset, uint32_t count, uint16_t* words) override;
};

class IgbeNvmINvm final : public IgbeNvm {
 public:
  using IgbeNvm::IgbeNvm;
  int32_t kind() override { return kINvm; }
  bool read(uint32_t offset, uint32_t count, uint16_t* words) override;
};

}  // namespace QXC
