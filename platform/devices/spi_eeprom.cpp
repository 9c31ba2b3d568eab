/*
 * Steps a small state machine on every write of the pins. drive() compares the clock with its last
 * level, shifts the opcode and address in on rising edges and calls nextOutputBit() on falling
 * ones; deselecting drops it back to idle, so every command starts from a fresh opcode.
 */
#include "devices/spi_eeprom.h"

namespace devices {

namespace {
constexpr uint8_t kReadStatus = 0x05, kRead = 0x03, kReadUpper = 0x0B;
}  // namespace

uint8_t SpiEeprom::byteAt(uint32_t address) const {
  // The modulo wraps reads past the end: with 256 words, byte 0x200 is word 0 again. It needs a
  // non-empty part, which drive() ensures by returning early.
  const uint32_t word = (address >> 1) % uint32_t(words_.size());
  return uint8_t((address & 1) != 0 ? words_[word] >> 8 : words_[word]);
}

void SpiEeprom::nextOutputBit() {
  if (outBit_ <= 0) {
    // Status repeats; data counts up through the part.
    outByte_ = phase_ == Phase::kStatus ? 0 : byteAt(address_++);
    outBit_ = 8;
  }
  --outBit_;
  out_ = ((outByte_ >> outBit_) & 1) != 0;
}

void SpiEeprom::drive(uint32_t eecd) {
  const bool select = (eecd & kSelect) == 0;  // chip select is active low
  const bool clock = (eecd & kClock) != 0;
  if (!present()) return;
  if (!select) {
    selected_ = false;
    phase_ = Phase::kIdle;
    clock_ = clock;
    out_ = false;
    return;
  }
  // The selecting write only records the clock level, so it cannot count as an edge.
  if (!selected_) {
    selected_ = true;
    phase_ = Phase::kOpcode;
    shift_ = 0;
    bits_ = 0;
    outBit_ = -1;
    clock_ = clock;
    return;
  }
  const bool rising = clock && !clock_, falling = !clock && clock_;
  clock_ = clock;
  if (rising && (phase_ == Phase::kOpcode || phase_ == Phase::kAddress)) {
    shift_ = shift_ << 1 | ((eecd & kDataIn) != 0 ? 1 : 0);
    ++bits_;
    if (phase_ == Phase::kOpcode && bits_ == 8) {
      opcode_ = uint8_t(shift_);
      shift_ = 0;
      bits_ = 0;
      if (opcode_ == kReadStatus) {
        phase_ = Phase::kStatus;
      } else if (opcode_ == kRead || (opcode_ == kReadUpper && addressBits_ == 8)) {
        phase_ = Phase::kAddress;
      } else {
        phase_ = Phase::kIgnore;
      }
    } else if (phase_ == Phase::kAddress && bits_ == addressBits_) {
      address_ = shift_ | (opcode_ == kReadUpper ? 0x100u : 0u);
      phase_ = Phase::kData;
    }
    return;
  }
  if (falling && (phase_ == Phase::kStatus || phase_ == Phase::kData)) nextOutputBit();
}

}  // namespace devices
