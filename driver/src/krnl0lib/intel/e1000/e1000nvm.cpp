/*
 * Reads 16-bit words from the controller's non-volatile memory over four kinds of hardware access
 * that share one read(first, count, values) contract. A read checks its range and, except through
 * the EEPROM read register, holds the NVM between mac->acquireNvm() and mac->releaseNvm() while it
 * fetches. The EEPROM kinds are clocked bit by bit through the EECD register. The flash kind runs
 * one hardware cycle per access and must first find which of two banks is valid. After a failure,
 * values may already be partly overwritten.
 */
#include "e1000nvm.h"

#include "e1000mac.h"

namespace QXC {

using namespace e1000;

namespace {
constexpr uint32_t kClockMicroseconds = 50;
constexpr int32_t kGrantPolls = 1000;
constexpr uint32_t kGrantPollMicroseconds = 5;
constexpr int32_t kSpiBusyPolls = 5000;
constexpr uint32_t kSpiBusyMicroseconds = 5;
constexpr uint32_t kSpiReadStatus = 0x05, kSpiRead = 0x03, kSpiReadHigh = 0x0B, kSpiBusy = 0x01;
constexpr uint32_t kSpiHighAddressFirstWord = 127;
constexpr uint32_t kMicroWireRead = 0x6;
constexpr int32_t kEerdPolls = 100000;
constexpr uint32_t kEerdPollMicroseconds = 5;
// Flash registers (offsets in the flash register block).
constexpr uint32_t kFlashRegion = 0, kFlashStatus = 4, kFlashControl = 6, kFlashAddress = 8, kFlashData = 16;
constexpr uint16_t kFlashDone = 0x1, kFlashError = 0x2, kFlashErrorBits = 0x6, kFlashInProgress = 0x20,
                   kFlashDescriptorValid = 0x4000;
constexpr uint16_t kFlashGo = 0x1;
constexpr int32_t kFlashPolls = 10000000;
constexpr int32_t kFlashAttempts = 11;
constexpr uint32_t kFlashMaxAddress = 0xFFFFFF, kFlashMaxDwordAddress = 0xFFFFFE;
constexpr uint32_t kFlashSectorShift = 12, kFlashRegionMask = 0x1FFF;
constexpr uint32_t kFlashWords = 2048;
// Word 19 fills bytes 38 and 39, so byte 0x27 (39) is the upper half of the same word.
constexpr uint32_t kBankSignatureWord = 19, kBankSignatureByte = 0x27;
}  // namespace

// ---- bit-banged EEPROMs ---------------------------------------------------------------

bool E1000NvmEe::acquire() {
  // Polls for the grant for about 5 ms (1000 times 5 microseconds). A timeout withdraws the
  // request so that it does not stay pending without an owner.
  uint32_t eecd = E1000Chip::read(kEecd) | kEecdRequest;
  write(kEecd, eecd);
  for (int32_t i = 0; i < kGrantPolls; ++i) {
    if ((E1000Chip::read(kEecd) & kEecdGrant) != 0) return true;
    _e1000BusyWait(kGrantPollMicroseconds);
  }
  write(kEecd, E1000Chip::read(kEecd) & ~kEecdRequest);
  return false;
}

void E1000NvmEe::release() {
  // Standby still drives the EEPROM pins, so it has to come before the request is dropped.
  standby();
  write(kEecd, E1000Chip::read(kEecd) & ~kEecdRequest);
}

void E1000NvmEe::_raiseClock(uint32_t* eecd) {
  *eecd |= kEecdClock;
  write(kEecd, *eecd);
  flush();
  _e1000BusyWait(kClockMicroseconds);
}

void E1000NvmEe::_lowerClock(uint32_t* eecd) {
  *eecd &= ~kEecdClock;
  write(kEecd, *eecd);
  flush();
  _e1000BusyWait(kClockMicroseconds);
}

// Sends the lowest bits of value, highest first, each set up before the clock rises: 0x6 with bits
// = 3 goes out as 1, 1, 0. bits must be 1 to 32 because bits - 1 is a shift count.
void E1000NvmEe::_shiftOut(uint32_t value, uint32_t bits, bool spi) {
  uint32_t eecd = E1000Chip::read(kEecd);
  eecd = spi ? eecd | kEecdDataOut : eecd & ~kEecdDataOut;
  for (uint32_t mask = 1u << (bits - 1); mask != 0; mask >>= 1) {
    eecd = (value & mask) != 0 ? eecd | kEecdDataIn : eecd & ~kEecdDataIn;
    write(kEecd, eecd);
    flush();
    _e1000BusyWait(delay);
    _raiseClock(&eecd);
    _lowerClock(&eecd);
  }
  eecd &= ~(kEecdClock | kEecdDataIn);
  write(kEecd, eecd);
}

uint16_t E1000NvmEe::_shiftIn(uint32_t bits) {
  uint32_t eecd = E1000Chip::read(kEecd) & ~(kEecdDataIn | kEecdDataOut);
  uint16_t data = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    _raiseClock(&eecd);
    eecd = E1000Chip::read(kEecd) & ~kEecdDataIn;
    data = uint16_t(data << 1 | ((eecd & kEecdDataOut) != 0 ? 1 : 0));
    _lowerClock(&eecd);
  }
  return data;
}

// SPI select is active low, so setting kEecdSelect deselects the chip, the opposite of Microwire.
void E1000NvmSpi::standby() {
  uint32_t eecd = (E1000Chip::read(kEecd) & ~kEecdClock) | kEecdSelect;
  write(kEecd, eecd);
  flush();
  _e1000BusyWait(kClockMicroseconds);
}

// Raises select to end the running command, then lowers it again, which leaves the chip selected
// and ready for the next opcode.
void E1000NvmSpi::_deselect() {
  uint32_t eecd = E1000Chip::read(kEecd) | kEecdSelect;
  write(kEecd, eecd);
  flush();
  _e1000BusyWait(delay);
  write(kEecd, eecd & ~kEecdSelect);
  flush();
  _e1000BusyWait(delay);
}

bool E1000NvmSpi::read(uint32_t first, uint32_t count, uint16_t* values) {
  if (!_inRange(first, count)) return false;
  if (!mac->acquireNvm()) return false;
  write(kEecd, E1000Chip::read(kEecd) & ~(kEecdClock | kEecdSelect));
  _e1000BusyWait(1);
  for (int32_t i = 0; i < kSpiBusyPolls; ++i) {
    _shiftOut(kSpiReadStatus, opcodeBits, true);
    if ((_shiftIn(8) & kSpiBusy) == 0) {
      _deselect();
      // Word 130 is byte address 260 (0x104). Only 0x04 fits in 8 address bits, and kSpiReadHigh
      // carries the missing 0x100.
      const uint32_t opcode = addressBits == 8 && first > kSpiHighAddressFirstWord ? kSpiReadHigh : kSpiRead;
      _shiftOut(opcode, opcodeBits, true);
      _shiftOut(2 * first, addressBits, true);
      for (uint32_t w = 0; w < count; ++w) {
        const uint16_t word = _shiftIn(16);
        // The lower byte arrives first and lands on top: bytes 0x34, 0x12 shift in as 0x3412 and
        // are stored as 0x1234.
        values[w] = uint16_t(word >> 8 | word << 8);
      }
      mac->releaseNvm();
      return true;
    }
    _e1000BusyWait(kSpiBusyMicroseconds);
    _deselect();
  }
  mac->releaseNvm();
  return false;
}

void E1000NvmMicroWire::standby() {
  uint32_t eecd = E1000Chip::read(kEecd) & ~(kEecdSelect | kEecdDataIn);
  write(kEecd, eecd);
  write(kEecd, eecd | kEecdClock);
  flush();
  _e1000BusyWait(kClockMicroseconds);
  write(kEecd, eecd & ~(kEecdClock | kEecdSelect | kEecdDataIn));
  flush();
  _e1000BusyWait(kClockMicroseconds);
}

bool E1000NvmMicroWire::read(uint32_t first, uint32_t count, uint16_t* values) {
  if (!_inRange(first, count)) return false;
  if (!mac->acquireNvm()) return false;
  uint32_t eecd = E1000Chip::read(kEecd) & ~(kEecdClock | kEecdDataIn);
  write(kEecd, eecd);
  write(kEecd, eecd | kEecdSelect);
  for (uint32_t w = 0; w < count; ++w) {
    _shiftOut(kMicroWireRead, opcodeBits, false);
    _shiftOut(first + w, addressBits, false);
    values[w] = _shiftIn(16);
    // End the command: a select cycle around one clock pulse.
    const uint32_t v = E1000Chip::read(kEecd);
    write(kEecd, v & ~(kEecdClock | kEecdSelect));
    flush();
    _e1000BusyWait(delay);
    write(kEecd, (v & ~(kEecdClock | kEecdSelect)) | kEecdClock);
    flush();
    _e1000BusyWait(kClockMicroseconds);
    write(kEecd, v | kEecdClock | kEecdSelect);
    flush();
    _e1000BusyWait(delay);
    write(kEecd, (v & ~(kEecdClock | kEecdSelect)) | kEecdSelect);
    flush();
    _e1000BusyWait(kClockMicroseconds);
  }
  mac->releaseNvm();
  return true;
}

// ---- EEPROM read register -----------------------------------------------------------------

bool E1000NvmFlashHw::read(uint32_t first, uint32_t count, uint16_t* values) {
  if (!_inRange(first, count)) return false;
  // The controller does the serial transfer itself, so no pins are driven and the NVM is not
  // acquired. Each word may take about half a second (100000 polls of 5 microseconds) before the
  // whole read fails.
  for (uint32_t w = 0; w < count; ++w) {
    write(kEerd, (first + w) << kEerdAddressShift | kEerdStart);
    bool done = false;
    for (int32_t i = 0; i < kEerdPolls && !done; ++i) {
      done = (E1000Chip::read(kEerd) & kEerdDone) != 0;
      if (!done) _e1000BusyWait(kEerdPollMicroseconds);
    }
    if (!done) return false;
    values[w] = uint16_t(E1000Chip::read(kEerd) >> kEerdDataShift);
  }
  return true;
}

// ---- chipset SPI flash -------------------------------------------------------------------

E1000NvmFlashSw::E1000NvmFlashSw(HwAccess* regs, E1000MacBase* mac, HwAccess* flash)
    : E1000NvmBase(regs, mac, uint16_t(kFlashWords)), flashRegs(flash) {
  if (mac->type < E1000MacBase::kPchSpt) {
    const uint32_t r = flash != nullptr ? flash->read32(kFlashRegion) : 0;
    // The register holds the first and last 4 KB sector. Sectors 1 and 2 give flashBase 0x1000 and
    // 8192 bytes; dividing by 4 halves that into two banks and turns bytes into words, so bankSize
    // is 2048.
    flashBase = (r & kFlashRegionMask) << kFlashSectorShift;
    bankSize = ((((r >> 16) & kFlashRegionMask) - (r & kFlashRegionMask) + 1) << kFlashSectorShift) / 4;
  } else {
    flashRegs = regs;
    flashOffset = kSpiFlashRegsSpt;
    dwordAccess = true;
    bankSize = (((E1000Chip::read(kPhyCtrlIch) >> 1) & 0x1F) + 1) * 1024;
  }
}

// Clears old error bits, waits for a running cycle and clears done last. These status bits are
// cleared by writing 1. A done bit left over would make _cycleGo return before its own cycle has
// finished.
bool E1000NvmFlashSw::_cycleStart() {
  const uint16_t s = _read16(kFlashStatus);
  if ((s & kFlashDescriptorValid) == 0) return false;
  auto writeStatus = [this](uint16_t value) {
    if (dwordAccess) {
      // Status shares its dword with the control register, whose half is written back unchanged.
      _write32(kFlashStatus, (_read32(kFlashStatus) & 0xFFFF0000) | value);
    } else {
      _write16(kFlashStatus, value);
    }
  };
  writeStatus(uint16_t(s | kFlashErrorBits));
  if ((s & kFlashInProgress) != 0) {
    int32_t i = 0;
    for (; i < kFlashPolls && (_read16(kFlashStatus) & kFlashInProgress) != 0; ++i) _e1000BusyWait(1);
    if (i == kFlashPolls) return false;
  }
  writeStatus(uint16_t(_read16(kFlashStatus) | kFlashDone));
  return true;
}

bool E1000NvmFlashSw::_cycleGo() {
  if (dwordAccess) {
    _write32(kFlashStatus, _read32(kFlashStatus) | uint32_t(kFlashGo) << 16);
  } else {
    _write16(kFlashControl, uint16_t(_read16(kFlashControl) | kFlashGo));
  }
  uint16_t s = 0;
  int32_t i = 0;
  for (; i < kFlashPolls; ++i) {
    s = _read16(kFlashStatus);
    if ((s & kFlashDone) != 0) break;
    _e1000BusyWait(1);
  }
  if (i == kFlashPolls) return false;
  return (s & kFlashError) == 0;
}

bool E1000NvmFlashSw::_readFlash(uint32_t address, uint32_t size, uint16_t* value) {
  if (address > kFlashMaxAddress || size < 1 || size > 2) return false;
  for (int32_t attempt = 0; attempt < kFlashAttempts; ++attempt) {
    _e1000BusyWait(1);
    if (!_cycleStart()) return false;
    // The mask clears bits 1 and 2, the cycle type, where 0 means read, and bits 8 and 9, which
    // hold the byte count minus one: size 2 sets 0x100.
    _write16(kFlashControl, uint16_t((_read16(kFlashControl) & 0xFCF9) | (size - 1) << 8));
    _write32(kFlashAddress, address + flashBase);
    if (_cycleGo()) {
      const uint32_t data = _read32(kFlashData);
      *value = uint16_t(size == 1 ? data & 0xFF : data & 0xFFFF);
      return true;
    }
    // Neither done nor error: the controller will not answer a retry either.
    if ((_read16(kFlashStatus) & (kFlashDone | kFlashError)) == 0) return false;
  }
  return false;
}

bool E1000NvmFlashSw::_readDword(uint32_t word, uint32_t* value) {
  const uint32_t address = 2 * word;
  if (address > kFlashMaxDwordAddress) return false;
  for (int32_t attempt = 0; attempt < kFlashAttempts; ++attempt) {
    _e1000BusyWait(1);
    if (!_cycleStart()) return false;
    // The same control fields, 16 bits higher; 3 in the size field asks for 4 bytes. The zero
    // lower half clears no status bit.
    _write32(kFlashStatus, (_read32(kFlashStatus) & 0xFFF90000) | 0x03000000);
    _write32(kFlashAddress, address + flashBase);
    if (_cycleGo()) {
      *value = _read32(kFlashData);
      return true;
    }
    if ((_read16(kFlashStatus) & (kFlashDone | kFlashError)) == 0) return false;
  }
  return false;
}

// Finds the valid bank and leaves *bank untouched on failure. A bank is valid when the top two
// bits of its signature word are binary 10; bank 0 is tried first and wins if both qualify. kIch8
// and kIch9 ask EECD before the flash.
bool E1000NvmFlashSw::_validBank(uint32_t* bank) {
  const int32_t type = mac->type;
  const uint32_t eecd = E1000Chip::read(kEecd);
  if ((type == E1000MacBase::kIch8 || type == E1000MacBase::kIch9) &&
      (eecd & kEecdBankValidMask) == kEecdBankValidMask) {
    *bank = (eecd & kEecdBankSelect) != 0 ? 1 : 0;
    return true;
  }
  if (dwordAccess) {
    uint32_t d = 0;
    if (_readDword(kBankSignatureWord, &d) && ((d >> 14) & 3) == 2) {
      *bank = 0;
      return true;
    }
    if (_readDword(bankSize + kBankSignatureWord, &d) && ((d >> 14) & 3) == 2) {
      *bank = 1;
      return true;
    }
    return false;
  }
  uint16_t b = 0;
  if (_readFlash(kBankSignatureByte, 1, &b) && ((b >> 6) & 3) == 2) {
    *bank = 0;
    return true;
  }
  // bankSize counts words and _readFlash takes bytes: with bankSize 2048 the signature of bank 1
  // is at 4096 + 39 = 4135.
  if (_readFlash(2 * bankSize + kBankSignatureByte, 1, &b) && ((b >> 6) & 3) == 2) {
    *bank = 1;
    return true;
  }
  return false;
}

bool E1000NvmFlashSw::read(uint32_t first, uint32_t count, uint16_t* values) {
  if (!_inRange(first, count)) return false;
  if (!mac->acquireNvm()) return false;
  uint32_t bank = 0;
  if (!_validBank(&bank)) {
    mac->releaseNvm();
    return false;
  }
  const uint32_t offset = bank == 1 ? bankSize : 0;
  bool ok = true;
  if (!dwordAccess) {
    for (uint32_t i = 0; i < count && ok; ++i) ok = _readFlash(2 * (first + i + offset), 2, &values[i]);
  } else {
    uint32_t i = 0;
    // Each dword supplies two words, the lower half first. If it fails, d is still 0 and both are
    // stored as 0.
    for (; i + 1 < count && ok; i += 2) {
      uint32_t d = 0;
      ok = _readDword(first + offset + i, &d);
      values[i] = uint16_t(d);
      values[i + 1] = uint16_t(d >> 16);
    }
    // An odd count leaves one word, fetched from the dword that starts at an even word: word 5 is
    // the upper half of the one at word 4.
    if (ok && i < count) {
      const uint32_t word = first + offset + i;
      uint32_t d = 0;
      ok = _readDword(word & ~1u, &d);
      values[i] = uint16_t((word & 1) != 0 ? d >> 16 : d);
    }
  }
  mac->releaseNvm();
  return ok;
}

}  // namespace QXC
