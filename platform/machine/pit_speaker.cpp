/*
 * Answers port accesses from a small register state and keeps a log of what was written. The
 * constructor claims two port ranges, and both lead into the same read() and write(), which tell
 * the registers apart by port number. One lock covers the channels, the speaker byte and the log.
 * A channel needs its control word first: until one has set the access mode, data bytes are logged
 * but leave the reload value alone.
 */
#include "machine/pit_speaker.h"

namespace machine {

namespace {

// Control word fields.
constexpr uint8_t kSelectShift = 6;
constexpr uint8_t kAccessShift = 4;
constexpr uint8_t kAccessMask = 0x3;
enum : uint8_t { kAccessLatch = 0, kAccessLow = 1, kAccessHigh = 2, kAccessLowHigh = 3 };
constexpr uint8_t kReadBack = 3;

// Port 0x61.
constexpr uint8_t kGate2 = 0x01;
constexpr uint8_t kSpeakerData = 0x02;
constexpr uint8_t kSpeakerWritable = 0x0F;

}  // namespace

PitSpeakerModel::PitSpeakerModel(Clock& clock, PortBus& ports) : clock_(clock), ports_(ports) {
  timerToken_ = ports_.claim(
      kChannel0, 4, [this](uint16_t port, unsigned) { return read(port); },
      [this](uint16_t port, unsigned, uint32_t value) { write(port, uint8_t(value)); });
  speakerToken_ = ports_.claim(
      kSpeaker, 1, [this](uint16_t port, unsigned) { return read(port); },
      [this](uint16_t port, unsigned, uint32_t value) { write(port, uint8_t(value)); });
}

PitSpeakerModel::~PitSpeakerModel() {
  // claim() answers 0 when it fails, so 0 means there is nothing to give back.
  if (timerToken_ != 0) ports_.release(timerToken_);
  if (speakerToken_ != 0) ports_.release(speakerToken_);
}

std::vector<PitSpeakerModel::PortWrite> PitSpeakerModel::writes() const {
  std::lock_guard guard(lock_);
  return writes_;
}

void PitSpeakerModel::clearWrites() {
  std::lock_guard guard(lock_);
  writes_.clear();
}

uint16_t PitSpeakerModel::reload(int channel) const {
  std::lock_guard guard(lock_);
  return channels_[channel].reload;
}

uint8_t PitSpeakerModel::controlWord(int channel) const {
  std::lock_guard guard(lock_);
  return channels_[channel].control;
}

bool PitSpeakerModel::sounding() const {
  std::lock_guard guard(lock_);
  return (speaker_ & (kGate2 | kSpeakerData)) == (kGate2 | kSpeakerData);
}

// Calls the locking accessors and so must not hold lock_ itself, as the mutex is not recursive. A
// reload of 1193 gives 1000 Hz; 0 counts as 65536 and gives 18 Hz.
uint32_t PitSpeakerModel::toneHz() const {
  if (!sounding()) return 0;
  uint32_t divisor = reload(2);
  return kInputHz / (divisor == 0 ? 65536u : divisor);
}

uint32_t PitSpeakerModel::read(uint16_t port) {
  std::lock_guard guard(lock_);
  if (port == kSpeaker) return speaker_;
  if (port == kControl) return 0xFF;  // the control register cannot be read
  // Counting is not modelled: a read gives the reload value, low byte first.
  Channel& channel = channels_[port - kChannel0];
  uint8_t access = (channel.control >> kAccessShift) & kAccessMask;
  if (access == kAccessHigh) return channel.reload >> 8;
  if (access == kAccessLowHigh) {
    bool high = channel.highNext;
    channel.highNext = !high;
    return high ? channel.reload >> 8 : channel.reload & 0xFF;
  }
  return channel.reload & 0xFF;
}

void PitSpeakerModel::write(uint16_t port, uint8_t value) {
  std::lock_guard guard(lock_);
  // Logged before decoding, so that writes with no effect on the state, such as a latch command,
  // appear in the sequence too.
  writes_.push_back({port, value, clock_.now()});
  if (port == kSpeaker) {
    speaker_ = uint8_t((speaker_ & ~kSpeakerWritable) | (value & kSpeakerWritable));
    return;
  }
  if (port == kControl) {
    uint8_t select = value >> kSelectShift;
    if (select == kReadBack) return;
    Channel& channel = channels_[select];
    // A latch command carries no access mode; storing it would lose the mode set earlier and the
    // place in the byte pair.
    if (((value >> kAccessShift) & kAccessMask) == kAccessLatch) return;
    channel.control = value;
    // A new control word starts a fresh pair, so the next data byte is the low one.
    channel.highNext = false;
    return;
  }
  Channel& channel = channels_[port - kChannel0];
  switch ((channel.control >> kAccessShift) & kAccessMask) {
    case kAccessLow:
      channel.reload = value;
      break;
    case kAccessHigh:
      channel.reload = uint16_t(value << 8);
      break;
    case kAccessLowHigh:
      if (channel.highNext) {
        // The low byte waits in latch until now, so reload never shows half a pair: 0xA9 then 0x04
        // gives 0x04A9, which is 1193.
        channel.reload = uint16_t(channel.latch | (value << 8));
      } else {
        channel.latch = value;
      }
      channel.highNext = !channel.highNext;
      break;
    default:
      break;
  }
}

}  // namespace machine
