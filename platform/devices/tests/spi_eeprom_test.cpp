// The SPI EEPROM behind EECD, clocked the way the drivers clock it: the host
// sets DI, raises and lowers SK; the part's bit is on DO after each falling
// edge, most significant first.
#include "devices/spi_eeprom.h"

#include <gtest/gtest.h>

namespace devices {
namespace {

// Acts as the driver's side of the bus: it keeps the current pin levels and passes each change to
// the part. out() sets DI while the clock is low and then pulses it; in() samples DO while the
// clock is high, since the bit was put there by the preceding falling edge, the last one of out()
// for the first bit. Calls can therefore be chained, and one long read may be split into several.
struct Host {
  SpiEeprom& part;
  uint32_t pins = SpiEeprom::kSelect;  // deselected
  void set(uint32_t v) { part.drive(pins = v); }
  void select() { set(pins & ~(SpiEeprom::kSelect | SpiEeprom::kClock)); }
  void deselect() { set(pins | SpiEeprom::kSelect); }
  void out(uint32_t value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      set(((value >> b) & 1) ? pins | SpiEeprom::kDataIn : pins & ~SpiEeprom::kDataIn);
      set(pins | SpiEeprom::kClock);
      set(pins & ~SpiEeprom::kClock);
    }
  }
  uint32_t in(int bits) {
    uint32_t v = 0;
    for (int i = 0; i < bits; ++i) {
      set(pins | SpiEeprom::kClock);
      v = v << 1 | (part.dataOut() ? 1 : 0);
      set(pins & ~SpiEeprom::kClock);
    }
    return v;
  }
};

TEST(SpiEeprom, AnswersStatusAndReadsWordsLowByteFirstAcrossTheUpperHalf) {
  std::vector<uint16_t> words(256);
  // Word 0x02 is 0x2202: it arrives as 0x02 then 0x22, so raw is 0x0222 and the swap below
  // restores it.
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(0x1100 * (i & 0xF) + i);
  struct Case {
    const char* what;
    unsigned addressBits;
    uint32_t opcode;
    uint32_t word;
  };
  const Case cases[] = {
      {"16 address bits", 16, 0x03, 0x02},
      {"8 address bits, lower half", 8, 0x03, 0x10},
      {"8 address bits, upper half through opcode 0x0B", 8, 0x0B, 0x90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpiEeprom part(words, c.addressBits);
    Host host{part};
    host.select();
    host.out(0x05, 8);
    EXPECT_EQ(host.in(8), 0u) << "never busy";
    host.deselect();
    host.select();
    host.out(c.opcode, 8);
    // Masking drops the ninth bit: word 0x90 is byte 0x120, of which 0x20 is sent and opcode 0x0B
    // supplies the 0x100.
    host.out((2 * c.word) & ((1u << c.addressBits) - 1), int(c.addressBits));
    for (uint32_t w = c.word; w < c.word + 3; ++w) {
      const uint32_t raw = host.in(16);
      EXPECT_EQ(uint16_t(raw >> 8 | raw << 8), words[w]) << "word " << w;
    }
    host.deselect();
  }
}

TEST(SpiEeprom, UnknownOpcodesAndADeselectedPartDriveNothing) {
  // All-ones content makes a stray data bit visible against the expected zeros.
  SpiEeprom part(std::vector<uint16_t>(64, 0xFFFF), 8);
  Host host{part};
  host.select();
  host.out(0x06, 8);  // write enable: not answered
  EXPECT_EQ(host.in(16), 0u);
  host.deselect();
  EXPECT_EQ(host.in(8), 0u) << "DO stays low while deselected";
}

}  // namespace
}  // namespace devices
