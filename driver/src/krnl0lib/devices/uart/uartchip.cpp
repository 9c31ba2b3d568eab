/*
 * Tells the two UART chip kinds apart and programs their line format, FIFO and baud rate through a
 * card's register window. create probes the identification bytes, builds the matching object and
 * has measureClock time characters in loop-back; the result fixes clockFrequency and maxBaudRate,
 * from which setBaudRate later derives its divisors. The clock must therefore be known before a
 * rate is set. Shadows of FCR and ACR let single bits be changed without reading those registers
 * back. No lock is taken here, so sequences of several register writes rely on the caller to keep
 * other accesses out.
 */
#include "krnl0lib/devices/uart/uartchip.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "kernel/pcinode.h"
#include "krnl0lib/devices/uart/uartregisters.h"
#include "krnl0lib/frame/debuglog.h"
#include "machine/instructions.h"

#include <algorithm>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\uartchip";

// The measurement: 256 characters of 10 bits at divisor 32 and 16 samples
// per bit take 256 x 10 x 16 x 32 input clocks, so 819200000000 divided by
// their time in 100 ns gives the input clock divided by 16.
constexpr int32_t kMeasureDivisor = 32;
constexpr int32_t kMeasureCharacters = 256;
constexpr uint8_t kMeasureCharacter = 'x';
constexpr int64_t kMeasureScale = 819200000000LL;
constexpr int32_t kIdleTests = 100;
constexpr int64_t kIdlePause = 100000;  // 10 ms
// The 256 characters take 0.7 s at the slowest usual clock (1.8432 MHz);
// a transmitter that is not done after 5 s is not working.
constexpr int64_t kMeasureLimit = 50000000;
constexpr int32_t kDrainReads = 1024;
constexpr int32_t kRateGrid = 19200;
// The largest measured clock / 16 whose input clock (up to 16 times it, for
// either chip) still fits the chip's 32-bit fields; a faster answer is a
// chip that did not send at all.
constexpr int64_t kMaxBaudBase = INT32_MAX / 16;

// Converts clock ticks to 100 ns units; without a master clock the ticks count as such units
// unchanged.
int64_t _units(int64_t ticks) {
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  return master != nullptr ? master->ticksToUnits(ticks, 10000000) : ticks;
}

// Interrupts masked on the calling processor for the timed part.
class _InterruptMask {
 public:
  // The earlier state is remembered so that a caller already running with interrupts off does not
  // get them switched on by the destructor.
  _InterruptMask() : wasEnabled_(machine::interruptsEnabled()) {
    if (wasEnabled_) machine::disableInterrupts();
  }
  ~_InterruptMask() {
    if (wasEnabled_) machine::enableInterrupts();
  }
  _InterruptMask(const _InterruptMask&) = delete;
  _InterruptMask& operator=(const _InterruptMask&) = delete;

 private:
  bool wasEnabled_;
};

// One identification byte of a 16C950 (read through ACR bit 6); a 16550
// answers its line status each time.
uint8_t _readId(Uart16x50Uart& chip, uint8_t index) {
  // SPR selects the indexed register and ICR carries its value. ICR shares its address with the
  // line status, so ACR is set back to 0 at the end to make the line status readable again.
  chip.writeRegister(UartReg::SPR, UartReg::ACR);
  chip.writeRegister(UartReg::ICR, UartReg::kAcrIcrRead);
  chip.writeRegister(UartReg::SPR, index);
  const uint8_t value = chip.readRegister(UartReg::ICR);
  chip.writeRegister(UartReg::SPR, UartReg::ACR);
  chip.writeRegister(UartReg::ICR, 0);
  return value;
}

// The latch holds 16 bits: slower rates than the largest divisor gives stay
// at that divisor instead of wrapping to a fast one.
void _writeDivisor(Uart16x50Uart& chip, int32_t divisor) {
  divisor = std::clamp(divisor, 1, 0xFFFF);
  const uint8_t lcr = chip.readRegister(UartReg::LCR);
  // The latch bit puts the divisor in place of the data and interrupt-enable registers, so LCR
  // must be restored before either is used again. Divisor 300 (0x12C) is written as DLL 0x2C and
  // DLM 0x01.
  chip.writeRegister(UartReg::LCR, uint8_t(lcr | UartReg::kLcrDivisorLatch));
  chip.writeRegister(UartReg::DLL, uint8_t(divisor & 0xFF));
  chip.writeRegister(UartReg::DLM, uint8_t(divisor >> 8 & 0xFF));
  chip.writeRegister(UartReg::LCR, lcr);
}

// Rounds to the nearest multiple of 19200 to remove timing error: a measured 1840000 Hz becomes 96
// x 19200 = 1843200 Hz.
int32_t _roundClock(int64_t clock) { return int32_t((clock + kRateGrid / 2) / kRateGrid * kRateGrid); }

}  // namespace

// ---- register access ------------------------------------------------------------

uint8_t Uart16x50Uart::readRegister(uint32_t reg) { return uint8_t(access->read(reg)); }

void Uart16x50Uart::writeRegister(uint32_t reg, uint8_t value) { access->write(reg, value); }

// ---- common ------------------------------------------------------------------------

uint8_t Uart16450Uart::_parityBits(char parity) {
  switch (parity) {
    case 'o': case 'O': return UartReg::kLcrParityOdd;
    case 'e': case 'E': return UartReg::kLcrParityEven;
    case 'm': case 'M': return UartReg::kLcrParityMark;
    case 's': case 'S': return UartReg::kLcrParitySpace;
    default: return 0;
  }
}

// Rewrites the whole LCR, which also ends a break in progress. Data bits 5 to 8 are coded as 0 to
// 3, and a stop bit setting other than 1 selects two. A parity passed in is used for this write
// but not stored.
void Uart16450Uart::setLineFormat(char parity) {
  if (parity == 0) parity = settings.parity;
  const int32_t dataBits = std::clamp<int32_t>(settings.dataBits, 5, 8);
  writeRegister(UartReg::LCR, uint8_t((dataBits - 5) | (settings.stopBits != 1 ? UartReg::kLcrTwoStopBits : 0) |
                                      _parityBits(parity)));
}

// A maximal of 1 or less sets no upper bound. With 115200 as maximal, a request of 0 gives 1 and
// 230400 gives 115200.
int32_t Uart16450Uart::_effectiveRate(int32_t requested, int32_t maximal) {
  if (maximal <= 1) return std::max(requested, maximal);
  if (requested < 1) return 1;
  return requested < maximal ? requested : maximal;
}

bool Uart16450Uart::_is16950(HwAccess* access) {
  Uart16x50Uart probe(access, QXUartProperties{});
  uint8_t id[4];
  for (uint8_t i = 0; i < 4; ++i) id[i] = _readId(probe, uint8_t(UartReg::ID1 + i));
  // Neighbouring bytes are compared, and one equal pair is enough to decide for a 16550: an idle
  // one answers 0x60 four times.
  return !(id[0] == id[1] || id[1] == id[2] || id[2] == id[3]);
}

Uart16450Uart* Uart16450Uart::create(HwAccess* access, const QXUartProperties& settings) {
  const bool is16550 = !_is16950(access);
  Uart16550Uart* chip;
  if (is16550) {
    chip = new Uart16550Uart(access, settings);
    // measureClock restores the IER it finds, so clearing it first leaves the chip's interrupts
    // off after create as well.
    chip->writeRegister(UartReg::IER, 0);
    const int32_t baudBase = chip->measureClock();
    if (baudBase == 0) {
      delete chip;
      return nullptr;
    }
    // A result of 115200 gives a clock of 1843200 Hz and a highest rate of 115200 baud, reached at
    // divisor 1.
    chip->clockFrequency = _roundClock(16LL * baudBase);
    chip->maxBaudRate = chip->clockFrequency / 16;
  } else {
    auto* chip950 = new Uart16950Uart(access, settings);
    chip950->writeAcr(UartReg::kAcrStart);
    chip950->writeIcr(UartReg::FCL, UartReg::kFlowLevel);
    chip950->writeIcr(UartReg::FCH, UartReg::kFlowLevel);
    chip950->writeRegister(UartReg::IER, 0);
    // Prescaler and oversampling get known values before the measurement, because the clock is
    // computed back from them.
    chip950->writeIcr(UartReg::CPR, UartReg::kPrescalerOne);
    chip950->prescaler = UartReg::kPrescalerOne;
    chip950->writeIcr(UartReg::TCR, 0);
    chip950->oversampling = 16;
    const int32_t baudBase = chip950->measureClock();
    if (baudBase == 0) {
      delete chip950;
      return nullptr;
    }
    // The prescaler counts in eighths, hence the division by 8. The limit is a quarter of the
    // clock because setBaudRate can go down to 4 samples per bit.
    chip950->clockFrequency = _roundClock(int64_t(chip950->oversampling) * chip950->prescaler * baudBase / 8);
    chip950->maxBaudRate = chip950->clockFrequency / 4;
    chip = chip950;
  }
  chip->printInfo();
  return chip;
}

// ---- 16550 ---------------------------------------------------------------------------

void Uart16550Uart::setFifo(int32_t level, int32_t) {
  uint8_t value;
  if (level <= 0) {
    value = 0;
  } else if (level == 1) {
    value = UartReg::kFcrEnable;
  } else if (level <= 4) {
    value = UartReg::kFcrTrigger4;
  } else if (level <= 8) {
    value = UartReg::kFcrTrigger8;
  } else {
    value = UartReg::kFcrTrigger14;
  }
  fcrShadow = value;
  writeRegister(UartReg::FCR, value);
}

// The clear bits reset themselves in the chip and are therefore kept out of the shadow.
void Uart16550Uart::resetFifo(int32_t which) {
  switch (which) {
    case 1: writeRegister(UartReg::FCR, uint8_t(fcrShadow | UartReg::kFcrClearTx)); break;
    case 2: writeRegister(UartReg::FCR, uint8_t(fcrShadow | UartReg::kFcrClearRx)); break;
    case 3: writeRegister(UartReg::FCR, uint8_t(fcrShadow | UartReg::kFcrClearRx | UartReg::kFcrClearTx)); break;
    case -1:
      // Flipping the enable bit empties both FIFOs; the second write brings the shadowed setting
      // back.
      writeRegister(UartReg::FCR, fcrShadow == 0 ? 1 : 0);
      writeRegister(UartReg::FCR, fcrShadow);
      break;
    default: break;
  }
}

void Uart16550Uart::setBaudRate(int32_t baudRate) {
  const int32_t rate = _effectiveRate(baudRate != 0 ? baudRate : settings.baudRate, maxBaudRate);
  settings.baudRate = rate;
  // Adding half the denominator rounds to the nearest divisor: 1843200 Hz at 9600 baud gives
  // 1920000 / 153600 = 12. The stored rate is the bounded request, not the rate the divisor really
  // yields.
  _writeDivisor(*this, int32_t((8LL * rate + clockFrequency) / (16LL * rate)));
}

// Restores IER, MCR and LCR but leaves the FIFOs off and the divisor at 32, so FIFO and baud rate
// must be programmed before the port is used.
int32_t Uart16550Uart::measureClock() {
  const uint8_t ier = readRegister(UartReg::IER);
  const uint8_t mcr = readRegister(UartReg::MCR);
  const uint8_t lcr = readRegister(UartReg::LCR);
  auto restore = [&] {
    writeRegister(UartReg::IER, ier);
    writeRegister(UartReg::MCR, mcr);
    writeRegister(UartReg::LCR, lcr);
  };
  writeRegister(UartReg::IER, 0);
  writeRegister(UartReg::MCR, uint8_t(mcr | UartReg::kMcrLoop));
  writeRegister(UartReg::LCR, UartReg::kLcr8N1);
  // Without the FIFO, an empty transmit flag means room for exactly one character.
  writeRegister(UartReg::FCR, 0);
  _writeDivisor(*this, kMeasureDivisor);

  // Both flags must be set, or a character still being sent would be added to the measured time.
  // The tests span about one second.
  constexpr uint8_t kIdle = UartReg::kLsrThrEmpty | UartReg::kLsrIdle;
  bool idle = false;
  for (int32_t test = 0; test < kIdleTests && !idle; ++test) {
    idle = (readRegister(UartReg::LSR) & kIdle) == kIdle;
    if (!idle) _sleep(kIdlePause);
  }
  if (!idle) {
    restore();
    _reportError(QXERROR_INTERNAL, "Register error", kSource, __LINE__);
    return 0;
  }

  int64_t start, end;
  bool finished = false;
  {
    // The mask covers the timed part alone: an interrupt here could let the transmitter run dry
    // and make the clock look slower. The sleeps stay outside this block.
    _InterruptMask masked;
    start = _readMasterClock();
    int32_t written = 0;
    int64_t now = start;
    while (written < kMeasureCharacters && _units(now - start) < kMeasureLimit) {
      if ((readRegister(UartReg::LSR) & UartReg::kLsrThrEmpty) != 0) {
        writeRegister(UartReg::THR, kMeasureCharacter);
        ++written;
      }
      now = _readMasterClock();
    }
    // After the last write characters are still on their way, so the time runs until the shift
    // register is empty too. The limit counts from the same start as in the first loop.
    while (written == kMeasureCharacters && (readRegister(UartReg::LSR) & UartReg::kLsrIdle) == 0 &&
           _units(now - start) < kMeasureLimit) {
      now = _readMasterClock();
    }
    end = _readMasterClock();
    finished = written == kMeasureCharacters && _units(end - start) < kMeasureLimit;
  }
  _sleep(kIdlePause);
  // Removes the looped-back characters so that they are not taken for received data later. The
  // bound ends the loop on a chip whose data flag never clears.
  for (int32_t n = 0; n < kDrainReads && (readRegister(UartReg::LSR) & UartReg::kLsrData) != 0; ++n)
    readRegister(UartReg::RBR);
  restore();
  const int64_t elapsed = _units(end - start);
  // The test for zero must precede the division. At 1.8432 MHz about 7111111 units pass, giving
  // 115200; 6103 units or fewer exceed the limit and are rejected.
  if (!finished || elapsed <= 0 || kMeasureScale / elapsed > kMaxBaudBase) {
    _reportError(QXERROR_INTERNAL, "Register error", kSource, __LINE__);
    return 0;
  }
  return int32_t(kMeasureScale / elapsed);
}

void Uart16550Uart::printInfo() {
  const bool is950 = getTypeId() == kUart16950TypeId;
  const auto* chip950 = is950 ? static_cast<const Uart16950Uart*>(this) : nullptr;
  const int32_t oversampling = chip950 != nullptr ? chip950->oversampling : 16;
  const int32_t prescaler = chip950 != nullptr ? chip950->prescaler : 8;
  _log("UART type               = %s", is950 ? "16950" : "16550");
  _log("UART clock frequency    = %d Hz", clockFrequency);
  _log("UART clock oversampling = %d", oversampling);
  // Eighths times 125 give the three decimals: a prescaler of 12 prints as 1.500.
  _log("UART clock prescaler    = %d.%d", prescaler / 8, prescaler % 8 * 125);
  _log("UART maximal baud rate  = %d baud", is950 ? clockFrequency / 4 : clockFrequency / 16);
  _log("UART optimal baud rate  = %d baud", clockFrequency / 16);
}

// ---- 16C950 ---------------------------------------------------------------------------

void Uart16950Uart::writeIcr(uint8_t index, uint8_t value) {
  // The two writes belong together, since a change of SPR between them would send the value to
  // another register. SPR keeps the index afterwards.
  writeRegister(UartReg::SPR, index);
  writeRegister(UartReg::ICR, value);
}

uint8_t Uart16950Uart::readIcr(uint8_t index) {
  // Uses writeIcr rather than writeAcr so that the read bit never enters the shadow; writing the
  // shadow back makes the line status readable again.
  writeIcr(UartReg::ACR, uint8_t(acrShadow | UartReg::kAcrIcrRead));
  writeRegister(UartReg::SPR, index);
  const uint8_t value = readRegister(UartReg::ICR);
  writeIcr(UartReg::ACR, acrShadow);
  return value;
}

void Uart16950Uart::writeAcr(uint8_t value) {
  // Changes of ACR that should last must come through here, or the next readIcr would undo them
  // from a stale shadow.
  acrShadow = value;
  writeIcr(UartReg::ACR, value);
}

void Uart16950Uart::setFifo(int32_t level, int32_t which) {
  if (level <= 0) {
    fcrShadow = 0;
    writeRegister(UartReg::FCR, 0);
    return;
  }
  fcrShadow = UartReg::kFcrEnable;
  writeRegister(UartReg::FCR, fcrShadow);
  const uint8_t lcr = readRegister(UartReg::LCR);
  // EFR can be reached only while LCR holds this value. LCR is restored before writeAcr, because
  // SPR and ICR are hidden during that time.
  writeRegister(UartReg::LCR, UartReg::kLcrEnhancedAccess);
  writeRegister(UartReg::EFR, uint8_t(readRegister(UartReg::EFR) | UartReg::kEfrEnhancedMode));
  writeRegister(UartReg::LCR, lcr);
  writeAcr(uint8_t(acrShadow | UartReg::kAcr950Triggers));
  const uint8_t trigger = uint8_t(std::clamp(level, 1, 127));
  // A direction that is not selected keeps its earlier trigger level. A level of 200 is written as
  // 127.
  if (which == 1 || which == 3) writeIcr(UartReg::TTL, trigger);
  if (which == 2 || which == 3) writeIcr(UartReg::RTL, trigger);
}

void Uart16950Uart::setBaudRate(int32_t baudRate) {
  const int32_t rate = _effectiveRate(baudRate != 0 ? baudRate : settings.baudRate, maxBaudRate);
  settings.baudRate = rate;
  // Takes as many samples per bit as the clock allows: 14745600 Hz at 115200 baud gives 16 samples
  // and divisor 8, at 3686400 baud 4 samples and divisor 1. TCR expresses 16 as 0.
  oversampling = std::clamp(clockFrequency / rate, 4, 16);
  writeIcr(UartReg::TCR, uint8_t(oversampling < 16 ? oversampling : 0));
  const int64_t step = int64_t(oversampling) * rate;
  _writeDivisor(*this, int32_t((step / 2 + clockFrequency) / step));
}

}  // namespace QXC
