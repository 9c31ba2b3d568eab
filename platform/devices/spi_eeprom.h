// A serial EEPROM on the SPI bus of an Ethernet controller's EECD pins, as
// the Intel gigabit controllers bit-bang it: SK (bit 0) clocks, CS (bit 1)
// high deselects, DI (bit 2) carries the host's bits in on SK rising, DO
// (bit 3) carries the part's bits out, changing on SK falling. It answers
// read status (0x05, never busy) and read (0x03; with 8 address bits 0x0B
// reaches the upper 256 bytes), most significant bit first, the address
// counting up in bytes; words are stored low byte first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devices {

class SpiEeprom {
 public:
  static constexpr uint32_t kClock = 1u << 0, kSelect = 1u << 1, kDataIn = 1u << 2, kDataOut = 1u << 3;

  SpiEeprom() = default;
  SpiEeprom(std::vector<uint16_t> words, unsigned addressBits) : words_(std::move(words)), addressBits_(addressBits) {}

  // The pins the host drives, at each write of EECD.
  void drive(uint32_t eecd);
  // The DO pin as the host reads it.
  bool dataOut() const { return out_; }

  bool present() const { return !words_.empty(); }
  size_t wordCount() const { return words_.size(); }

 private:
  enum class Phase { kIdle, kOpcode, kAddress, kStatus, kData, kIgnore };
  uint8_t byteAt(uint32_t address) const;
  void nextOutputBit();

  std::vector<uint16_t> words_;
  unsigned addressBits_ = 16;
  Phase phase_ = Phase::kIdle;
  bool selected_ = false, clock_ = false, out_ = false;
  uint32_t shift_ = 0;
  unsigned bits_ = 0;
  uint8_t opcode_ = 0;
  uint32_t address_ = 0;  // byte address of the next output byte
  uint8_t outByte_ = 0;
  int outBit_ = -1;       // the bit of outByte_ on DO; -1 before the first
};

}  // namespace devices
