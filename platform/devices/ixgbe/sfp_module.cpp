/*
 * Builds the EEPROM images of several module kinds and plays the slave end of the two-wire bus
 * that reads them. Each host write is compared with the previous line levels: data moving while
 * the clock stays high is a start or stop, a rising clock samples a bit, and a falling clock
 * advances the state and changes the module's pull. Writes must therefore arrive in order, one
 * edge at a time.
 */
#include "devices/ixgbe/sfp_module.h"

namespace devices::ixgbe {

SfpImage sfpImage(SfpKind kind) {
  SfpImage m{};
  m[0] = 3;  // SFP/SFP+
  m[1] = 4;
  auto oui = [&m](uint8_t a, uint8_t b, uint8_t c) { m[37] = a, m[38] = b, m[39] = c; };
  switch (kind) {
    case SfpKind::kPassiveDac:
      m[8] = 0x04;
      oui(0x00, 0x40, 0x76);
      break;
    case SfpKind::kSr10g:
      m[3] = 0x10;
      oui(0x00, 0x1B, 0x21);
      break;
    case SfpKind::kMultiSpeedSr:
      m[3] = 0x10;
      m[6] = 0x01;
      oui(0x00, 0x1B, 0x21);
      break;
    case SfpKind::k1000BaseT:
      m[6] = 0x08;
      oui(0x00, 0x90, 0x65);
      break;
    case SfpKind::k1000BaseSx:
      m[6] = 0x01;
      oui(0x00, 0x17, 0x6A);
      break;
    case SfpKind::kActiveCable:
      m[8] = 0x08;
      m[60] = 0x04;
      oui(0x00, 0x90, 0x65);
      break;
    case SfpKind::kNotSfp:
      m[0] = 2;
      break;
  }
  return m;
}

void SfpModule::drive(bool clock, bool data) {
  if (!present_) return;
  // The line as both sides see it.
  const bool line = data && !pullsDataLow();
  // Both values use the present pull, so only the host's own change counts as an edge; with data
  // stuck low neither start nor stop is seen.
  const bool lineBefore = data_ && !pullsDataLow();
  if (clock_ && clock) {
    // A start is honoured in every state and leaves pointer_ alone, which lets the read after a
    // repeated start use the offset just written.
    if (lineBefore && !line) {  // start (also a repeated start)
      state_ = State::kAddress;
      bit_ = 0;
      shift_ = 0;
      pullData_ = false;
    } else if (!lineBefore && line && !pullData_) {  // stop
      state_ = State::kIdle;
      pullData_ = false;
    }
  } else if (!clock_ && clock) {
    onRise(line);
  } else if (clock_ && !clock) {
    onFall();
  }
  clock_ = clock;
  data_ = data;
}

void SfpModule::onRise(bool line) {
  switch (state_) {
    case State::kAddress:
    case State::kOffset:
      shift_ = uint8_t(shift_ << 1 | (line ? 1 : 0));
      ++bit_;
      break;
    case State::kHostAck:
      hostAcked_ = !line;
      break;
    default:
      break;
  }
}

void SfpModule::onFall() {
  switch (state_) {
    case State::kAddress:
      // The fall that ends the start condition arrives here with no bits counted.
      if (bit_ < 8) return;
      // Bit 0 is the direction, so 0xA0 and 0xA1 both match; 0xA2 goes idle without a pull, which
      // the host reads as not acknowledged.
      if ((shift_ & 0xFE) != 0xA0) {
        state_ = State::kIdle;
        return;
      }
      reading_ = (shift_ & 1) != 0;
      pullData_ = true;  // acknowledge
      state_ = State::kAckAddress;
      return;
    case State::kOffset:
      if (bit_ < 8) return;
      pointer_ = shift_;
      pullData_ = true;
      state_ = State::kAckOffset;
      return;
    case State::kAckAddress:
      if (reading_) {
        state_ = State::kSend;
        bit_ = 0;
        // The top bit must be on the line before the next rise: 0x03 pulls low at once, 0x80
        // releases.
        pullData_ = (image_[pointer_] & 0x80) == 0;
      } else {
        pullData_ = false;
        state_ = State::kOffset;
        bit_ = 0;
        shift_ = 0;
      }
      return;
    case State::kAckOffset:
      pullData_ = false;
      state_ = State::kIdle;  // waits for the repeated start
      return;
    case State::kSend:
      if (++bit_ < 8) {
        pullData_ = ((image_[pointer_] >> (7 - bit_)) & 1) == 0;
      } else {
        pullData_ = false;
        ++bytesRead_;
        state_ = State::kHostAck;
      }
      return;
    case State::kHostAck:
      // The offset advances even after a not-acknowledge, and wraps from 255 to 0.
      pointer_ = uint8_t(pointer_ + 1);
      if (hostAcked_) {
        state_ = State::kSend;
        bit_ = 0;
        pullData_ = (image_[pointer_] & 0x80) == 0;
      } else {
        state_ = State::kIdle;
      }
      return;
    case State::kIdle:
      return;
  }
}

}  // namespace devices::ixgbe
