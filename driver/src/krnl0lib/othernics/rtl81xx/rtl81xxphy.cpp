/*
 * Carries PHY register accesses to the chip, runs patch programs, sets the PHY up for each chip
 * version and switches its power. Configuration, patch programs and power control go through
 * writePhy and readPhy, which choose one of several access paths from macOcpMode and chipVersion.
 * On the OCP paths the selected page lives in phyPageBase instead of the PHY, so a page must be
 * selected before other registers are used. Sequences therefore depend on their order, and the
 * set-up steps here that change the page go back to page 0 at their end.
 */
#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "hw/debuglog.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxcard.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxchips.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxfirmware.h"
#include "krnl0lib/othernics/rtl81xx/rtl81xxregs.h"

#include <cstring>

namespace QXC {

using namespace rtl81xx;

namespace {
constexpr const char* kSource = "rtl81xx";

// Built byte by byte, so the image needs no alignment and the host's byte order does not matter.
uint32_t _le32(const uint8_t* at) { return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }

// The firmware-free tables whose rows are known here.
const Rtl81xxCard::PhyRow k8105eTable[] = {{0x1F, 0x0005}, {0x1A, 0x0000}, {0x1F, 0x0000},
                                           {0x1F, 0x0004}, {0x1C, 0x0000}, {0x1F, 0x0000},
                                           {0x1F, 0x0001}, {0x15, 0x7701}, {0x1F, 0x0000}};

// The program layout of a patch image.
constexpr uint32_t kHeadedProgramOffset = 36, kHeadedWordCount = 40, kHeadedMinimum = 44;
// The top four bits of a program word. 0x5, 0x6 and 0xF have no entry and end the program as an
// error.
enum Opcode : uint32_t {
  kRead = 0x0, kOr = 0x1, kAnd = 0x2, kJumpBack = 0x3, kSelectPath = 0x4, kClearReads = 0x7, kWrite = 0x8,
  kSkipOnReads = 0x9, kSkipIfEqual = 0xA, kSkipIfDifferent = 0xB, kWriteData = 0xC, kSkip = 0xD, kWait = 0xE,
};
}  // namespace

// ---- access paths ----------------------------------------------------------------------

int32_t Rtl81xxCard::writeMdio(uint32_t reg, uint16_t value) {
  // kBusy marks a write; the flag drops when the controller has finished. Register 0x1F with value
  // 2 goes out as 0x801F0002.
  _w32(kPhyAccess, kBusy | (reg & 0x1F) << 16 | value);
  for (int32_t i = 0; i < 20; ++i) {
    if ((_r32(kPhyAccess) & kBusy) == 0) {
      // Keeps a gap after completion before the next command can start.
      _delay(20 * kUs);
      return 0;
    }
    _delay(25 * kUs);
  }
  // Reached after 20 tests, about 500 us. writePhy drops this result, so a failed write shows only
  // in the error report.
  return _reportError(kPhyAccessFailed, "Failed to write MDIO", kSource, __LINE__);
}

// The flag works the other way round from writeMdio: it is written as 0 and turns to 1 when the
// data is in the low 16 bits.
uint16_t Rtl81xxCard::readMdio(uint32_t reg) {
  _w32(kPhyAccess, (reg & 0x1F) << 16);
  for (int32_t i = 0; i < 20; ++i) {
    const uint32_t v = _r32(kPhyAccess);
    if ((v & kBusy) != 0) {
      _delay(20 * kUs);
      return uint16_t(v);
    }
    _delay(25 * kUs);
  }
  _reportError(kPhyAccessFailed, "Failed to read MDIO", kSource, __LINE__);
  // A caller cannot tell this from a register that really holds all ones. The reset wait in
  // powerDownPhy sees it as reset still running.
  return 0xFFFF;
}

// Used for both directions on chip version 27. writePhy puts kBusy into data for a write, while
// readPhy passes 0 to name the register it will fetch. The data word must be in place before the
// address register starts the transfer.
void Rtl81xxCard::writeGphyOcp(uint32_t reg, uint32_t data) {
  _w32(kOcpData, data | (reg & 0x7F) << 16);
  _w32(kOcpAddress, 0x8000F060);
  _w32(kGphyOcpControl, 0);
  for (int32_t i = 0; i < 100; ++i) {
    _delay(1 * kMs);
    if ((_r32(kOcpAddress) & kBusy) == 0) break;
  }
}

void Rtl81xxCard::phyOcpWrite(uint32_t address, uint16_t value) {
  // The address must be even and at most 0xFFFE, which callers check with _phyAddressValid. An odd
  // one would spill into bit 15 of the value. With an even one, address << 15 puts half the
  // address into bits 16 to 30: 0xA400 becomes 0x52000000.
  _w32(kPhyOcp, kBusy | address << 15 | value);
  _pollClear(kPhyOcp, kBusy, 10, 25 * kUs);
}

uint16_t Rtl81xxCard::phyOcpRead(uint32_t address) {
  _w32(kPhyOcp, address << 15);
  return _pollSet(kPhyOcp, kBusy, 10, 25 * kUs) ? uint16_t(_r32(kPhyOcp)) : 0xFFFF;
}

// Page 0 counts registers from 0, other pages from 16, two bytes apart. On page 0x0A43 the base is
// 0xA430, so register 0x13 is 0xA430 + 2 * 3 = 0xA436; on page 0, register 1 is 0xA402.
uint32_t Rtl81xxCard::_phyOcpAddress(uint32_t reg) const {
  return phyPageBase == kPhyOcpPage0 ? phyPageBase + 2 * reg : phyPageBase + 2 * (reg - 16);
}

void Rtl81xxCard::writePhy(uint32_t reg, uint16_t value) {
  // Tested before the chip version, because a patch program can switch any chip to this path with
  // kSelectPath. Here the register number is added to the base as it is, without doubling.
  if (macOcpMode != 0) {
    if (reg == kPhyPageSelect) {
      // Page 0 gives base 0 on this path, whereas the PHY OCP path below maps it to kPhyOcpPage0.
      phyPageBase = uint32_t(value) << 4;
      return;
    }
    const uint32_t address = phyPageBase + reg;
    if (_phyAddressValid(address)) _w32(kOcpData, kBusy | address << 15 | value);
    return;
  }
  if (chipVersion == 27) {
    writeGphyOcp(reg, value | kBusy);
  } else if (chipVersion == 28 || chipVersion == 31) {
    // Versions 28 and 31 need this bit low while MDIO is used. It is raised again after the
    // access, and readPhy does the same.
    _and32(kMiscD0, ~kMdioGate);
    writeMdio(reg, value);
    _or32(kMiscD0, kMdioGate);
  } else if (_hasPhyOcp()) {
    if (reg == kPhyPageSelect) {
      phyPageBase = value == 0 ? kPhyOcpPage0 : uint32_t(value) << 4;
      return;
    }
    const uint32_t address = _phyOcpAddress(reg);
    // An address that fails the check is dropped without a report; readPhy returns 0 for it.
    if (_phyAddressValid(address)) phyOcpWrite(address, value);
  } else {
    writeMdio(reg, value);
  }
}

uint16_t Rtl81xxCard::readPhy(uint32_t reg) {
  if (macOcpMode != 0) {
    const uint32_t address = phyPageBase + reg;
    if (!_phyAddressValid(address)) return 0;
    _w32(kOcpData, address << 15);
    return uint16_t(_r32(kOcpData));
  }
  if (chipVersion == 27) {
    // Reading takes two transfers: this one names the register, and the one to 0x0000F060 fetches
    // it. The second is done when kBusy becomes set, the opposite of the wait inside writeGphyOcp.
    writeGphyOcp(reg, 0);
    _delay(1 * kMs);
    _w32(kOcpAddress, 0x0000F060);
    _w32(kGphyOcpControl, 0);
    for (int32_t i = 0; i < 100; ++i) {
      _delay(1 * kMs);
      if ((_r32(kOcpAddress) & kBusy) != 0) break;
    }
    return uint16_t(_r32(kOcpData));
  }
  if (chipVersion == 28 || chipVersion == 31) {
    _and32(kMiscD0, ~kMdioGate);
    const uint16_t value = readMdio(reg);
    _or32(kMiscD0, kMdioGate);
    return value;
  }
  if (_hasPhyOcp()) {
    const uint32_t address = _phyOcpAddress(reg);
    return _phyAddressValid(address) ? phyOcpRead(address) : 0;
  }
  return readMdio(reg);
}

void Rtl81xxCard::writePhyTable(const PhyRow* rows, uint32_t count) {
  // Rows must stay in order, since a row for register 0x1F decides which page the rows after it
  // reach.
  for (uint32_t i = 0; i < count; ++i) writePhy(rows[i].reg, rows[i].value);
}

// ---- patch programs -------------------------------------------------------------------------

bool Rtl81xxCard::applyFirmware(const uint8_t* image, uint32_t bytes) {
  // Nothing to apply counts as success.
  if (image == nullptr || bytes < 4) return true;
  const uint8_t* program = image;
  // Trailing bytes that do not fill a word are ignored: 10 bytes give 2 words.
  uint32_t words = bytes / 4;
  // A leading zero can mark the headed layout because a plain program starting with a zero word
  // would end at once.
  if (_le32(image) == 0) {
    // The headed layout: the program's place and length are the image's
    // own, so they are checked against its size before any word is read.
    if (bytes < kHeadedMinimum) return true;
    const uint32_t offset = _le32(image + kHeadedProgramOffset);
    const uint32_t count = _le32(image + kHeadedWordCount);
    // offset counts bytes and count counts words. Testing offset first keeps the subtraction from
    // wrapping, and dividing avoids an overflow in 4 * count. With 100 bytes and offset 44, at
    // most 56 / 4 = 14 words are accepted.
    if (offset > bytes || count > (bytes - offset) / 4) {
      _reportError(kPhyAccessFailed, "Firmware error", kSource, __LINE__);
      return false;
    }
    program = image + offset;
    words = count;
  }
  uint16_t data = 0;
  uint32_t reads = 0;
  bool ok = true;
  // The bound is tested before each fetch, so a skip past the last word simply ends the program.
  for (uint32_t pc = 0; pc < words;) {
    const uint32_t word = _le32(program + 4 * pc);
    if (word == 0) break;
    // For word 0x801F0002 the opcode is 8 (kWrite), a is 0x01F and b is 0x0002, which selects PHY
    // page 2.
    const uint32_t opcode = word >> 28, a = (word >> 16) & 0xFFF;
    const uint16_t b = uint16_t(word);
    uint32_t next = pc + 1;
    switch (opcode) {
      case kRead: data = readPhy(a); ++reads; break;
      case kOr: data = uint16_t(data | b); break;
      case kAnd: data = uint16_t(data & b); break;
      // Counted from the jump itself: at word 10 with a = 4 it goes to word 6, while kSkip with a
      // = 4 goes to word 15.
      case kJumpBack:
        // A jump before the first word ends the program (it has no target).
        if (a > pc) next = words;
        else next = pc - a;
        break;
      // Both paths share phyPageBase and the switch leaves it alone, so the old base holds until
      // the program selects a page again. Values other than 0 and 1 change nothing.
      case kSelectPath:
        if (b == 0) macOcpMode = 0;
        else if (b == 1) macOcpMode = 1;
        break;
      case kClearReads: reads = 0; break;
      case kWrite: writePhy(a, b); break;
      // Skips one word once the number of kRead words run since kClearReads equals b, which lets a
      // program limit a loop built with kJumpBack.
      case kSkipOnReads: if (reads == b) next = pc + 2; break;
      case kSkipIfEqual: if (data == b) next = pc + a + 1; break;
      case kSkipIfDifferent: if (data != b) next = pc + a + 1; break;
      case kWriteData: writePhy(a, data); break;
      case kSkip: next = pc + a + 1; break;
      case kWait: _delay(int64_t(b) * kMs); break;
      default:
        _reportError(kPhyAccessFailed, "Firmware error", kSource, __LINE__);
        // Words already run stay in effect; only the rest of the program is given up.
        ok = false;
        next = words;
        break;
    }
    pc = next;
  }
  // Returns later accesses to the chip's own path even if the program stopped while the other one
  // was selected.
  macOcpMode = 0;
  return ok;
}

// ---- configuration by chip version --------------------------------------------------------

void Rtl81xxCard::configurePhy() {
  const uint32_t v = chipVersion;
  const Rtl81xxFirmware firmware = _rtl81xxFirmwareOf(v);
  // A missing image is only logged, so the steps after patch() in a case still run.
  auto patch = [&] {
    if (firmware.image != nullptr) applyFirmware(firmware.image, firmware.bytes);
    else _log("Could not apply firmware");
  };
  auto page0 = [&] { writePhy(kPhyPageSelect, 0); };
  auto orPhy = [&](uint32_t reg, uint16_t set) { _phyModify(reg, 0xFFFF, set); };
  switch (v) {
    case 4:
      writePhy(0x1F, 2);
      writePhy(1, 0x90D0);
      page0();
      break;
    case 7: case 8: case 9:
      page0();
      orPhy(0x11, 0x1000);
      orPhy(0x19, 0x2000);
      writePhy(0x1F, 3);
      writePhy(0x08, 0x441D);
      writePhy(0x01, 0x9100);
      page0();
      break;
    case 11:
      writePhy(0x1F, 1);
      orPhy(0x16, 1);
      writePhy(0x10, 0xF41B);
      page0();
      break;
    case 12: case 17:
      writePhy(0x1F, 1);
      writePhy(0x10, 0xF41B);
      page0();
      break;
    case 18:
      page0();
      writePhy(0x1D, 0x0F00);
      writePhy(0x1F, 2);
      writePhy(0x0C, 0x1EC8);
      page0();
      break;
    case 19:
      writePhy(0x1F, 1); writePhy(0x12, 0x2300);
      writePhy(0x1F, 2); writePhy(0x00, 0x88D4); writePhy(0x01, 0x82B1); writePhy(0x03, 0x7002);
      writePhy(0x08, 0x9E30); writePhy(0x09, 0x01F0); writePhy(0x0A, 0x5500); writePhy(0x0C, 0x00C8);
      writePhy(0x1F, 3); writePhy(0x12, 0xC096); writePhy(0x16, 0x000A);
      page0(); page0();
      writePhy(0x09, 0x2000); writePhy(0x09, 0);
      orPhy(0x14, 0x20); orPhy(0x0D, 0x20);
      page0();
      break;
    case 20:
      // Register 4 gets 0x9800 and then 0x9000, which differ in bit 11 alone. Merging the two
      // writes would lose that change.
      writePhy(0x1F, 1); writePhy(0x12, 0x2300); writePhy(0x03, 0x802F); writePhy(0x02, 0x4F02);
      writePhy(0x01, 0x0409); writePhy(0x00, 0xF099); writePhy(0x04, 0x9800); writePhy(0x04, 0x9000);
      writePhy(0x1D, 0x3D98);
      writePhy(0x1F, 2); writePhy(0x0C, 0x7EB8); writePhy(0x06, 0x0761);
      writePhy(0x1F, 3); writePhy(0x16, 0x0F0A);
      page0();
      orPhy(0x16, 1); orPhy(0x14, 0x20); orPhy(0x0D, 0x20);
      page0();
      break;
    case 21: case 22:
      writePhy(0x1F, 1); writePhy(0x12, 0x2300); writePhy(0x1D, 0x3D98);
      writePhy(0x1F, 2); writePhy(0x0C, 0x7EB8); writePhy(0x06, 0x5461);
      writePhy(0x1F, 3); writePhy(0x16, 0x0F0A);
      page0();
      orPhy(0x16, 1); orPhy(0x14, 0x20); orPhy(0x0D, 0x20);
      page0();
      break;
    case 23: case 24:
      page0();
      orPhy(0x14, 0x20); orPhy(0x0D, 0x20);
      writePhy(0x1F, 1); writePhy(0x1D, 0x3D98);
      page0();
      break;
    case 29: case 30:
      page0();
      writePhy(0x18, 0x0310);
      _sleep(100 * kMs);
      _reportError(kPhyAccessFailed, "Firmware failure", kSource, __LINE__);
      writePhyTable(k8105eTable, sizeof(k8105eTable) / sizeof(k8105eTable[0]));
      break;
    case 36:
      patch();
      // Register 5 is given 0x8B80 before register 6 is changed, and 0x1E before 0x18 on page 7,
      // so each pair has to stay together and in order.
      writePhy(0x1F, 5); writePhy(0x05, 0x8B80); orPhy(0x06, 6);
      writePhy(0x1F, 7); writePhy(0x1E, 0x2D); orPhy(0x18, 0x10);
      page0();
      orPhy(0x14, 0x8000);
      break;
    case 42: case 43: case 44:
      patch();
      break;
    case 49:
      _configurePhy8168ep(false);
      break;
    case 50: case 51:
      _configurePhy8168ep(true);
      break;
    default:
      // Versions whose set-up is the vendor's PHY parameters: the patch
      // program when one is built in; the rest run with the PHY's defaults.
      if (firmware.image != nullptr) patch();
      break;
  }
}

// Version 49 passes false, 50 and 51 pass true. The steps outside the two conditions are common to
// all three.
void Rtl81xxCard::_configurePhy8168ep(bool later) {
  auto page = [&](uint16_t p) { writePhy(kPhyPageSelect, p); };
  auto modify = [&](uint32_t reg, uint16_t keep, uint16_t set) { _phyModify(reg, keep, set); };
  // Needs page 0x0A43 selected by the caller. Register 0x13 takes the index, then only the high
  // byte of register 0x14 is replaced: with high 0x8B, 0x1234 becomes 0x8B34.
  auto indexed = [&](uint16_t index, uint8_t high) {
    writePhy(0x13, index);
    modify(0x14, 0x00FF, uint16_t(high << 8));
  };
  if (!later) {
    page(0x0A44); modify(0x11, 0xFFFF, 0x000C);
    page(0);
  }
  page(0x0BCC); modify(0x14, 0xFEFF, 0);
  page(0x0A44); modify(0x11, 0xFFFF, 0x00C0);
  page(0x0A43); writePhy(0x13, 0x8084); modify(0x14, 0x9FFF, 0); modify(0x10, 0xFFFF, 0x1003);
  page(0);
  if (!later) {
    page(0x0A4B); modify(0x11, 0xFFFF, 0x0004);
    page(0);
  }
  page(0x0A43); writePhy(0x13, 0x8012); modify(0x14, 0xFFFF, 0x8000);
  page(0);
  page(0x0C42); modify(0x11, 0xDFFF, 0x4000);
  page(0);
  if (later) {
    page(0x0A43);
    const struct { uint16_t index; uint8_t high; } first[] = {
        {0x80F3, 0x8B}, {0x80F0, 0x3A}, {0x80EF, 0x05}, {0x80F6, 0x6E},
        {0x80EC, 0x68}, {0x80ED, 0x7C}, {0x80F2, 0xF4}, {0x80F4, 0x85}};
    for (const auto& w : first) indexed(w.index, w.high);
    page(0x0A43);
    const struct { uint16_t index; uint8_t high; } second[] = {
        {0x8110, 0xA8}, {0x810F, 0x1D}, {0x8111, 0xF5}, {0x8113, 0x61},
        {0x8115, 0x92}, {0x810E, 0x04}, {0x810C, 0x7C}, {0x810B, 0x5A}};
    for (const auto& w : second) indexed(w.index, w.high);
    page(0x0A43); writePhy(0x13, 0x80D1); modify(0x14, 0xFFFF, 0xFF00);
    const struct { uint16_t index; uint8_t high; } third[] = {{0x80CD, 0x9E}, {0x80D3, 0x0E}, {0x80D5, 0xCA}, {0x80D7, 0x84}};
    for (const auto& w : third) indexed(w.index, w.high);
    // The repeated writes to register 0x14 differ in bit 15 (0x5065, then 0xD065), and the write
    // on page 0x0BC8 falls between two such groups. The sequence matters, not just the last value.
    page(0x0BCD); writePhy(0x14, 0x5065); writePhy(0x14, 0xD065);
    page(0x0BC8); writePhy(0x12, 0x00ED);
    page(0x0BCD); writePhy(0x14, 0x1065); writePhy(0x14, 0x9065); writePhy(0x14, 0x1065);
    page(0);
  }
  page(0x0A43);
  const uint16_t r10 = readPhy(0x10);
  // Bit 2 is cleared only if it was found set; otherwise the register is not written.
  if ((r10 & 0x0004) != 0) writePhy(0x10, uint16_t(r10 & ~0x0004));
  page(0);
}

// ---- power ---------------------------------------------------------------------------------------

void Rtl81xxCard::powerUpPhy() {
  const uint32_t v = chipVersion;
  // When bit 15 of this OCP word is set the PHY is left entirely alone. powerDownPhy makes the
  // same test, so the two must be changed together.
  if ((v == 27 || v == 28 || v == 31) && (readOcp(v == 31 ? 0xB8 : 0x10) & 0x8000) != 0) return;
  if (_rtlIn(v, 25, 28) || _rtlIn(v, 31, 33)) {
    _or8(kPllPower, 0x80);
  } else if (v == 40 || v == 41 || v == 49) {
    _or8(kPllPower, 0xC0);
    modifyEri(0x1A8, 0xF, 0xFC000000, 0);
  } else if (_rtlIn(v, 44, 46) || v == 50 || v == 51) {
    _or8(kPllPower, 0xC0);
  }
  // Register 0 is on page 0. On the PHY OCP path this also replaces the initial phyPageBase of 0,
  // which is not the base of page 0.
  writePhy(kPhyPageSelect, 0);
  if (v == 11 || v == 12 || _rtlIn(v, 17, 28) || v == 31) writePhy(0x0E, 0);
  if (tbiMode != 0) {
    _or32(kTbiControl, kTbiReset);
  } else {
    // Leaves power-down and starts a reset in one write, without waiting for its end: 0x1940
    // becomes 0x9140.
    writePhy(0, uint16_t((readPhy(0) & ~kBmcrPowerDown) | kBmcrReset));
  }
}

void Rtl81xxCard::powerDownPhy() {
  const uint32_t v = chipVersion;
  if ((v == 27 || v == 28 || v == 31) && (readOcp(v == 31 ? 0xB8 : 0x10) & 0x8000) != 0) return;
  if (v == 32 || v == 33) writeEphy(0x19, 0xFF64);
  writePhy(kPhyPageSelect, 0);
  if (v == 11 || v == 12 || _rtlIn(v, 17, 28) || v == 31) writePhy(0x0E, 0x0200);
  if (tbiMode != 0) {
    _or32(kTbiControl, kTbiReset);
    // With TBI the PHY's register 0 and the PLL power bit stay untouched.
    return;
  }
  // Versions 32 and 33 get power-down without the reset bit; the others keep their bits and gain
  // both reset and power-down (0x8800).
  writePhy(0, (v == 32 || v == 33) ? uint16_t(0x1800) : uint16_t(readPhy(0) | 0x8800));
  // Gives a reset up to about one second to end before the PLL power bit is cleared below. A
  // timeout is not reported and the power-down goes on.
  for (int32_t i = 0; i < 1000 && (readPhy(0) & kBmcrReset) != 0; ++i) _delay(1 * kMs);
  if (v == 40 || v == 41 || v == 49) modifyEri(0x1A8, 0xF, 0, 0xFC000000);
  // Names the same versions as the PLL branches of powerUpPhy. Only bit 7 is cleared, so where
  // powerUpPhy set 0xC0, bit 6 stays set.
  if (_rtlIn(v, 25, 28) || _rtlIn(v, 31, 33) || v == 40 || v == 41 || _rtlIn(v, 44, 46) || _rtlIn(v, 49, 51)) {
    _and8(kPllPower, 0x7F);
  }
}

}  // namespace QXC
