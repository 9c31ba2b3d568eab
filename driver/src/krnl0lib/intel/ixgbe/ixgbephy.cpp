/*
 * Drives the parts around an ixgbe network controller that sit behind slow side buses: copper PHY
 * registers over MDIO, a pluggable SFP module over a two-wire bus, and the EEPROM. The MDIO
 * classes find the PHY, reset it and write its advertised speeds, while the SFP class reads module
 * bytes through the two-wire object and sorts them into a module and vendor type. MDIO, two-wire
 * and direct EEPROM transfers run between acquireSwFw and releaseSwFw on the MAC, so a path that
 * takes the semaphore must also give it back. The waits are counted polls, so hardware that stays
 * silent ends in a failure or a reported timeout rather than a hang.
 */
#include "krnl0lib/intel/ixgbe/ixgbephy.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/intel/ixgbe/ixgbemac.h"
#include "krnl0lib/intel/ixgbe/ixgberegs.h"
#include "machine/instructions.h"

namespace QXC {

using namespace ixgbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/ixgbe/ixgbephy";

// Indexed directly by IXGbePhy::Type, so the order and number of entries must follow that enum.
const char* const kTypeNames[] = {
    "UNKNOWN",          "NONE",       "TN",       "AQ",          "CU_UNKNOWN",    "QT",
    "XAUI",             "NL",         "SFP_PASSIVE_TYCO", "SFP_PASSIVE_UNKNOWN", "SFP_ACTIVE_UNKNOWN",
    "SFP_AVAGO",        "SFP_FTL",    "SFP_FTL_ACTIVE",   "SFP_UNKNOWN", "SFP_INTEL",     "SFP_UNSUPPORTED",
    "GENERIC",
};

// PHY registers as (device, register).
constexpr uint32_t kDevPma = 1, kDevPcs = 3, kDevPhyXs = 4, kDevAutoneg = 7;
constexpr uint32_t kRegId1 = 2, kRegId2 = 3, kRegSpeedAbility = 4, kRegExtAbility = 11;
constexpr uint32_t kRegControl = 0, kRegAnStatus = 1, kRegAdvertise = 0x10, kRegTnAdvertise1g = 0x17,
                   kRegAdvertise10g = 0x20, kRegVendorAdvertise = 0xC400;
constexpr uint16_t kControlReset = 0x8000, kAnRestart = 0x200, kAnComplete = 0x20;
constexpr int kMdioPolls = 100, kResetPolls = 30, kAutonegPolls = 100;

// PHY ids.
constexpr uint32_t kIdQt = 0x0043A400, kIdTn = 0x00A19410, kIdNl = 0x03429050;
constexpr uint32_t kIdAq[] = {0x01540200, 0x01540220, 0x01540221, 0x01540223};

// Module EEPROM bytes and vendor OUIs.
constexpr uint8_t kSffIdentifier = 0, kSff10gCompliance = 3, kSff1gCompliance = 6, kSffCable = 8,
                  kSffVendorOui = 37, kSffActiveCompliance = 60, kSffTypeSfp = 3;
constexpr uint8_t kCablePassive = 0x4, kCableActive = 0x8;
// The three OUI bytes fill the top of the word and the low byte stays zero, which is the layout
// _identifyModule builds before comparing.
constexpr uint32_t kOuiAvago = 0x00176A00, kOuiIntel = 0x001B2100, kOuiTyco = 0x00407600, kOuiFtl = 0x00906500;
constexpr int kI2cTries = 10, kClockLooks = 1000, kAckLooks = 10;
constexpr uint8_t kModuleWrite = 0xA0, kModuleRead = 0xA1;

// EEPROM.
constexpr uint32_t kEerdLargest = 0x3FFF;
constexpr int kEerdPolls = 100000, kGrantPolls = 1000, kSpiStatusPolls = 1000;
constexpr uint32_t kSpiReadStatus = 5, kSpiRead = 3, kSpiAddressBit8 = 8, kSpiBusy = 1;
constexpr uint32_t EEC_SK = 0x1, EEC_CS = 0x2, EEC_DI = 0x4, EEC_DO = 0x8;

// Interrupts of this processor off for the time of a bus transfer.
class InterruptsOff {
 public:
  InterruptsOff() : enabled_(machine::interruptsEnabled()) { machine::disableInterrupts(); }
  ~InterruptsOff() {
    if (enabled_) machine::enableInterrupts();
  }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  bool enabled_;
};
}  // namespace

// ---- PHY base ------------------------------------------------------------------------

IXGbePhy::IXGbePhy(IXGbeMac* mac) : registers(mac->registers), mac(mac) {}

// Out-of-range values, negative ones included, fall back to the first name instead of indexing
// past the table.
const char* IXGbePhy::typeName(int32_t type) {
  return type >= 0 && type <= kGeneric ? kTypeNames[type] : kTypeNames[0];
}

// ---- MDIO ----------------------------------------------------------------------------

bool IXGbePhyMdio::_transfer(uint32_t reg, uint32_t device, uint16_t* value, bool writing) {
  const uint32_t mask = mac->phySemaphoreMask();
  if (!mac->acquireSwFw(mask)) return false;
  auto command = [this](uint32_t word) {
    wr(registers, MSCA, word);
    // Waits about 1 ms at most (100 polls of 10 us), then looks once more so that the last delay
    // is not wasted.
    for (int i = 0; i < kMdioPolls; ++i) {
      if ((rd(registers, MSCA) & MSCA_BUSY) == 0) return true;
      _delay(10 * kMicrosecond);
    }
    return (rd(registers, MSCA) & MSCA_BUSY) == 0;
  };
  // Register in the low 16 bits, device from bit 16, port address from bit 21: register 0x20 of
  // device 7 at address 0 gives 0x00070020.
  const uint32_t target = reg | device << 16 | address << 21;
  bool ok;
  if (writing) {
    wr(registers, MSRWD, *value);
    ok = command(target | MSCA_ADDRESS) && command(target | MSCA_WRITE);
  } else {
    ok = command(target | MSCA_ADDRESS) && command(target | MSCA_READ);
    // MSRWD carries write data in its low half and returns read data in its high half.
    if (ok) *value = uint16_t(rd(registers, MSRWD) >> 16);
  }
  mac->releaseSwFw(mask);
  return ok;
}

bool IXGbePhyMdio::read(uint32_t reg, uint32_t device, uint16_t* value) { return _transfer(reg, device, value, false); }
bool IXGbePhyMdio::write(uint32_t reg, uint32_t device, uint16_t value) { return _transfer(reg, device, &value, true); }

// Scans the 32 port addresses and keeps the first whose id register reads as neither all zeros nor
// all ones, the values of an empty address. With no answer it still returns 0 and phyType stays
// kUnknown, so the next call scans again; once a type is known the scan is skipped.
int IXGbePhyMdio::identify() {
  if (phyType != kUnknown) return 0;
  bool found = false;
  for (uint32_t a = 0; a < 32 && !found; ++a) {
    // read() puts the member address on the bus, so it has to be set before each probe and is left
    // at the PHY that answered.
    address = a;
    uint16_t v = 0;
    found = read(kRegId1, kDevPma, &v) && v != 0 && v != 0xFFFF;
  }
  if (!found) {
    address = 0;
    return 0;
  }
  uint16_t high = 0, low = 0;
  read(kRegId1, kDevPma, &high);
  read(kRegId2, kDevPma, &low);
  // The low four bits are the revision and are masked out of the id: a low word of 0xA403 gives
  // 0xA400 and revision 3.
  id = uint32_t(high) << 16 | (low & ~0xFu);
  revision = low & 0xF;
  if (id == kIdQt) {
    phyType = kQt;
  } else if (id == kIdTn) {
    phyType = kTn;
  } else if (id == kIdAq[0] || id == kIdAq[1] || id == kIdAq[2] || id == kIdAq[3]) {
    phyType = kAq;
  } else if (id == kIdNl) {
    phyType = kNl;
  } else {
    uint16_t ext = 0;
    read(kRegExtAbility, kDevPma, &ext);
    // An unlisted id is sorted by its extended abilities: either bit of 0x24 makes it a copper
    // PHY, otherwise it is generic.
    phyType = (ext & 0x24) != 0 ? kCuUnknown : kGeneric;
  }
  return 0;
}

// Sets the reset bit and waits for the PHY to clear it by itself, for up to 3 s (30 sleeps of 100
// ms). It sleeps, so the caller must be able to block.
int IXGbePhyMdio::reset() {
  if (identify() != 0 || phyType == kNone) {
    return _reportError(kPhyAccessFailed, "Failed to identify PHY", kSource, __LINE__);
  }
  if (!write(kRegControl, kDevPhyXs, kControlReset)) {
    return _reportError(kPhyAccessFailed, "Failed to write PHY reset", kSource, __LINE__);
  }
  for (int i = 0; i < kResetPolls; ++i) {
    _sleep(100 * kMillisecond);
    uint16_t v = 0;
    // A failed read counts as still resetting and only uses up one poll.
    if (read(kRegControl, kDevPhyXs, &v) && (v & kControlReset) == 0) {
      _delay(2 * kMicrosecond);
      return 0;
    }
  }
  return _reportError(kPhyAccessFailed, "Timeout while PHY reset", kSource, __LINE__);
}

int IXGbePhyMdio::speedAbility(uint32_t* speeds, bool* autoneg) {
  uint16_t v = 0;
  if (!read(kRegSpeedAbility, kDevPma, &v)) {
    return _reportError(kPhyAccessFailed, "Failed to read speed ability", kSource, __LINE__);
  }
  uint32_t s = 0;
  if (v & 0x1) s |= kSpeed10G;
  if (v & 0x10) s |= kSpeed1G;
  if (v & 0x20) s |= kSpeed100M;
  // The X550 speeds are added from the MAC type, since the bits tested above do not cover them.
  if (mac->type == kIXGbeX550) s |= kSpeed5G | kSpeed2500M;
  *speeds = s;
  *autoneg = true;
  return 0;
}

// Read-modify-write that keeps the other bits; nothing is written if the read fails, so a bogus
// zero never replaces the register.
bool IXGbePhyMdio::_setBit(uint32_t device, uint32_t reg, uint16_t bit, bool on) {
  uint16_t v = 0;
  if (!read(reg, device, &v)) return false;
  v = on ? uint16_t(v | bit) : uint16_t(v & ~bit);
  return write(reg, device, v);
}

// Touches only the speeds the PHY is capable of, setting or clearing each one from
// advertisedSpeeds. With 10G and 1G capability and only 1G wanted, 0x1000 is cleared in the 10G
// register and 0x8000 set in the vendor register. The tn flag moves the 1G bit to its other
// register and skips 2.5G and 5G.
int IXGbePhyMdio::_advertise(bool tn) {
  uint32_t caps = 0;
  bool autoneg = false;
  int code = speedAbility(&caps, &autoneg);
  if (code != 0) return _reportError(code, "Failed to get link capabilities", kSource, __LINE__);
  const uint32_t a = advertisedSpeeds;
  if (caps & kSpeed10G) _setBit(kDevAutoneg, kRegAdvertise10g, 0x1000, (a & kSpeed10G) != 0);
  if (!tn && mac->type == kIXGbeX550) {
    if (caps & kSpeed5G) _setBit(kDevAutoneg, kRegVendorAdvertise, 0x800, (a & kSpeed5G) != 0);
    if (caps & kSpeed2500M) _setBit(kDevAutoneg, kRegVendorAdvertise, 0x400, (a & kSpeed2500M) != 0);
  }
  if (caps & kSpeed1G) {
    if (tn) {
      _setBit(kDevAutoneg, kRegTnAdvertise1g, 0x4000, (a & kSpeed1G) != 0);
    } else {
      _setBit(kDevAutoneg, kRegVendorAdvertise, 0x8000, (a & kSpeed1G) != 0);
    }
  }
  if (caps & kSpeed100M) {
    uint16_t v = 0;
    if (read(kRegAdvertise, kDevAutoneg, &v)) {
      // Both 100 Mbit/s bits are cleared but only the full-duplex one, 0x100, can be set again, so
      // half duplex is not offered.
      v = uint16_t(v & ~0x180);
      if (a & kSpeed100M) v |= 0x100;
      write(kRegAdvertise, kDevAutoneg, v);
    }
  }
  uint16_t control = 0;
  // New advertisement bits reach the link partner only through a fresh negotiation, so the restart
  // comes after all of them are written.
  if (read(kRegControl, kDevAutoneg, &control)) write(kRegControl, kDevAutoneg, uint16_t(control | kAnRestart));
  return 0;
}

// Polls up to 100 times, so the interval sets the total: 100 ms gives about 10 s, 10 us about 1
// ms. A timeout is reported but returns 0, because a missing link partner does not make the setup
// fail; only an unreadable status register does.
int IXGbePhyMdio::_waitAutoneg(int64_t interval) {
  for (int i = 0; i < kAutonegPolls; ++i) {
    uint16_t v = 0;
    if (!read(kRegAnStatus, kDevAutoneg, &v)) {
      return _reportError(kPhyAccessFailed, "Failed to read autonegotiation status", kSource, __LINE__);
    }
    if (v & kAnComplete) return 0;
    // Long intervals give up the processor; short ones busy-wait.
    if (interval >= kMillisecond) {
      _sleep(interval);
    } else {
      _delay(interval);
    }
  }
  _reportError(kPhyAccessFailed, "Autonegotiation timeout", kSource, __LINE__);
  return 0;
}

int IXGbePhyMdio::setupLink(bool wait) {
  const int code = _advertise(false);
  if (code != 0) return code;
  return wait ? _waitAutoneg(100 * kMillisecond) : 0;
}

int IXGbePhyTnx::setupLink(bool wait) {
  const int code = _advertise(true);
  if (code != 0) return code;
  return wait ? _waitAutoneg(10 * kMicrosecond) : 0;
}

// ---- SFP module ----------------------------------------------------------------------

int IXGbePhySfp::_identifyModule() {
  IXGbeI2c* bus = mac->i2c;
  auto byte = [bus](uint8_t offset, uint8_t* value) { return bus != nullptr && bus->readByte(offset, value); };
  uint8_t identifier = 0;
  if (!byte(kSffIdentifier, &identifier)) {
    // An unreadable first byte is taken as an empty cage, and identify() relies on this value to
    // tell it from a real failure.
    sfpType = kSfpNoModule;
    return _reportError(kPhyAccessFailed, "Failed to read SFF identifier", kSource, __LINE__);
  }
  _log("SFP identifier read");
  if (identifier != kSffTypeSfp) {
    phyType = kSfpUnsupported;
    return _reportError(kPhyAccessFailed, "SFF identifier unknown", kSource, __LINE__);
  }
  _log("SFP identifier ok");
  uint8_t comp1g = 0, comp10g = 0, cable = 0;
  if (!byte(kSff1gCompliance, &comp1g) || !byte(kSff10gCompliance, &comp10g) || !byte(kSffCable, &cable)) {
    return _reportError(kPhyAccessFailed, "Failed to read SFP params", kSource, __LINE__);
  }
  _log("SFP params=%02X %02X %02X", unsigned(comp1g), unsigned(comp10g), unsigned(cable));
  const bool passive = (cable & kCablePassive) != 0, active = (cable & kCableActive) != 0;
  if (mac->type == kIXGbe82599) {
    uint16_t type = kSfpUnidentified;
    // Cable bits are tested before optics bits, so a direct-attach cable is classed as one even if
    // it also sets 10G compliance bits.
    if (passive) {
      type = kSfpDirectAttach;
    } else if (active) {
      uint8_t compliance = 0;
      if (!byte(kSffActiveCompliance, &compliance)) {
        return _reportError(kPhyAccessFailed, "Failed to read SFP params", kSource, __LINE__);
      }
      _log("SFP params2=%02X", unsigned(compliance));
      type = (compliance & 0x4) ? kSfpActiveLimiting : kSfpUnidentified;
    } else if (comp10g & 0x30) {
      type = kSfpOptics;
    } else if (comp1g & 0x8) {
      type = kSfp1gCopper;
    } else if (comp1g & 0x1) {
      type = kSfp1gSx;
    }
    _log("sfpType=%d", int(type));
    // Raised only when the module type differs from the last one seen; nothing in this class
    // lowers it again.
    if (type != sfpType) setupNeeded = true;
    sfpType = type;
    // True when the module offers the same reach at both rates, short (0x1 with 0x10) or long (0x2
    // with 0x20). A module with comp1g 0x01 and comp10g 0x20 does not qualify.
    multiSpeed = ((comp1g & 0x1) && (comp10g & 0x10)) || ((comp1g & 0x2) && (comp10g & 0x20));
  }
  if (phyType == kNl) return 0;
  uint8_t oui[3] = {};
  if (!byte(kSffVendorOui, &oui[0]) || !byte(kSffVendorOui + 1, &oui[1]) || !byte(kSffVendorOui + 2, &oui[2])) {
    return _reportError(kPhyAccessFailed, "Failed to read vendor OUI", kSource, __LINE__);
  }
  // Bytes 00 1B 21 become 0x001B2100, which matches kOuiIntel.
  const uint32_t vendor = uint32_t(oui[0]) << 24 | uint32_t(oui[1]) << 16 | uint32_t(oui[2]) << 8;
  _log("vendorOui=%08X", unsigned(vendor));
  if (vendor == kOuiAvago) {
    phyType = kSfpAvago;
  } else if (vendor == kOuiIntel) {
    phyType = kSfpIntel;
  } else if (vendor == kOuiTyco) {
    if (passive) phyType = kSfpPassiveTyco;
  } else if (vendor == kOuiFtl) {
    phyType = active ? kSfpFtlActive : kSfpFtl;
  } else {
    phyType = passive ? kSfpPassiveUnknown : active ? kSfpActiveUnknown : kSfpUnknown;
  }
  _log("phyType=%d", int(phyType));
  // A module passes if it is a cable, has any 10G compliance bit, or was classed above as 1G
  // copper or SX. This runs after the vendor match and overrides its phyType.
  const bool supported = (cable & (kCablePassive | kCableActive)) != 0 || comp10g != 0 || sfpType == kSfp1gCopper ||
                         sfpType == kSfp1gSx;
  if (!supported) {
    phyType = kSfpUnsupported;
    return _reportError(kPhyAccessFailed, "SFP unsupported", kSource, __LINE__);
  }
  return 0;
}

int IXGbePhySfp::identify() {
  const int code = _identifyModule();
  // A missing module is no error until the link needs it.
  if (sfpType == kSfpNoModule) return 0;
  if (code != 0) return _reportError(code, "Failed to identify SFP", kSource, __LINE__);
  return 0;
}

// ---- two-wire bus --------------------------------------------------------------------

IXGbeI2c::IXGbeI2c(IXGbeMac* mac) : registers(mac->registers), mac(mac) {}

void IXGbeI2c::_setData(bool high) {
  const uint32_t v = rd(registers, I2CCTL);
  wr(registers, I2CCTL, high ? v | I2C_DATA_OUT : v & ~I2C_DATA_OUT);
  flush(registers);
}

bool IXGbeI2c::_dataIn() { return (rd(registers, I2CCTL) & I2C_DATA_IN) != 0; }

// Raises the clock and waits for the line to read high, since a slow module may hold it low. After
// 1000 looks, about 1 ms, it returns without an error; a bus that is really stuck shows up later
// as a bad bit or a missing acknowledge.
void IXGbeI2c::_raiseClock() {
  for (int i = 0; i < kClockLooks; ++i) {
    wr(registers, I2CCTL, rd(registers, I2CCTL) | I2C_CLK_OUT);
    flush(registers);
    _delay(kMicrosecond);
    if (rd(registers, I2CCTL) & I2C_CLK_IN) return;
  }
}

void IXGbeI2c::_lowerClock() {
  wr(registers, I2CCTL, rd(registers, I2CCTL) & ~I2C_CLK_OUT);
  flush(registers);
  _delay(kMicrosecond);
}

// Data falls while the clock is high, which marks a start. Data is raised before the clock, so the
// same routine also makes a repeated start from the clock-low state in the middle of a transfer.
// It leaves the clock low, ready for the first bit.
void IXGbeI2c::_start() {
  _setData(true);
  _delay(3 * kMicrosecond);
  _raiseClock();
  _delay(5 * kMicrosecond);
  _setData(false);
  _delay(3 * kMicrosecond);
  _delay(4 * kMicrosecond);
  _lowerClock();
  _delay(5 * kMicrosecond);
}

// Data rises while the clock is high, which marks a stop, and both lines are left high, the idle
// state.
void IXGbeI2c::_stop() {
  _setData(false);
  _delay(3 * kMicrosecond);
  _raiseClock();
  _delay(4 * kMicrosecond);
  _setData(true);
  _delay(3 * kMicrosecond);
  _delay(5 * kMicrosecond);
}

// Sends the highest bit first and changes data only while the clock is low, because a change
// during the high phase would read as a start or stop.
bool IXGbeI2c::_sendByte(uint8_t value) {
  for (int bit = 7; bit >= 0; --bit) {
    const bool high = ((value >> bit) & 1) != 0;
    _setData(high);
    _delay(3 * kMicrosecond);
    // Another driver of the line (a hung module) shows as a bit that does not read back.
    if (_dataIn() != high) return false;
    _raiseClock();
    _delay(4 * kMicrosecond);
    _lowerClock();
    _delay(5 * kMicrosecond);
  }
  // Lets go of the data line so that the module can pull it low for the acknowledge.
  _setData(true);
  return true;
}

// Runs the ninth clock pulse. The module acknowledges by holding data low, and the line gets up to
// ten looks to settle; the clock is lowered in either case.
bool IXGbeI2c::_acknowledged() {
  _raiseClock();
  _delay(4 * kMicrosecond);
  bool low = false;
  for (int i = 0; i < kAckLooks && !low; ++i) {
    low = !_dataIn();
    if (!low) _delay(kMicrosecond);
  }
  _lowerClock();
  _delay(5 * kMicrosecond);
  return low;
}

uint8_t IXGbeI2c::_readByte() {
  uint8_t value = 0;
  for (int bit = 0; bit < 8; ++bit) {
    _raiseClock();
    _delay(4 * kMicrosecond);
    value = uint8_t(value << 1 | (_dataIn() ? 1 : 0));
    _lowerClock();
    _delay(5 * kMicrosecond);
  }
  return value;
}

// Data left high on the ninth clock tells the module that no more bytes are wanted, so it frees
// the line for the stop.
void IXGbeI2c::_notAcknowledge() {
  _delay(5 * kMicrosecond);
  _setData(true);
  _delay(3 * kMicrosecond);
  _raiseClock();
  _delay(4 * kMicrosecond);
  _lowerClock();
  _delay(5 * kMicrosecond);
}

// Nine clocks with data released let a module caught in the middle of a byte shift out its
// remaining bits and see no acknowledge. The start and stop that follow return the bus to idle.
void IXGbeI2c::_clearBus() {
  _start();
  _setData(true);
  _delay(3 * kMicrosecond);
  for (int i = 0; i < 9; ++i) {
    _raiseClock();
    _delay(4 * kMicrosecond);
    _lowerClock();
    _delay(5 * kMicrosecond);
  }
  _start();
  _stop();
}

// Writes the offset to the module first, then uses a repeated start to switch to reading (0xA0
// becomes 0xA1) without giving up the bus. The early returns send no stop, so the caller must run
// _clearBus after a failure.
bool IXGbeI2c::_transfer(uint8_t offset, uint8_t* value) {
  InterruptsOff off;
  _start();
  if (!_sendByte(kModuleWrite) || !_acknowledged()) return false;
  if (!_sendByte(offset) || !_acknowledged()) return false;
  _start();
  if (!_sendByte(kModuleRead) || !_acknowledged()) return false;
  *value = _readByte();
  _notAcknowledge();
  _stop();
  return true;
}

// Makes up to ten tries, clearing the bus and sleeping 100 ms after each failed one. Failing to
// get the semaphore ends the call at once.
bool IXGbeI2c::readByte(uint8_t offset, uint8_t* value) {
  const uint32_t mask = mac->phySemaphoreMask();
  for (lastTries = 1; lastTries <= kI2cTries; ++lastTries) {
    if (!mac->acquireSwFw(mask)) return false;
    if (_transfer(offset, value)) {
      mac->releaseSwFw(mask);
      return true;
    }
    {
      InterruptsOff off;
      _clearBus();
    }
    // Released before sleeping, so other users of the semaphore are not held up between tries.
    mac->releaseSwFw(mask);
    _sleep(100 * kMillisecond);
  }
  // The loop leaves the counter at 11 after ten failures; this puts it back to the number of tries
  // made.
  lastTries = kI2cTries;
  return false;
}

// ---- EEPROM --------------------------------------------------------------------------

IXGbeEeprom::IXGbeEeprom(IXGbeMac* mac) : registers(mac->registers), mac(mac) {}

const char* IXGbeEeprom::kindName(int32_t kind) {
  static const char* const kNames[] = {"UNINITIALIZED", "EEPROM_SPI", "FLASH", "NONE"};
  return kind >= 0 && kind <= kNone ? kNames[kind] : kNames[0];
}

// Uses the controller's own read register for SPI parts at offsets up to 0x3FFF and shifts the
// bits by hand otherwise. Only the manual path takes the EEPROM semaphore here. Offsets count
// 16-bit words, and *word is written only on success.
bool IXGbeEeprom::readWord(uint32_t offset, uint16_t* word) {
  if (kind == kSpi && offset <= kEerdLargest) {
    if (offset + 1 >= wordCount) return false;
    wr(registers, EERD, offset << 2 | EERD_START);
    for (int i = 0; i < kEerdPolls; ++i) {
      const uint32_t v = rd(registers, EERD);
      if (v & EERD_DONE) {
        *word = uint16_t(v >> 16);
        return true;
      }
      _delay(5 * kMicrosecond);
    }
    return false;
  }
  if (offset + 1 > wordCount) return false;
  if (!mac->acquireSwFw(kSwFwEeprom)) return false;
  const bool ok = _readSpi(offset, word);
  mac->releaseSwFw(kSwFwEeprom);
  return ok;
}

// Sends the low bits of value, highest first. Each bit is put on the data line while the clock is
// low and held through the pulse, and the data line is left low at the end.
void IXGbeEeprom::_shiftOut(uint32_t value, int bits) {
  uint32_t eec = rd(registers, EEC);
  for (int bit = bits - 1; bit >= 0; --bit) {
    eec = ((value >> bit) & 1) ? eec | EEC_DI : eec & ~EEC_DI;
    wr(registers, EEC, eec);
    flush(registers);
    _delay(kMicrosecond);
    wr(registers, EEC, eec | EEC_SK);
    flush(registers);
    _delay(kMicrosecond);
    wr(registers, EEC, eec);
    flush(registers);
    _delay(kMicrosecond);
  }
  wr(registers, EEC, eec & ~EEC_DI);
  flush(registers);
}

uint16_t IXGbeEeprom::_shiftIn(int bits) {
  uint32_t eec = rd(registers, EEC) & ~(EEC_DI | EEC_DO);
  uint16_t value = 0;
  for (int i = 0; i < bits; ++i) {
    wr(registers, EEC, eec | EEC_SK);
    flush(registers);
    _delay(kMicrosecond);
    // Sampled while the clock is high; the fresh value also becomes the base for the next write,
    // with clock and data-out bits removed.
    eec = rd(registers, EEC);
    value = uint16_t(value << 1 | ((eec & EEC_DO) ? 1 : 0));
    eec &= ~(EEC_SK | EEC_DI);
    wr(registers, EEC, eec);
    flush(registers);
    _delay(kMicrosecond);
  }
  return value;
}

// Pulses chip select high to end the current command and leaves it low, so the part is ready to
// take a new opcode.
void IXGbeEeprom::_standby() {
  uint32_t eec = rd(registers, EEC);
  wr(registers, EEC, eec | EEC_CS);
  flush(registers);
  _delay(kMicrosecond);
  wr(registers, EEC, eec & ~EEC_CS);
  flush(registers);
  _delay(kMicrosecond);
}

// Requests the pins from the hardware, waits until the part is not busy, then sends the read
// opcode and address and shifts in 16 bits. The request bit is dropped on each way out, since the
// pins would otherwise stay claimed.
bool IXGbeEeprom::_readSpi(uint32_t offset, uint16_t* word) {
  wr(registers, EEC, rd(registers, EEC) | EEC_REQ);
  bool granted = false;
  for (int i = 0; i < kGrantPolls && !granted; ++i) {
    granted = (rd(registers, EEC) & EEC_GNT) != 0;
    if (!granted) _delay(5 * kMicrosecond);
  }
  if (!granted) {
    wr(registers, EEC, rd(registers, EEC) & ~EEC_REQ);
    return false;
  }
  wr(registers, EEC, rd(registers, EEC) & ~(EEC_CS | EEC_SK));
  flush(registers);
  _delay(kMicrosecond);
  bool ready = false;
  for (int i = 0; i < kSpiStatusPolls && !ready; ++i) {
    _shiftOut(kSpiReadStatus, 8);
    ready = (_shiftIn(8) & kSpiBusy) == 0;
    if (!ready) _delay(5 * kMicrosecond);
    _standby();
  }
  bool ok = false;
  if (ready) {
    uint32_t opcode = kSpiRead;
    // An 8-bit address reaches only 256 bytes, or 128 words, so the ninth bit travels in the
    // opcode: word 128 is byte 0x100, sent as opcode 0x0B with address 0x00.
    if (addressBits == 8 && offset >= 128) opcode |= kSpiAddressBit8;
    _shiftOut(opcode, 8);
    _shiftOut(offset * 2, int(addressBits));
    const uint16_t raw = _shiftIn(16);
    *word = uint16_t(raw >> 8 | raw << 8);
    ok = true;
  }
  _standby();
  wr(registers, EEC, rd(registers, EEC) & ~EEC_REQ);
  return ok;
}

}  // namespace QXC
