/*
 * Plays the far end of a serial line on a machine::Clock. send() queues values, startNextLocked()
 * turns one into a frame and sets a timer for its length, and onSent() starts the next before
 * handing the finished frame to the connected endpoint; arriving frames are judged against the
 * peer's own format and kept in received_. One lock guards the state and is released before the
 * other end is called, so that end may call back into the peer.
 */
#include "devices/uart/serial_peer.h"

namespace uart {

namespace {
constexpr uint32_t kRateTolerancePercent = 3;
}  // namespace

SerialPeer::SerialPeer(machine::Clock& clock, Format format) : clock_(clock), format_(format) {}

SerialPeer::~SerialPeer() {
  std::lock_guard guard(lock_);
  // The timer's callback holds this, so a frame still on its way is cancelled.
  if (timer_ != 0) clock_.cancel(timer_);
}

void SerialPeer::connect(SerialEndpoint* uart) {
  std::lock_guard guard(lock_);
  uart_ = uart;
}

void SerialPeer::setFormat(Format format) {
  std::lock_guard guard(lock_);
  format_ = format;
}

uint64_t SerialPeer::frameTimeLocked() const {
  const uint64_t bits = frameBits(format_.dataBits, format_.parity != 'n', format_.stopBits);
  // Rounds up, so a fraction of a clock unit is not cut off; the rate must not be zero.
  return (bits * machine::Clock::kUnitsPerSecond + format_.baud - 1) / format_.baud;
}

void SerialPeer::send(const std::vector<uint16_t>& values) {
  std::lock_guard guard(lock_);
  for (uint16_t v : values) queue_.push_back(v);
  // While a frame is on the line, its timer picks up whatever was queued.
  if (!sending_) startNextLocked();
}

void SerialPeer::send(const uint8_t* bytes, size_t count) {
  std::vector<uint16_t> values(bytes, bytes + count);
  send(values);
}

void SerialPeer::startNextLocked() {
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  const uint16_t value = queue_.front();
  queue_.pop_front();
  SerialFrame frame;
  frame.baud = format_.baud;
  frame.dataBits = format_.dataBits;
  frame.stopBits = format_.stopBits;
  frame.data = uint8_t(value & ((1u << format_.dataBits) - 1));
  frame.hasParity = format_.parity != 'n';
  // The ninth bit travels in the parity position: with 8 data bits, 0x141 goes out as data 0x41
  // with the parity bit set.
  if (format_.nineBit) {
    frame.hasParity = true;
    frame.parityBit = (value & 0x100) != 0;
  } else if (frame.hasParity) {
    frame.parityBit = parityBitOf(format_.parity, frame.data, frame.dataBits);
  }
  sending_ = true;
  timer_ = clock_.addTimer(clock_.now() + frameTimeLocked(), [this, frame] { onSent(frame); });
}

void SerialPeer::onSent(SerialFrame frame) {
  SerialEndpoint* target;
  {
    std::lock_guard guard(lock_);
    timer_ = 0;
    target = uart_;
    startNextLocked();
  }
  if (target != nullptr) target->receiveFrame(frame);
}

// A break bypasses queue and clock and is handed over before this returns.
void SerialPeer::sendBreak() {
  SerialEndpoint* target;
  SerialFrame frame;
  {
    std::lock_guard guard(lock_);
    target = uart_;
    frame.baud = format_.baud;
    frame.breakCondition = true;
  }
  if (target != nullptr) target->receiveFrame(frame);
}

void SerialPeer::setControlLines(uint8_t lines) {
  SerialEndpoint* target;
  {
    std::lock_guard guard(lock_);
    target = uart_;
  }
  if (target != nullptr) target->controlLines(lines);
}

bool SerialPeer::idle() {
  std::lock_guard guard(lock_);
  return !sending_;
}

std::vector<SerialPeer::Received> SerialPeer::received() {
  std::lock_guard guard(lock_);
  return received_;
}

size_t SerialPeer::receivedCount() {
  std::lock_guard guard(lock_);
  return received_.size();
}

uint8_t SerialPeer::farControlLines() {
  std::lock_guard guard(lock_);
  return farLines_;
}

void SerialPeer::receiveFrame(const SerialFrame& frame) {
  std::lock_guard guard(lock_);
  Received r{uint16_t(frame.data), false, false, frame.breakCondition};
  const uint32_t difference = frame.baud > format_.baud ? frame.baud - format_.baud : format_.baud - frame.baud;
  const bool withParity = format_.nineBit || format_.parity != 'n';
  // A break comes first, then rate and format, then parity, so a frame with a framing error is not
  // checked for parity. At 9600 baud a difference of up to 288 is accepted.
  if (frame.breakCondition) {
    r.value = 0;
    r.framingError = true;
  } else if (uint64_t(difference) * 100 > uint64_t(format_.baud) * kRateTolerancePercent ||
             frame.dataBits != format_.dataBits || frame.hasParity != withParity) {
    r.framingError = true;
  } else if (format_.nineBit) {
    if (frame.parityBit) r.value |= 0x100;
  } else if (withParity) {
    r.parityError = parityBitOf(format_.parity, frame.data, frame.dataBits) != frame.parityBit;
  }
  received_.push_back(r);
}

void SerialPeer::controlLines(uint8_t lines) {
  std::lock_guard guard(lock_);
  farLines_ = lines;
}

}  // namespace uart
