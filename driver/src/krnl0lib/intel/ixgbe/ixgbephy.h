// The components of the ixgbe MAC: the PHY reached through the MDIO
// registers (clause 45), its TN1010 variant, the SFP "PHY" that identifies
// the pluggable module of an 82599 fibre port, the bit-banged two-wire bus to
// that module, and the EEPROM access object.
#pragma once

#include "krnl0lib/intel/ixgbe/ixgbechip.h"

#include <cstdint>

namespace QXC {

class IXGbeMac;

class IXGbePhy : public IXGbeChip {
 public:
  enum Type : int32_t {
    kUnknown = 0, kNone, kTn, kAq, kCuUnknown, kQt, kXaui, kNl, kSfpPassiveTyco, kSfpPassiveUnknown,
    kSfpActiveUnknown, kSfpAvago, kSfpFtl, kSfpFtlActive, kSfpUnknown, kSfpIntel, kSfpUnsupported, kGeneric,
  };
  explicit IXGbePhy(IXGbeMac* mac);
  virtual ~IXGbePhy() = default;
  virtual int identify() = 0;
  virtual int reset() = 0;
  virtual int setupLink(bool wait) { return 0; }

  static const char* typeName(int32_t type);

  HwAccess* registers;
  IXGbeMac* mac;
  int32_t phyType = kUnknown;
  uint32_t advertisedSpeeds = 0;
};

class IXGbePhyMdio : public IXGbePhy {
 public:
  using IXGbePhy::IXGbePhy;
  int identify() override;
  int reset() override;
  int setupLink(bool wait) override;

  bool read(uint32_t reg, uint32_t device, uint16_t* value);
  bool write(uint32_t reg, uint32_t device, uint16_t value);
  // Speeds from (1, 4), with autoneg; 0 or a reported code.
  int speedAbility(uint32_t* speeds, bool* autoneg);

  uint32_t id = 0;
  uint32_t revision = 0;
  uint32_t address = 0;

 protected:
  bool _transfer(uint32_t reg, uint32_t device, uint16_t* value, bool writing);
  bool _setBit(uint32_t device, uint32_t reg, uint16_t bit, bool on);
  int _advertise(bool tn);
  int _waitAutoneg(int64_t interval);
};

// The TN1010: the 1 Gbit/s advertisement lives elsewhere, no 2.5/5 Gbit/s,
// and a short auto-negotiation wait.
class IXGbePhyTnx final : public IXGbePhyMdio {
 public:
  using IXGbePhyMdio::IXGbePhyMdio;
  int setupLink(bool wait) override;
};

class IXGbePhySfp final : public IXGbePhy {
 public:
  // SFP types.
  static constexpr uint16_t kSfpUnidentified = 0xFFFF, kSfpNoModule = 0xFFFE, kSfpDirectAttach = 3,
                            kSfpOptics = 5, kSfpActiveLimiting = 7, kSfp1gCopper = 9, kSfp1gSx = 11;
  using IXGbePhy::IXGbePhy;
  int identify() override;
  int reset() override { return 0; }

  // The identification procedure without the final report.
  int _identifyModule();

  uint16_t sfpType = kSfpUnidentified;
  bool setupNeeded = false;
  bool multiSpeed = false;
};

class IXGbeI2c : public IXGbeChip {
 public:
  explicit IXGbeI2c(IXGbeMac* mac);
  virtual ~IXGbeI2c() = default;
  // One byte of the module EEPROM at bus address 0xA0.
  virtual bool readByte(uint8_t offset, uint8_t* value);

  HwAccess* registers;
  IXGbeMac* mac;
  // Tries of the last readByte (for diagnostics).
  int lastTries = 0;

 private:
  bool _transfer(uint8_t offset, uint8_t* value);
  void _setData(bool high);
  bool _dataIn();
  void _raiseClock();
  void _lowerClock();
  void _start();
  void _stop();
  bool _sendByte(uint8_t value);
  bool _acknowledged();
  uint8_t _readByte();
  void _notAcknowledge();
  void _clearBus();
};

class IXGbeEeprom : public IXGbeChip {
 public:
  enum Kind : int32_t { kUninitialized = 0, kSpi = 1, kFlash = 2, kNone = 3 };
  explicit IXGbeEeprom(IXGbeMac* mac);
  bool readWord(uint32_t offset, uint16_t* word);
  static const char* kindName(int32_t kind);

  HwAccess* registers;
  IXGbeMac* mac;
  int32_t kind = kNone;
  uint32_t delay = 10;
  uint32_t wordCount = 0;
  uint32_t addressBits = 8;

 private:
  bool _readSpi(uint32_t offset, uint16_t* word);
  void _shiftOut(uint32_t value, int bits);
  uint16_t _shiftIn(int bits);
  void _standby();
};

}  // namespace QXC
