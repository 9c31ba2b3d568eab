/*
 * Turns register reads and writes into timed frames on a serial line and back. A byte written to
 * the transmit register waits in tx_, leaves on a clock timer and ends at the far end, or in the
 * model's own receiver in loop-back; arriving frames pass through acceptLocked into rx_, where
 * register reads take them out. One lock covers both directions, and methods ending in Locked
 * expect it held. Register and FIFO changes run under ChangeGuard, which compares the interrupt
 * output on release. The far end and the interrupt sink are called only after the lock is
 * released, so they may call back in.
 */
#include "devices/uart/uart_model.h"

namespace uart {

namespace {

// IER.
constexpr uint8_t kIerReceived = 0x01, kIerTransmitter = 0x02, kIerLine = 0x04, kIerModem = 0x08;
// IIR.
constexpr uint8_t kIirNone = 0x01, kIirModem = 0x00, kIirTransmitter = 0x02, kIirReceived = 0x04,
                  kIirLine = 0x06, kIirTimeout = 0x0C, kIirFifos = 0xC0;
// FCR.
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
// LCR.
constexpr uint8_t kLcrStop2 = 0x04, kLcrParity = 0x08, kLcrEven = 0x10, kLcrStick = 0x20, kLcrBreak = 0x40,
                  kLcrLatch = 0x80, kLcrEnhanced = 0xBF;
// MCR.
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10,
                  kMcrPrescaler = 0x80;
// LSR.
constexpr uint8_t kLsrData = 0x01, kLsrOverrun = 0x02, kLsrParity = 0x04, kLsrFraming = 0x08, kLsrBreak = 0x10,
                  kLsrThrEmpty = 0x20, kLsrIdle = 0x40, kLsrFifoError = 0x80;
// MSR.
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
// 16C950.
constexpr uint8_t kEfrEnhanced = 0x10, kAcrIcrRead = 0x40, kAcr950Triggers = 0x20;
constexpr uint8_t kIdentity[4] = {0x16, 0xC9, 0x50, 0x03};

constexpr uint32_t kFifoDepth = 16;
constexpr uint32_t kFifoDepth950 = 128;
// A receiver tolerates a few per cent of rate difference before it samples
// the stop bit at the wrong place.
constexpr uint32_t kRateTolerancePercent = 3;

}  // namespace

UartModel::UartModel(machine::Clock& clock, Kind kind, uint32_t inputClockHz)
    : clock_(clock), kind_(kind), clockHz_(inputClockHz) {
  // The prescaler counts in eighths, so 8 divides by exactly one.
  icr_[kCpr] = 8;
  for (int i = 0; i < 4; ++i) icr_[kId1 + i] = kIdentity[i];
}

UartModel::~UartModel() {
  // Both timer callbacks capture a bare this, so a timer still set has to be cancelled before the
  // members go. An id of 0 means no timer is set.
  std::lock_guard guard(lock_);
  if (shiftTimer_ != 0) clock_.cancel(shiftTimer_);
  if (timeoutTimer_ != 0) clock_.cancel(timeoutTimer_);
}

void UartModel::connect(SerialEndpoint* farEnd) {
  std::lock_guard guard(lock_);
  far_ = farEnd;
}

void UartModel::setInterruptSink(std::function<void()> sink) {
  std::lock_guard guard(lock_);
  sink_ = std::move(sink);
}

// The sink is copied under the lock and run outside it, because a sink that calls interruptPending
// would otherwise wait for a lock its own thread holds.
void UartModel::notify() {
  std::function<void()> sink;
  {
    std::lock_guard guard(lock_);
    sink = sink_;
  }
  if (sink) sink();
}

bool UartModel::interruptPending() {
  std::lock_guard guard(lock_);
  return (interruptIdLocked() & 0x0F) != kIirNone;
}

// Only the state at the end of each lock hold is compared with the previous one. An output that
// drops and rises again within one hold counts as having stayed up.
void UartModel::noteInterruptLocked() {
  const bool pending = (interruptIdLocked() & 0x0F) != kIirNone;
  if (interruptOutput_ && !pending) interruptFalls_.fetch_add(1, std::memory_order_acq_rel);
  interruptOutput_ = pending;
}

// ---- rate and format ---------------------------------------------------------------

uint32_t UartModel::samplesLocked() const {
  // Only the low four bits of TCR count, and 0 to 3 fall back to 16 samples per bit, so the result
  // is 4 to 16 and never a zero divisor.
  if (kind_ != Kind::Uart16C950) return 16;
  const uint8_t tcr = icr_[kTcr] & 0x0F;
  return tcr < 4 ? 16 : tcr;
}

uint32_t UartModel::prescalerEighthsLocked() const {
  // CPR takes effect only with the MCR prescaler bit set. A value of 12 means 12/8, a division by
  // 1.5; values below 8 are treated as 8, so the clock is never sped up.
  if (kind_ != Kind::Uart16C950 || (mcr_ & kMcrPrescaler) == 0 || icr_[kCpr] < 8) return 8;
  return icr_[kCpr];
}

uint32_t UartModel::baudLocked() const {
  // A latch of 0 counts as 65536, which also keeps the division below from dividing by zero.
  const uint64_t divisor = (uint32_t(dlm_) << 8 | dll_) == 0 ? 65536 : (uint32_t(dlm_) << 8 | dll_);
  const uint64_t denominator = samplesLocked() * divisor * prescalerEighthsLocked();
  // Both sides are scaled by 8 to match the prescaler's eighths, and half the denominator is added
  // to round to nearest. With a 1843200 Hz clock, divisor 1, 16 samples and no prescaling:
  // 14745600 / 128 = 115200.
  return uint32_t((uint64_t(clockHz_) * 8 + denominator / 2) / denominator);
}

uint64_t UartModel::frameNumeratorLocked() const {
  const uint64_t divisor = (uint32_t(dlm_) << 8 | dll_) == 0 ? 65536 : (uint32_t(dlm_) << 8 | dll_);
  const uint64_t bits = frameBits(uint8_t((lcr_ & 3) + 5), (lcr_ & kLcrParity) != 0, (lcr_ & kLcrStop2) ? 2 : 1);
  return bits * samplesLocked() * divisor * prescalerEighthsLocked() * machine::Clock::kUnitsPerSecond;
}

uint64_t UartModel::frameTimeLocked() const {
  const uint64_t denominator = uint64_t(clockHz_) * 8;
  // Rounds up to whole clock units. The transmitter does not use this value; it works from the
  // numerator and carries the remainder on.
  return (frameNumeratorLocked() + denominator - 1) / denominator;
}

uint32_t UartModel::fifoDepthLocked() const {
  if ((fcr_ & kFcrEnable) == 0) return 1;
  if (kind_ == Kind::Uart16C950 && ((efr_ & kEfrEnhanced) != 0 || (icr_[kAcr] & kAcr950Triggers) != 0))
    return kFifoDepth950;
  return kFifoDepth;
}

uint32_t UartModel::rxTriggerLocked() const {
  if ((fcr_ & kFcrEnable) == 0) return 1;
  // An RTL of 0 is raised to 1, since a trigger level of 0 would report received data even with an
  // empty FIFO.
  if (kind_ == Kind::Uart16C950 && (icr_[kAcr] & kAcr950Triggers) != 0) return icr_[kRtl] == 0 ? 1 : icr_[kRtl];
  static const uint32_t kTriggers[4] = {1, 4, 8, 14};
  // FCR bits 6 and 7 pick the level: 0x81 gives index 2, a trigger at 8 characters.
  return kTriggers[fcr_ >> 6];
}

uint32_t UartModel::baudRate() {
  std::lock_guard guard(lock_);
  return baudLocked();
}

uint64_t UartModel::frameTime() {
  std::lock_guard guard(lock_);
  return frameTimeLocked();
}

uint16_t UartModel::divisor() {
  std::lock_guard guard(lock_);
  return uint16_t(dlm_ << 8 | dll_);
}

uint8_t UartModel::lineControl() {
  std::lock_guard guard(lock_);
  return lcr_;
}

bool UartModel::settled() {
  std::lock_guard guard(lock_);
  // Without FIFOs the holding register simply keeps its one character.
  return !shifting_ && tx_.empty() && ((fcr_ & kFcrEnable) == 0 || rx_.size() * 2 < fifoDepthLocked());
}

// With a 16-deep FIFO this turns true at 8 characters, the same point at which settled() stops
// being true; with FIFOs off it stays false.
bool UartModel::receiverBacklog() {
  std::lock_guard guard(lock_);
  return (fcr_ & kFcrEnable) != 0 && rx_.size() * 2 >= fifoDepthLocked();
}

uint8_t UartModel::fifoControl() {
  std::lock_guard guard(lock_);
  return fcr_;
}

// ---- status ----------------------------------------------------------------------------

uint8_t UartModel::interruptIdLocked() const {
  // The order of the tests is the priority: a lower source stays hidden until those above it are
  // served. Every test also needs its IER bit, so a masked source stays recorded and shows as soon
  // as it is enabled.
  if ((ier_ & kIerLine) != 0 && lineErrors_ != 0) return kIirLine;
  if ((ier_ & kIerReceived) != 0 && rx_.size() >= rxTriggerLocked()) return kIirReceived;
  if ((ier_ & kIerReceived) != 0 && timeoutPending_ && !rx_.empty()) return kIirTimeout;
  if ((ier_ & kIerTransmitter) != 0 && thrEmptyPending_) return kIirTransmitter;
  if ((ier_ & kIerModem) != 0 && (msr_ & 0x0F) != 0) return kIirModem;
  return kIirNone;
}

uint8_t UartModel::lineStatusLocked() const {
  uint8_t value = lineErrors_;
  if (!rx_.empty()) value |= kLsrData;
  if (tx_.empty()) value |= kLsrThrEmpty;
  if (tx_.empty() && !shifting_) value |= kLsrIdle;
  // The FIFO error bit looks at every queued character, while lineErrors_ takes a character's
  // errors only when it reaches the front.
  if ((fcr_ & kFcrEnable) != 0) {
    for (const Received& r : rx_) {
      if (r.errors != 0) value |= kLsrFifoError;
    }
  }
  return value;
}

// ---- registers ---------------------------------------------------------------------------

uint8_t UartModel::read(unsigned offset) {
  accesses_.fetch_add(1, std::memory_order_acq_rel);
  uint8_t value = 0xFF;
  {
    ChangeGuard guard(*this);
    // The enhanced value 0xBF also has the latch bit set, so offsets 0 and 1 still reach the
    // divisor latch while offset 2 becomes the EFR.
    const bool enhanced = kind_ == Kind::Uart16C950 && lcr_ == kLcrEnhanced;
    switch (offset & 7) {
      case kRbr:
        if ((lcr_ & kLcrLatch) != 0) {
          value = dll_;
          break;
        }
        value = 0;
        if (!rx_.empty()) {
          value = rx_.front().data;
          rx_.pop_front();
          // The next character's errors become visible in LSR only now that it is at the front, so
          // a driver can match an error to its byte.
          if (!rx_.empty()) lineErrors_ |= rx_.front().errors;
        }
        // A read ends the timeout condition and restarts the wait for whatever is left in the
        // FIFO.
        timeoutPending_ = false;
        armTimeoutLocked();
        break;
      case kIer:
        value = (lcr_ & kLcrLatch) != 0 ? dlm_ : ier_;
        break;
      case kIir:
        if (enhanced) {
          value = efr_;
          break;
        }
        value = interruptIdLocked();
        // Reading IIR acknowledges the transmitter interrupt, but only when that is the source
        // reported. The test comes before the FIFO bits are merged in, or it would never match
        // with FIFOs on.
        if (value == kIirTransmitter) thrEmptyPending_ = false;
        if ((fcr_ & kFcrEnable) != 0) value |= kIirFifos;
        break;
      case kLcr:
        value = lcr_;
        break;
      case kMcr:
        value = mcr_;
        break;
      case kLsr:
        // In this mode offset 5 returns the indexed register that SPR selects, and the sticky line
        // errors stay uncleared.
        if (kind_ == Kind::Uart16C950 && (icr_[kAcr] & kAcrIcrRead) != 0) {
          value = spr_ < sizeof icr_ ? icr_[spr_] : 0;
          break;
        }
        value = lineStatusLocked();
        lineErrors_ = 0;
        break;
      case kMsr:
        value = msr_;
        // Reading clears the four delta bits and with them the modem interrupt; the line levels
        // stay.
        msr_ &= 0xF0;
        break;
      case kSpr:
        value = spr_;
        break;
    }
  }
  notify();
  return value;
}

void UartModel::write(unsigned offset, uint8_t value) {
  accesses_.fetch_add(1, std::memory_order_acq_rel);
  std::function<void()> deliver;
  {
    ChangeGuard guard(*this);
    const bool enhanced = kind_ == Kind::Uart16C950 && lcr_ == kLcrEnhanced;
    switch (offset & 7) {
      case kThr:
        if ((lcr_ & kLcrLatch) != 0) {
          dll_ = value;
          break;
        }
        // Writing a byte withdraws the empty interrupt. If the shifter is idle, startNextLocked
        // takes the byte out of tx_ at once and raises it again, so the first write to an idle
        // transmitter leaves room for another. A byte written to a full FIFO is dropped.
        thrEmptyPending_ = false;
        if (tx_.size() < fifoDepthLocked()) tx_.push_back(value);
        if (!shifting_) startNextLocked();
        break;
      case kIer:
        if ((lcr_ & kLcrLatch) != 0) {
          dlm_ = value;
          break;
        }
        // Enabling the transmitter interrupt with an empty holding register
        // raises it at once.
        if ((value & kIerTransmitter) != 0 && (ier_ & kIerTransmitter) == 0 && tx_.empty()) thrEmptyPending_ = true;
        ier_ = value & 0x0F;
        break;
      case kFcr:
        if (enhanced) {
          efr_ = value;
          break;
        }
        // Switching FIFOs on or off discards what is queued in both directions; a frame already
        // shifting still completes.
        if (((value ^ fcr_) & kFcrEnable) != 0) {
          rx_.clear();
          tx_.clear();
        }
        if ((value & kFcrClearRx) != 0) {
          rx_.clear();
          timeoutPending_ = false;
        }
        if ((value & kFcrClearTx) != 0) {
          tx_.clear();
          if (!shifting_ && (ier_ & kIerTransmitter) != 0) thrEmptyPending_ = true;
        }
        // The two clear bits act once and are not stored: writing 0xC7 keeps 0xC1.
        fcr_ = value & 0xF9;
        break;
      case kLcr: {
        const bool breakStarts = (value & kLcrBreak) != 0 && (lcr_ & kLcrBreak) == 0;
        lcr_ = value;
        // Only the rising edge of the break bit sends a break. It goes out straight after the lock
        // is released rather than through the shift timer, and it is not sent in loop-back.
        if (breakStarts && (mcr_ & kMcrLoop) == 0 && far_ != nullptr) {
          SerialFrame frame;
          frame.baud = baudLocked();
          frame.breakCondition = true;
          SerialEndpoint* far = far_;
          deliver = [far, frame] { far->receiveFrame(frame); };
        }
        break;
      }
      case kMcr: {
        const uint8_t before = mcr_;
        mcr_ = value;
        if ((value & kMcrLoop) != 0) {
          loopInputsLocked();
        } else {
          // Leaving loop-back first drops all inputs, then applies the far end's lines. An input
          // that was up before and after therefore still leaves its delta bit set.
          if ((before & kMcrLoop) != 0) setInputsLocked(0);
          uint8_t inputs = 0;
          if ((farLines_ & kLineRts) != 0) inputs |= kMsrCts;
          if ((farLines_ & kLineDtr) != 0) inputs |= kMsrDsr | kMsrDcd;
          setInputsLocked(inputs);
          if (((before ^ value) & (kMcrDtr | kMcrRts)) != 0 && far_ != nullptr) {
            SerialEndpoint* far = far_;
            const uint8_t lines = value & (kMcrDtr | kMcrRts);
            deliver = [far, lines] { far->controlLines(lines); };
          }
        }
        break;
      }
      // Indexes from kId1 up are refused, so the identification bytes stay as the constructor set
      // them.
      case kLsr:
        // Offset 5 writes the indexed control register SPR selects; a plain
        // 16550 ignores the write.
        if (kind_ == Kind::Uart16C950 && spr_ < kId1) icr_[spr_] = value;
        break;
      case kMsr:
        break;
      case kSpr:
        spr_ = value;
        break;
    }
  }
  // The far end may be another model with its own lock. Calling it with this lock held could
  // deadlock when both sides deliver at once.
  if (deliver) deliver();
  notify();
}

// ---- transmitter ---------------------------------------------------------------------------

void UartModel::startNextLocked() {
  if (tx_.empty()) {
    shifting_ = false;
    backToBack_ = false;
    return;
  }
  SerialFrame frame;
  frame.baud = baudLocked();
  frame.dataBits = uint8_t((lcr_ & 3) + 5);
  frame.stopBits = (lcr_ & kLcrStop2) != 0 ? 2 : 1;
  frame.data = uint8_t(tx_.front() & ((1u << frame.dataBits) - 1));
  tx_.pop_front();
  frame.hasParity = (lcr_ & kLcrParity) != 0;
  if (frame.hasParity) {
    const bool stick = (lcr_ & kLcrStick) != 0, even = (lcr_ & kLcrEven) != 0;
    // With stick parity the bit is fixed: 0 when the even bit is set, 1 when it is not.
    frame.parityBit = stick ? !even : parityBitOf(even ? 'e' : 'o', frame.data, frame.dataBits);
  }
  // Back-to-back frames keep the fraction of a clock unit that each frame
  // time leaves, so a long run takes exactly its time.
  const uint64_t denominator = uint64_t(clockHz_) * 8;
  // If a frame lasted 22/3 units, successive frames would take 7, 7 and 8 units, 22 in all,
  // instead of losing a third each time.
  const uint64_t numerator = frameNumeratorLocked() + (backToBack_ ? frameCarry_ : 0);
  frameCarry_ = numerator % denominator;
  const uint64_t start = backToBack_ ? lastFrameEnd_ : clock_.now();
  lastFrameEnd_ = start + numerator / denominator;
  shifting_ = true;
  // Raised when the last queued character enters the shifter, not when it has left the line, so a
  // driver has one frame time to refill without a gap.
  if (tx_.empty()) thrEmptyPending_ = true;
  // The frame is captured by value, so later LCR or divisor writes do not alter a character
  // already on its way. The callback takes the lock held here, so it must not run inside addTimer.
  shiftTimer_ = clock_.addTimer(lastFrameEnd_, [this, frame] { onShiftDone(frame); });
}

void UartModel::onShiftDone(SerialFrame frame) {
  SerialEndpoint* target = nullptr;
  {
    ChangeGuard guard(*this);
    shiftTimer_ = 0;
    shifting_ = false;
    // Set before startNextLocked so that the next frame starts at lastFrameEnd_, however late this
    // callback runs.
    backToBack_ = true;
    if ((mcr_ & kMcrLoop) != 0) {
      acceptLocked(frame);
    } else {
      target = far_;
    }
    startNextLocked();
  }
  if (target != nullptr) target->receiveFrame(frame);
  notify();
}

// ---- receiver -------------------------------------------------------------------------------

void UartModel::receiveFrame(const SerialFrame& frame) {
  {
    ChangeGuard guard(*this);
    // In loop-back the receiver hears only its own transmitter.
    if ((mcr_ & kMcrLoop) != 0) return;
    acceptLocked(frame);
  }
  notify();
}

void UartModel::acceptLocked(const SerialFrame& frame) {
  const uint8_t dataBits = uint8_t((lcr_ & 3) + 5);
  const bool parity = (lcr_ & kLcrParity) != 0;
  Received r{uint8_t(frame.data & ((1u << dataBits) - 1)), 0};
  const uint32_t own = baudLocked();
  // The limit is 3 per cent of the receiver's own rate: at 115200 a difference of 3456 still
  // passes and 3457 does not. A mismatch in rate, data bits or parity use keeps the masked data
  // but marks a framing error. The products are 64-bit because rate times 100 can exceed 32 bits.
  const uint32_t difference = frame.baud > own ? frame.baud - own : own - frame.baud;
  if (frame.breakCondition) {
    r = {0, uint8_t(kLsrBreak | kLsrFraming)};
  } else if (uint64_t(difference) * 100 > uint64_t(own) * kRateTolerancePercent || frame.dataBits != dataBits ||
             frame.hasParity != parity) {
    r.errors = kLsrFraming;
  } else if (parity) {
    const bool stick = (lcr_ & kLcrStick) != 0, even = (lcr_ & kLcrEven) != 0;
    const bool expected = stick ? !even : parityBitOf(even ? 'e' : 'o', r.data, dataBits);
    if (expected != frame.parityBit) r.errors = kLsrParity;
  }
  if (rx_.size() >= fifoDepthLocked()) {
    // The character in the shift register is lost.
    lineErrors_ |= kLsrOverrun;
  } else {
    rx_.push_back(r);
    // Errors go to LSR at once only if the character is first in line; otherwise read() raises
    // them when it gets there.
    if (rx_.size() == 1) lineErrors_ |= r.errors;
  }
  // Every arrival restarts the timeout, even one lost to overrun.
  timeoutPending_ = false;
  armTimeoutLocked();
}

// At most one timeout timer exists, so the old one is cancelled first. For 10-bit frames at 115200
// the wait is 40 bit times, about 347 microseconds.
void UartModel::armTimeoutLocked() {
  if (timeoutTimer_ != 0) {
    clock_.cancel(timeoutTimer_);
    timeoutTimer_ = 0;
  }
  if ((fcr_ & kFcrEnable) == 0 || rx_.empty()) return;
  // Four frame times without a character, as the character timeout.
  timeoutTimer_ = clock_.addTimer(clock_.now() + 4 * frameTimeLocked(), [this] {
    {
      ChangeGuard guard(*this);
      timeoutTimer_ = 0;
      timeoutPending_ = !rx_.empty();
    }
    notify();
  });
}

// ---- modem lines ------------------------------------------------------------------------------

void UartModel::setInputsLocked(uint8_t inputs) {
  const uint8_t changed = uint8_t((msr_ ^ inputs) & 0xF0);
  uint8_t deltas = 0;
  if ((changed & kMsrCts) != 0) deltas |= 0x01;
  if ((changed & kMsrDsr) != 0) deltas |= 0x02;
  if ((changed & kMsrRi) != 0 && (inputs & kMsrRi) == 0) deltas |= 0x04;  // trailing edge only
  if ((changed & kMsrDcd) != 0) deltas |= 0x08;
  msr_ = uint8_t(inputs | (msr_ & 0x0F) | deltas);
}

void UartModel::loopInputsLocked() {
  uint8_t inputs = 0;
  if ((mcr_ & kMcrRts) != 0) inputs |= kMsrCts;
  if ((mcr_ & kMcrDtr) != 0) inputs |= kMsrDsr;
  if ((mcr_ & kMcrOut1) != 0) inputs |= kMsrRi;
  if ((mcr_ & kMcrOut2) != 0) inputs |= kMsrDcd;
  setInputsLocked(inputs);
}

void UartModel::controlLines(uint8_t lines) {
  {
    ChangeGuard guard(*this);
    // Stored even in loop-back, where the inputs ignore it, so that the MCR write that ends
    // loop-back can apply the current lines.
    farLines_ = lines;
    if ((mcr_ & kMcrLoop) != 0) return;
    uint8_t inputs = 0;
    if ((lines & kLineRts) != 0) inputs |= kMsrCts;
    if ((lines & kLineDtr) != 0) inputs |= kMsrDsr | kMsrDcd;
    setInputsLocked(inputs);
  }
  notify();
}

}  // namespace uart
