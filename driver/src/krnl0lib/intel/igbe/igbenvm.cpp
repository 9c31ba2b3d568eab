/*
 * Reads 16-bit words from the adapter's non-volatile memory in three ways: through the EERD
 * register, by scanning the records of the integrated memory, and by clocking an SPI EEPROM by
 * hand through EECD. The reads share one contract: _rangeValid comes first, and false means
 * failure, with the output possibly filled in part. The SPI read holds the NVM through the MAC for
 * the whole exchange, polls the chip until it is idle, then sends opcode and address and clocks
 * the data in. Its bit helpers start from the present EECD value, so the request bit survives
 * their writes.
 */
#include "krnl0lib/intel/igbe/igbenvm.h"

#include "hw/clocks.h"
#include "krnl0lib/intel/igbe/igbemac.h"
#include "krnl0lib/intel/igbe/igberegs.h"

namespace QXC {

using namespace igbe;

namespace {
constexpr uint32_t kSpiReadStatus = 5, kSpiRead = 3, kSpiAddressBit8 = 8, kSpiBusy = 1;
constexpr int kSpiStatusTries = 5000;
// With 5 microseconds per look this allows about half a second for one word.
constexpr int kEerdLooks = 100000;
constexpr uint32_t kINvmDwords = 64;
constexpr uint32_t kINvmEnd = 0, kINvmWordAutoload = 1, kINvmCsrAutoload = 2, kINvmRsaKey = 4;
}  // namespace

// ---- EERD flash ----------------------------------------------------------------------

bool IgbeNvmFlashHw::read(uint32_t offset, uint32_t count, uint16_t* words) {
  if (!_rangeValid(offset, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // The word address starts at bit 2, so word 3 is written as 0xC plus the start bit. Starting a
    // read and fetching its result must stay paired, as the register holds one result at a time.
    wr(registers, EERD, (offset + i) << 2 | EERD_START);
    int looks = 0;
    uint32_t v;
    while (((v = rd(registers, EERD)) & EERD_DONE) == 0) {
      if (++looks >= kEerdLooks) return false;
      _delay(5 * kMicrosecond);
    }
    words[i] = uint16_t(v >> 16);
  }
  return true;
}

// ---- integrated NVM ------------------------------------------------------------------

bool IgbeNvmINvm::read(uint32_t offset, uint32_t count, uint16_t* words) {
  if (!_rangeValid(offset, count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // The address field in a record has 7 bits, so a wanted word above 127 matches nothing and the
    // read fails.
    const uint32_t wanted = (offset + i) & 0xFF;
    bool found = false;
    // The scan starts from the first dword again for each word, and the first matching record
    // wins.
    for (uint32_t j = 0; j < kINvmDwords && !found; ++j) {
      const uint32_t dword = rd(registers, INVM_DATA + 4 * j);
      const uint32_t type = dword & 7;
      if (type == kINvmEnd) return false;
      if (type == kINvmWordAutoload && ((dword >> 9) & 0x7F) == wanted) {
        words[i] = uint16_t(dword >> 16);
        found = true;
      } else if (type == kINvmCsrAutoload) {
        // Skips the payload, which could otherwise be taken for records. The loop adds one more:
        // from dword 5 a CSR record leads on to 7, and an RSA key record to 14.
        j += 1;
      } else if (type == kINvmRsaKey) {
        j += 8;
      }
    }
    if (!found) return false;
  }
  return true;
}

// ---- SPI EEPROM ----------------------------------------------------------------------

void IgbeNvmSpi::standby() {
  wr(registers, EECD, (rd(registers, EECD) & ~EECD_SK) | EECD_CS);
  flush(registers);
  _delay(50 * kMicrosecond);
}

// Asks for the EEPROM and waits up to 1000 times 5 microseconds, about 5 ms, for the grant. On
// timeout the request is withdrawn, so release must not follow a false result.
bool IgbeNvmSpi::acquire() {
  wr(registers, EECD, rd(registers, EECD) | EECD_REQ);
  for (int i = 0; i < 1000; ++i) {
    if (rd(registers, EECD) & EECD_GNT) return true;
    _delay(5 * kMicrosecond);
  }
  wr(registers, EECD, rd(registers, EECD) & ~EECD_REQ);
  return false;
}

void IgbeNvmSpi::release() {
  // The chip is deselected and the clock lowered before the request is dropped.
  standby();
  wr(registers, EECD, rd(registers, EECD) & ~EECD_REQ);
}

// Sends the lowest bits of value, highest bit first: 5 over 8 bits goes out as 00000101. Data
// changes while the clock is low and settles for clockDelay microseconds before the clock rises.
void IgbeNvmSpi::_shiftOut(uint32_t value, int bits) {
  uint32_t eecd = rd(registers, EECD) | EECD_DO;
  for (int bit = bits - 1; bit >= 0; --bit) {
    eecd = (value >> bit) & 1 ? eecd | EECD_DI : eecd & ~EECD_DI;
    wr(registers, EECD, eecd);
    flush(registers);
    _delay(int64_t(clockDelay) * kMicrosecond);
    wr(registers, EECD, eecd | EECD_SK);
    flush(registers);
    _delay(50 * kMicrosecond);
    wr(registers, EECD, eecd);
    flush(registers);
    _delay(50 * kMicrosecond);
  }
  wr(registers, EECD, eecd & ~(EECD_SK | EECD_DI));
}

uint16_t IgbeNvmSpi::_shiftIn(int bits) {
  uint32_t eecd = rd(registers, EECD) & ~(EECD_DI | EECD_DO);
  uint16_t value = 0;
  for (int i = 0; i < bits; ++i) {
    wr(registers, EECD, eecd | EECD_SK);
    flush(registers);
    _delay(50 * kMicrosecond);
    // The data bit is sampled while the clock is still high, and shifted in highest bit first.
    eecd = rd(registers, EECD);
    value = uint16_t(value << 1 | ((eecd & EECD_DO) ? 1 : 0));
    eecd &= ~(EECD_SK | EECD_DI);
    wr(registers, EECD, eecd);
    flush(registers);
    _delay(50 * kMicrosecond);
  }
  return value;
}

// Chip select is low during a command, so raising it ends the command in progress and lowering it
// lets the next one start.
void IgbeNvmSpi::_pulseChipSelect() {
  wr(registers, EECD, rd(registers, EECD) | EECD_CS);
  flush(registers);
  _delay(int64_t(clockDelay) * kMicrosecond);
  wr(registers, EECD, rd(registers, EECD) & ~EECD_CS);
  flush(registers);
  _delay(int64_t(clockDelay) * kMicrosecond);
}

bool IgbeNvmSpi::read(uint32_t offset, uint32_t count, uint16_t* words) {
  if (!_rangeValid(offset, count)) return false;
  // From here on both ways out must call releaseNvm.
  if (!mac->acquireNvm()) return false;
  wr(registers, EECD, rd(registers, EECD) & ~(EECD_SK | EECD_CS));
  _delay(kMicrosecond);
  for (int attempt = 0; attempt < kSpiStatusTries; ++attempt) {
    _shiftOut(kSpiReadStatus, opcodeBits);
    const uint16_t status = _shiftIn(8);
    if ((status & kSpiBusy) == 0) {
      _pulseChipSelect();
      uint32_t opcode = kSpiRead;
      // With 8 address bits the ninth bit travels in the opcode. Word 128 is byte 256, or 0x100:
      // the opcode becomes 0xB and the address byte sent is 0.
      if (addressBits == 8 && offset > 127) opcode |= kSpiAddressBit8;
      _shiftOut(opcode, opcodeBits);
      _shiftOut(offset * 2, addressBits);
      // The address is sent once; the chip moves on by itself while it is clocked.
      for (uint32_t i = 0; i < count; ++i) {
        const uint16_t w = _shiftIn(16);
        // The low byte arrives first: a word shifted in as 0x3412 is stored as 0x1234.
        words[i] = uint16_t(w >> 8 | w << 8);
      }
      mac->releaseNvm();
      return true;
    }
    _delay(5 * kMicrosecond);
    _pulseChipSelect();
  }
  mac->releaseNvm();
  return false;
}

}  // namespace QXC
