/*
 * Puts counters of different width and speed on one time line, counted in 100 ns units, by giving
 * each a frequency and an offset. Clocks::prepare builds the list in order of preference, and
 * activate measures the clocks against a reference and picks the master. After that, startThreads
 * may run: one thread reads narrow counters often enough to catch their wraps, the other
 * re-measures clocks against the master once a second. Conversions take a consistent copy of the
 * calibration record without a lock. The TSC additionally carries an offset per processor,
 * measured by its own thread and by dedicated boots.
 */
#include "hw/clocks.h"

#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "hw/apic.h"
#include "hw/bios.h"
#include "hw/coreboot.h"
#include "hw/cpus.h"
#include "hw/descriptors.h"
#include "cpl/taskwait.h"
#include "hw/hpet.h"
#include "hw/ipi.h"
#include "hw/percpu.h"
#include "hw/sysreg.h"
#include "hw/debuglog.h"
#include "machine/instructions.h"
#include "nt/dispatcher.h"
#include "nt/dpc.h"
#include "nt/irql.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/status.h"
#include "nt/sysinfo.h"

#include <atomic>

namespace QXC {
namespace {

constexpr const char* kSource = "hw\\clocks";
constexpr int64_t kThreadStopTimeout = -50000000;  // 5 s, relative
constexpr int64_t kCalibrationTime = 5000000;      // 500 ms
constexpr int64_t kMaxProtectorPeriod = 1200000000;  // 120 s
constexpr uint32_t kMaxPmTimerReads = 1000000;

using i128 = __int128;

// The product is formed in 128 bits: 10^12 ticks times 10^7 is 10^19, more than int64_t holds. A
// zero divisor gives 0, and the quotient is cut toward zero.
int64_t _mulDiv(int64_t a, int64_t b, int64_t c) { return c == 0 ? 0 : int64_t(i128(a) * b / c); }

bool _moduleFlag(const char* name) {
  const int absent = 0;
  return _readModuleDword(_string<char>("Clock"), _string<char>(name), &absent) != 0;
}

[[noreturn]] void _noMaster(int32_t line) {
  SourcePosition position(kSource, line);
  XException error("MasterClock not available");
  _throwException(position, error);
}

// Blocks interrupts for a sample: HIGH_LEVEL below real-time task level,
// interrupts off at and above it.
class _SampleGuard {
 public:
  _SampleGuard() : raised_(_executionLevel() < kLevelTask) {
    if (raised_) {
      KeRaiseIrql(HIGH_LEVEL, &old_);
    } else {
      // Remembering the earlier state lets guards nest: an inner one does not switch interrupts on
      // while an outer one still needs them off.
      enabled_ = machine::interruptsEnabled();
      machine::disableInterrupts();
    }
  }
  ~_SampleGuard() {
    if (raised_)
      KeLowerIrql(old_);
    else if (enabled_)
      machine::enableInterrupts();
  }
  _SampleGuard(const _SampleGuard&) = delete;
  _SampleGuard& operator=(const _SampleGuard&) = delete;

 private:
  bool raised_;
  bool enabled_ = false;
  KIRQL old_ = 0;
};

// Interrupts off for the time of a sample, whatever the level.
class _InterruptsOff {
 public:
  _InterruptsOff() : enabled_(machine::interruptsEnabled()) { machine::disableInterrupts(); }
  ~_InterruptsOff() {
    if (enabled_) machine::enableInterrupts();
  }
  _InterruptsOff(const _InterruptsOff&) = delete;
  _InterruptsOff& operator=(const _InterruptsOff&) = delete;

 private:
  bool enabled_;
};

// A real-time context knows its processor; otherwise Windows is asked. The answer holds only as
// long as the caller cannot be moved, so code that depends on it must block that first.
uint8_t _processorIndex() {
  ExecutionContext* context = _currentContext();
  if (context != nullptr) return context->processor;
  return uint8_t(KeGetCurrentProcessorNumber());
}

// Runs work on cpu and waits. On the caller's own processor it runs in place
// at DISPATCH_LEVEL, which keeps the thread there, rather than waiting for a
// deferred call that could only run after the wait.
template <typename Work>
void _onCpu(Cpu* cpu, Work&& work) {
  if (cpu->isWindowsCpu() && _executionLevel() == kLevelWindows && uint32_t(cpu->index) == _currentProcessorIndex()) {
    KIRQL old = KeRaiseIrqlToDpcLevel();
    work();
    KeLowerIrql(old);
    return;
  }
  _runOnCpu(cpu, work);
}

// Sets what the measurement from calibrationStart to calibrationEnd (elapsed
// master time, ending at endTime) gives, where the clock does not know it.
void _applyMeasurement(HardwareClock* clock, int64_t elapsed, int64_t endTime) {
  ClockCalibration record = clock->parameters();
  // Frequencies set in prepare are kept; just an unknown one is measured. If no time elapsed it
  // stays 0, and the clock cannot become master.
  if (record.frequency == 0 && elapsed > 0)
    record.frequency = _mulDiv(clock->calibrationEnd - clock->calibrationStart, kUnitsPerSecond, elapsed);
  // Chosen so that calibrationEnd converts to endTime. At 1,000,000 Hz, an end value of 500,000
  // and an end time of 20,000,000 units (2 s), the offset is 2,000,000 - 500,000 = 1,500,000.
  if (record.offset == 0) record.offset = _mulDiv(record.frequency, endTime, kUnitsPerSecond) - clock->calibrationEnd;
  record.switchValue = 0;
  record.previousFrequency = record.frequency;
  record.previousOffset = record.offset;
  clock->_publish(record);
}

// Pins the calling system thread to the machine's last processor.
void _pinToLastProcessor() {
  ULONG count = KeQueryActiveProcessorCount(nullptr);
  // An affinity mask has 64 bits, so the thread is left unpinned on larger machines. With 8
  // processors the mask is 0x80.
  if (count > 0 && count <= 64) KeSetSystemAffinityThreadEx(KAFFINITY(1) << (count - 1));
}

}  // namespace

// ---- HardwareClock ---------------------------------------------------------

HardwareClock::HardwareClock(Clocks* clocks, int32_t width) : _HwComponent<Clocks>(clocks), width_(width) {
  // For a 24-bit counter mask is 0xFFFFFF and backTolerance 0x7FFFFF. A 64-bit counter must skip
  // this, since shifting by 64 is undefined.
  if (width < 64) {
    mask = (int64_t(1) << width) - 1;
    backTolerance = mask >> 1;
  }
}

// Clearing the last point makes the next calibration point a mere starting point, and lastFull at
// 0 restarts the upper bits of the extended count.
void HardwareClock::resetCalibration() {
  lastTime = 0;
  lastValue = 0;
  sequence = 0;
  __atomic_store_n(&lastFull, 0, __ATOMIC_RELEASE);
}

int32_t HardwareClock::prepareWake() {
  resetCalibration();
  return prepare();
}

// Widens a narrow reading with the upper bits of the last extended value. A drop of more than
// about half the range is taken as a wrap: in 24 bits, 0x1FFFFF0 followed by 0x000010 gives
// 0x2000010. A smaller drop adds nothing. The counter must therefore be read at least once per
// half wrap period, or a wrap goes unnoticed.
int64_t HardwareClock::extendCounter(int64_t value) {
  if (getWidth() >= 64) return value;
  int64_t old = __atomic_load_n(&lastFull, __ATOMIC_ACQUIRE);
  for (;;) {
    const int64_t low = value & mask;
    int64_t extended = low | (old & ~mask);
    if (low - (old & mask) < -backTolerance) extended += mask + 1;
    // On failure old is reloaded with the other reader's value and the extension is computed
    // afresh, so a wrap already counted is not lost.
    if (__atomic_compare_exchange_n(&lastFull, &old, extended, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return extended;
  }
}

int64_t HardwareClock::readExtended() {
  const int64_t value = read();
  return getWidth() < 64 ? extendCounter(value) : value;
}

// Copies the current record and retries if sequence moved meanwhile. One publish writes only the
// slot that is not current; a second one could overwrite the slot being copied, but by then
// sequence has changed.
ClockCalibration HardwareClock::parameters() const {
  for (;;) {
    const int32_t before = __atomic_load_n(&sequence, __ATOMIC_ACQUIRE);
    const ClockCalibration* record = __atomic_load_n(&current, __ATOMIC_ACQUIRE);
    ClockCalibration copy;
    copy.frequency = __atomic_load_n(&record->frequency, __ATOMIC_RELAXED);
    copy.offset = __atomic_load_n(&record->offset, __ATOMIC_RELAXED);
    copy.switchValue = __atomic_load_n(&record->switchValue, __ATOMIC_RELAXED);
    copy.previousFrequency = __atomic_load_n(&record->previousFrequency, __ATOMIC_RELAXED);
    copy.previousOffset = __atomic_load_n(&record->previousOffset, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&sequence, __ATOMIC_RELAXED) == before) return copy;
  }
}

// Fills the idle slot, then makes it current, then advances sequence. That order is what
// parameters relies on. Two writers on the same clock would pick the same slot, so publishing must
// not overlap.
void HardwareClock::_publish(const ClockCalibration& record) {
  ClockCalibration* spare = current == &records[0] ? &records[1] : &records[0];
  __atomic_store_n(&spare->frequency, record.frequency, __ATOMIC_RELAXED);
  __atomic_store_n(&spare->offset, record.offset, __ATOMIC_RELAXED);
  __atomic_store_n(&spare->switchValue, record.switchValue, __ATOMIC_RELAXED);
  __atomic_store_n(&spare->previousFrequency, record.previousFrequency, __ATOMIC_RELAXED);
  __atomic_store_n(&spare->previousOffset, record.previousOffset, __ATOMIC_RELAXED);
  __atomic_store_n(&current, spare, __ATOMIC_RELEASE);
  __atomic_add_fetch(&sequence, 1, __ATOMIC_ACQ_REL);
}

void HardwareClock::_setKnownFrequency(int64_t frequency) {
  // The offset already in use is carried over; with the previous pair equal to the new one,
  // conversions use one set of parameters.
  ClockCalibration record = parameters();
  record.frequency = frequency;
  record.previousFrequency = frequency;
  record.previousOffset = record.offset;
  record.switchValue = 0;
  _publish(record);
}

// Computes (value + offset) * unitsPerSecond / frequency in 128 bits. At 1,000,000 Hz with offset
// 1,500,000, tick 500,000 becomes 20,000,000 units. An unknown frequency gives 0.
int64_t HardwareClock::ticksToUnits(int64_t value, int64_t unitsPerSecond) {
  const ClockCalibration c = parameters();
  if (c.frequency == 0) return 0;
  // A reading taken before the last recalibration is converted with the parameters valid back
  // then, so its time does not shift afterwards.
  if (value < c.switchValue) {
    if (c.previousFrequency != 0) return int64_t(i128(unitsPerSecond) * (i128(value) + c.previousOffset) / c.previousFrequency);
    _log("Clock conversion uses invalid last params");
  }
  return int64_t(i128(unitsPerSecond) * (i128(value) + c.offset) / c.frequency);
}

// Takes one pair of counter value and true time and steers the clock toward it. The first pair is
// just stored; a pair that does not advance in both parts changes no parameters but becomes the
// new starting point.
void HardwareClock::addCalibrationPoint(int64_t value, int64_t time) {
  if (lastValue != 0 && lastTime != 0 && value > lastValue && time > lastTime) {
    const ClockCalibration c = parameters();
    int64_t error = time - ticksToUnits(value, kUnitsPerSecond);
    int64_t factor = kUnitsPerSecond;
    if (sequence > 0 && c.frequency != 0) {
      // The correction is bounded to 10000 units (1 ms), or more for clocks slower than 1500 Hz.
      // With an error of 50000, 10000 are worked off gradually and the remaining 40000 are jumped
      // at once through the offset.
      int64_t limit = 15000000 / c.frequency;
      if (limit < 10000) limit = 10000;
      if (error > limit) error = limit;
      if (error < -limit) error = -limit;
      // Scales the frequency so that the error vanishes over about one second. For 10,000,000
      // ticks in 10,000,000 units and an error of 1000, the factor is 9,999,000. Dividing by that
      // lower frequency makes the clock's time gain some 1000 units in the next second.
      factor = 100000000000000 / (kUnitsPerSecond + error);
    } else {
      // Without an earlier measurement there is nothing to steer from: the measured frequency is
      // taken as it is, and value converts to time itself.
      error = 0;
    }
    const int64_t newFrequency = int64_t(i128(factor) * (value - lastValue) / (time - lastTime));
    // Places value at time - error, which is the time the old parameters gave it unless the error
    // was bounded. The conversion thus continues without a step.
    const int64_t newOffset = int64_t(i128(newFrequency) * (time - error) / kUnitsPerSecond) - value;
    _publish({newFrequency, newOffset, value, c.frequency, c.offset});
  }
  lastValue = value;
  lastTime = time;
  __atomic_add_fetch(&samples, 1, __ATOMIC_RELEASE);
}

// The ACPI timer's 2^24 ticks at 3,579,545 Hz last about 4.69 s. 0 stands for a full 64-bit
// counter or an unknown frequency.
int64_t HardwareClock::wrapPeriod() {
  const int64_t f = frequency();
  if (getWidth() >= 64 || f == 0) return 0;
  return _mulDiv(mask + 1, kUnitsPerSecond, f);
}

// Extended readings let the wait run across a wrap. With an unknown frequency ticks is 0 and the
// method returns at once.
void HardwareClock::busyWait(int64_t time) {
  const int64_t ticks = _mulDiv(frequency(), time, kUnitsPerSecond);
  const int64_t start = readExtended();
  while (readExtended() - start < ticks) __builtin_ia32_pause();
}

// ---- TscClock --------------------------------------------------------------

namespace {

// The clock whose offsets a dedicated boot measures, and the boots inside
// such a measurement: the end of the adjustment waits for them.
std::atomic<TscClock*> _adjustingTsc{nullptr};
std::atomic<int32_t> _boundMeasurements{0};
constexpr int64_t kMeasurementPoll = 10000;  // 1 ms

void _measureAdjustingTsc() {
  // Counted before the pointer is read: stopAdjustment clears the pointer and then waits for the
  // count, so a measurement either finds null or is waited for.
  _boundMeasurements.fetch_add(1);
  if (TscClock* tsc = _adjustingTsc.load()) tsc->_measureOffsets();
  _boundMeasurements.fetch_sub(1);
}

}  // namespace

TscClock::TscClock(Clocks* clocks) : HardwareClock(clocks, 64) {
  // Without a Windows processor to rotate over, _samplingRound requests samples by a broadcast
  // interrupt.
  broadcast = clocks->cpus == nullptr || clocks->cpus->windowsCount == 0;
  KeInitializeMutex(&measureMutex, 0);
}

// The thread works on this object, so it is stopped before the memory goes.
TscClock::~TscClock() { stopAdjustment(); }

int64_t TscClock::read() {
  // Offsets count only while adjustment runs; otherwise the bare counter is returned.
  if (!adjusting) return int64_t(machine::rdtsc());
  const uint8_t index = _processorIndex();
  Cpu* cpu = Cpus::_current != nullptr ? Cpus::_current->cpu(index) : nullptr;
  if (cpu != nullptr && cpu->isDedicated()) {
    uint32_t aux = 0;
    const uint64_t tsc = machine::rdtscp(&aux);
    // RDTSCP delivers counter and auxiliary value in one instruction, so both come from the same
    // processor without blocking interrupts. The value is a signed offset: 0xFFFFFF9C subtracts
    // 100.
    return int64_t(tsc + uint64_t(int64_t(int32_t(aux))));
  }
  _InterruptsOff off;
  // The thread may have moved since the first lookup, so the index is fetched again with
  // interrupts off. Counter and offset then belong to the same processor.
  const uint8_t here = _processorIndex();
  return int64_t(machine::rdtsc() + uint64_t(int64_t(here < 64 ? offsets[here] : 0)));
}

int32_t TscClock::startAdjustment() {
  // Starting twice is harmless. A single processor needs no offsets, and without RDTSCP the
  // dedicated path in read could not work.
  if (adjusting || _moduleFlag("DisableAdjustTsc")) return 0;
  Cpus* cpus = owner()->cpus;
  if (cpus == nullptr || cpus->cpuCount() < 2 || cpus->info == nullptr ||
      !(cpus->info->features & kFeatureRdtscp))
    return 0;
  // Ticks per 100 ns unit: at 3 GHz an offset moves by at most 300 ticks per pass.
  maxStep = int32_t(frequency() / kUnitsPerSecond);
  for (int i = 0; i < 64; ++i) {
    samples[i] = 0;
    offsets[i] = 0;
    initialised[i] = 0;
  }
  stop = false;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &_adjustThread, this);
  if (!NT_SUCCESS(status)) {
    SourcePosition position(kSource, 579);
    XNtError error("PsCreateSystemThread", status);
    _throwException(position, error);
  }
  // The reference keeps the thread object valid for the later wait once the handle is closed.
  ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &adjustThread, nullptr);
  ZwClose(handle);
  // Set after the offsets were zeroed, because read starts to apply them from here on. The clock
  // is registered before the hook so that a boot calling the hook finds it.
  adjusting = true;
  _adjustingTsc.store(this);
  _measureTscOffsets = &_measureAdjustingTsc;
  return 0;
}

void TscClock::stopAdjustment() {
  if (!adjusting) return;
  TscClock* self = this;
  // Withdraws the clock from the boots first, then polls every millisecond until measurements
  // already begun have left it.
  if (_adjustingTsc.compare_exchange_strong(self, nullptr)) {
    _measureTscOffsets = nullptr;
    while (_boundMeasurements.load() != 0) {
      LARGE_INTEGER interval;
      interval.QuadPart = -kMeasurementPoll;
      KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
  }
  // The thread looks at stop after its 500 ms sleep, well inside the 5 s limit.
  stop = true;
  if (adjustThread != nullptr) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kThreadStopTimeout;
    KeWaitForSingleObject(adjustThread, Executive, KernelMode, FALSE, &timeout);
    ObDereferenceObject(adjustThread);
    adjustThread = nullptr;
  }
  adjusting = false;
}

void TscClock::_adjustThread(void* context) {
  auto* self = static_cast<TscClock*>(context);
  _pinToLastProcessor();
  while (!self->stop) {
    LARGE_INTEGER interval;
    interval.QuadPart = -kCalibrationTime;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // Checked again after the sleep, so a stop request does not set off another measurement.
    if (self->stop) break;
    self->_measureOffsets();
  }
  PsTerminateSystemThread(0);
}

// Evaluates the samples of the previous round before requesting new ones, because the interrupts
// sent by a round are not waited for. The mutex keeps the adjusting thread and booting processors
// from mixing their rounds.
void TscClock::_measureOffsets() {
  KeWaitForSingleObject(&measureMutex, Executive, KernelMode, FALSE, nullptr);
  _adjustPass();
  _samplingRound();
  KeReleaseMutex(&measureMutex, FALSE);
}

// Turns samples into offsets that bring a processor's counter level with that of the default
// processor. A reference sample of 1,000,500 against 1,000,200 gives +300.
void TscClock::_adjustPass() {
  Cpus* cpus = owner() != nullptr ? owner()->cpus : nullptr;
  const int32_t reference = cpus != nullptr ? cpus->defaultCpu : 0;
  const uint64_t referenceSample = reference >= 0 && reference < 64 ? samples[reference] : 0;
  for (int i = 0; i < 64; ++i) {
    const uint64_t sample = samples[i];
    if (sample == 0) {
      // A processor that delivered no sample starts over: its next one sets the offset in full
      // instead of being limited.
      initialised[i] = 0;
      continue;
    }
    // Nothing can be compared without the reference; the samples are still dropped below.
    if (referenceSample == 0) break;
    const int64_t difference = int64_t(referenceSample - sample);
    if (!initialised[i]) {
      offsets[i] = int32_t(uint32_t(uint64_t(difference)));
      initialised[i] = 1;
      continue;
    }
    const int64_t step = difference - offsets[i];
    // Differences beyond 31 bits do not fit the stored offset and are skipped.
    if (step > 0x7FFFFFFE || step < -0x7FFFFFFE) continue;
    // Later changes go in small steps so that time does not jump: with maxStep 300, a deviation of
    // 1000 is worked off as 300, 300, 300 and 100.
    const int64_t limited = step > maxStep ? maxStep : (step < -maxStep ? -maxStep : step);
    offsets[i] = int32_t(offsets[i] + limited);
  }
  // Old samples must not meet those of the next round, which were taken at another moment.
  for (int i = 0; i < 64; ++i) samples[i] = 0;
}

void TscClock::_samplingRound() {
  Cpus* cpus = owner()->cpus;
  if (cpus == nullptr || !cpus->apic) return;
  LocalApic* apic = cpus->apic.get();
  if (broadcast) {
    apic->broadcast(uint8_t(kVectorTscIpi));
    return;
  }
  if (cpus->windowsCount <= 0) return;
  // Takes one Windows processor per round in turn; with four of them the targets run 0, 1, 2, 3,
  // 0. The mask relies on Windows processors having the lowest indexes.
  const int32_t target = rotation++ % cpus->windowsCount;
  const KAFFINITY previous = KeSetSystemAffinityThreadEx(KAFFINITY(1) << target);
  {
    // Keeps the requests and the local reading close together, as an interruption between them
    // would show up as a false offset.
    _InterruptsOff off;
    for (int32_t i = 0; i < cpus->cpuCount(); ++i) {
      Cpu* cpu = cpus->cpu(i);
      if (cpu->isDedicated() && cpu->isBooted()) apic->send(uint32_t(cpu->apicId), uint8_t(kVectorTscIpi), false);
    }
    const uint8_t here = _processorIndex();
    if (here < 64) samples[here] = machine::rdtsc();
  }
  KeRevertToUserAffinityThreadEx(previous);
}

// ---- the other clocks ------------------------------------------------------

HpetClock::HpetClock(Clocks* clocks, HpetChip* chip) : HardwareClock(clocks, 32), chip(chip) {}

// The chip states its own frequency, so nothing has to be measured.
int32_t HpetClock::prepare() {
  _setKnownFrequency(int64_t(chip->frequency));
  return 0;
}

// Cut to 32 bits to agree with the width passed to the constructor, on which the wrap handling
// depends.
int64_t HpetClock::read() { return int64_t(chip->readCounter() & 0xFFFFFFFFu); }

LocalApicTimerClock::LocalApicTimerClock(Clocks* clocks, Cpus* cpus)
    : HardwareClock(clocks, 32), cpus(cpus) {}

void LocalApicTimerClock::resetCalibration() {
  HardwareClock::resetCalibration();
  available = false;
}

// Starts the timer on the Windows processors one by one, since read uses the local APIC of
// whichever processor it runs on. One failure makes the clock unavailable, yet prepare returns 0
// so that other clocks can serve.
int32_t LocalApicTimerClock::prepare() {
  failed = false;
  for (int32_t i = 0; i < cpus->cpuCount(); ++i) {
    Cpu* cpu = cpus->cpu(i);
    if (!cpu->isWindowsCpu()) continue;
    bool started = false;
    LocalApic* apic = cpus->apic.get();
    _onCpu(cpu, [&started, apic] { started = apic->startFreeRunningTimer(); });
    if (!started) {
      _log("Could not setup local APIC timer for calibration");
      failed = true;
    }
  }
  available = !failed;
  return 0;
}

int32_t LocalApicTimerClock::claim() {
  if (!cpus->apic->startFreeRunningTimer())
    return _reportError(QXERROR_INTERNAL, "Local Apic Timer already used", kSource, 870);
  return 0;
}

// The timer counts down, and negating it modulo 2^32 makes it count up: 0xFFFFFFFF becomes 1 and
// 0xFFFFFFFE becomes 2.
int64_t LocalApicTimerClock::read() { return int64_t(uint32_t(0u - cpus->apic->readTimerCurrentCount())); }

PmTimerClock::PmTimerClock(Clocks* clocks, _BiosInterface* bios) : HardwareClock(clocks, 24), bios(bios) {}

int32_t PmTimerClock::prepare() {
  port = uint16_t(bios->getPmTimerPort());
  if (port == 0) return _reportError(QXERROR_NOT_FOUND, "PM-Timer port not available", kSource, 946);
  // The rate is fixed by the ACPI standard and needs no measurement.
  _setKnownFrequency(3579545);
  uint32_t first = machine::inl(port);
  if (first == 0) {
    LARGE_INTEGER start, now;
    KeQueryTickCount(&start);
    // The tick limit alone would never end on a stopped clock; the read
    // count bounds the wait as well.
    uint32_t reads = 0;
    do {
      first = machine::inl(port);
      KeQueryTickCount(&now);
    } while (first == 0 && now.QuadPart - start.QuadPart < 1000 && ++reads < kMaxPmTimerReads);
  }
  // Two consecutive reads must differ, otherwise the counter is taken as stopped.
  if (first == 0 || machine::inl(port) == first)
    return _reportError(QXERROR_INTERNAL, "PM-Timer not running", kSource, 963);
  return 0;
}

// Bits above the 24-bit width are removed by the mask in extendCounter.
int64_t PmTimerClock::read() { return int64_t(machine::inl(port)); }

int32_t PerformanceCounterClock::prepare() {
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  _setKnownFrequency(frequency.QuadPart);
  return 0;
}

int64_t PerformanceCounterClock::read() {
  // The Windows call is not made at real-time task level or above; callers there receive 0 instead
  // of a count.
  if (_executionLevel() >= kLevelTask) return 0;
  return KeQueryPerformanceCounter(nullptr).QuadPart;
}

IntervalCounterClock::IntervalCounterClock(Clocks* clocks) : HardwareClock(clocks, 64) { derived = 1; }

int32_t IntervalCounterClock::prepare() {
  // Here the frequency field holds 100 ns units per Windows tick, commonly 156250, not ticks per
  // second. read uses it as a divisor.
  _setKnownFrequency(int64_t(KeQueryTimeIncrement()));
  return 0;
}

// Derived from the master rather than from hardware: with now - base at 1,562,500 and an increment
// of 156,250 the count is 10. ClockAdjuster sets base so that this follows Windows' tick count.
int64_t IntervalCounterClock::read() {
  HardwareClock* master = owner()->masterClock();
  const int64_t now = master->ticksToUnits(master->readExtended(), kUnitsPerSecond);
  const int64_t increment = frequency();
  return increment == 0 ? 0 : (now - base) / increment;
}

int32_t WindowsSystemTimeClock::prepare() {
  _setKnownFrequency(kUnitsPerSecond);
  return 0;
}

int64_t WindowsSystemTimeClock::read() {
  if (_executionLevel() >= kLevelTask) return 0;
  LARGE_INTEGER time;
  KeQuerySystemTime(&time);
  return time.QuadPart;
}

// ---- pair sampling and the waiting functions --------------------------------

void _sampleClockPair(HardwareClock* a, HardwareClock* b) {
  // Makes ten attempts and keeps the one with the shortest window between the two readings of b,
  // since a delay in between blurs the match. For b readings 1000 and 1040, the reading of a is
  // paired with 1020.
  int64_t bestWindow = INT64_MAX, bestA = 0, bestMiddle = 0;
  for (int n = 0; n < 10; ++n) {
    int64_t b1, av, b2;
    {
      // The guard spans one attempt, so interrupts get through between attempts.
      _SampleGuard guard;
      b1 = b->readExtended();
      av = a->readExtended();
      b2 = b->readExtended();
    }
    if (b2 - b1 < bestWindow) {
      bestWindow = b2 - b1;
      bestA = av;
      bestMiddle = b1 + (b2 - b1) / 2;
    }
  }
  // b supplies the true time; a is the clock being corrected.
  a->addCalibrationPoint(bestA, b->ticksToUnits(bestMiddle, kUnitsPerSecond));
}

// Returns extended ticks, not time units; without a master it throws.
int64_t _readMasterClock() {
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  if (master == nullptr) _noMaster(1259);
  return master->readExtended();
}

// Negative intervals are relative for Windows. At levels other than the Windows and task levels
// there is nothing to wait on, and the call returns at once.
void _sleep(int64_t time) {
  const uint8_t level = _executionLevel();
  if (level == kLevelWindows) {
    LARGE_INTEGER interval;
    interval.QuadPart = -time;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  } else if (level == kLevelTask) {
    _waitOneStep(time);
  }
}

void _delay(int64_t time) {
  // Waits above 1 ms give up the processor if interrupts are on; shorter ones, or those with
  // interrupts off, spin on the master clock.
  if (time > 10000 && _interruptsEnabled()) {
    _sleep(time);
    return;
  }
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  if (master == nullptr) _noMaster(1259);
  master->busyWait(time);
}

// Tests before sleeping, so a condition already met costs no wait. A count of 0 returns false
// without a test.
bool _pollUntil(const _Closure<bool()>& condition, int32_t count, int64_t interval) {
  for (int32_t n = 0; n < count; ++n) {
    if (condition.invoke()) return true;
    _sleep(interval);
  }
  return false;
}

// ---- clock threads ----------------------------------------------------------

_ClockThread::~_ClockThread() { stopThread(); }

void _ClockThread::start(int32_t line) {
  if (thread != nullptr) return;
  // Cleared before the thread exists, or _pause would end a restarted thread at once.
  stop = false;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, &_entry, this);
  if (!NT_SUCCESS(status)) {
    SourcePosition position(kSource, line);
    XNtError error("PsCreateSystemThread", status);
    _throwException(position, error);
  }
  ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &thread, nullptr);
  ZwClose(handle);
}

void _ClockThread::stopThread() {
  if (thread == nullptr) return;
  stop = true;
  LARGE_INTEGER timeout;
  timeout.QuadPart = kThreadStopTimeout;
  if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
    // The thread still runs on this component: letting go of it now would
    // leave it running on freed memory once the component is deleted.
    _logWarning("A clock thread did not stop within 5 s");
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  }
  ObDereferenceObject(thread);
  thread = nullptr;
}

bool _ClockThread::_pause(int64_t time) {
  // Sleeps in slices of at most 100 ms so that a stop is seen well within
  // the 5 s the stopping side waits.
  while (time > 0 && !stop) {
    // A pause of 2,500,000 units becomes slices of 1,000,000, 1,000,000 and 500,000.
    const int64_t slice = time < 1000000 ? time : 1000000;
    LARGE_INTEGER interval;
    interval.QuadPart = -slice;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    time -= slice;
  }
  return !stop;
}

void _ClockThread::_entry(void* context) {
  auto* self = static_cast<_ClockThread*>(context);
  _pinToLastProcessor();
  self->_run();
  PsTerminateSystemThread(0);
}

// Finds the clock that wraps soonest and sets the reading interval to half its period, as
// extendCounter requires. With the ACPI timer that is about 2.3 s; without a narrow clock the 120
// s cap gives 60 s.
int32_t OverrunProtector::startProtection() {
  Clocks* clocks = owner();
  if (!clocks->usage.tryLockShared()) return QXERROR_NOT_READY;
  int64_t shortest = kMaxProtectorPeriod;
  for (int32_t i = 0; i < clocks->count; ++i) {
    HardwareClock* clock = clocks->list[i].get();
    if (!clock->isAvailable()) continue;
    const int64_t period = clock->wrapPeriod();
    if (period > 0 && period < shortest) shortest = period;
  }
  interval = shortest / 2;
  // Released before start, which may throw and would otherwise leave the lock held.
  clocks->usage.unlock();
  start(1580);
  return 0;
}

void OverrunProtector::_pass() {
  Clocks* clocks = owner();
  if (!clocks->usage.tryLockShared()) return;
  for (int32_t i = 0; i < clocks->count; ++i) {
    HardwareClock* clock = clocks->list[i].get();
    // The reading itself is the purpose: it stores the current upper bits in lastFull.
    if (clock->isAvailable() && clock->getWidth() < 64) clock->readExtended();
  }
  clocks->usage.unlock();
}

void OverrunProtector::_run() {
  while (_pause(interval)) _pass();
}

void ClockAdjuster::_pass() {
  Clocks* clocks = owner();
  HardwareClock* master = clocks->masterClock();
  if (!clocks->usage.tryLockShared()) return;
  HardwareClock* reference = clocks->externalReference;
  // The master is corrected first so that the clocks below are compared with its new parameters.
  if (reference != nullptr) _sampleClockPair(master, reference);
  for (int32_t i = 0; i < clocks->count; ++i) {
    HardwareClock* clock = clocks->list[i].get();
    if (clock == master || clock == reference) continue;
    if (clock->getIndex() == 5) {
      if (_executionLevel() < kLevelTask) {
        LARGE_INTEGER ticks;
        KeQueryTickCount(&ticks);
        auto* interval = static_cast<IntervalCounterClock*>(clock);
        // Start of the tick count in master time: now 2,000,000,000 less 10,000 ticks of 156,250
        // gives 437,500,000, from which read obtains 10,000 again.
        interval->base = master->ticksToUnits(master->readExtended(), kUnitsPerSecond) -
                         ticks.QuadPart * int64_t(KeQueryTimeIncrement());
      }
      continue;
    }
    // Derived clocks are skipped because they are computed from the master and would only be
    // compared with themselves.
    if (clock->isAvailable() && !clock->derived) _sampleClockPair(clock, master);
  }
  clocks->usage.unlock();
}

void ClockAdjuster::_run() {
  while (_pause(kUnitsPerSecond)) _pass();
}

// ---- Clocks -----------------------------------------------------------------

Clocks::Clocks(HwComponent* hardware, _BiosInterface* bios, Cpus* cpus, HpetChip* hpet)
    : _HwComponent<HwComponent>(hardware), bios(bios), cpus(cpus), hpet(hpet) {}

Clocks::~Clocks() {
  // The threads walk the clock list, so they must end before the clocks are released.
  stopThreads();
  for (auto& clock : list) clock.reset();
  if (_instance == this) _instance = nullptr;
}

void Clocks::_add(HardwareClock* clock) {
  // The list order decides which clock _chooseMaster prefers, while table finds a clock by its
  // fixed index.
  list[count++] = clock;
  table[clock->getIndex()] = clock;
}

int32_t Clocks::prepare() {
  _instance = this;
  if (!overrunProtector) overrunProtector = new OverrunProtector(this);
  if (!clockAdjuster) clockAdjuster = new ClockAdjuster(this);
  // The clocks are created once; only unprepare, which resets count, lets a later call build them
  // again.
  if (count != 0) return 0;
  const uint64_t features = cpus != nullptr && cpus->info != nullptr ? cpus->info->features : 0;
  const bool realTime = _realTimeError == 0;
  // The TSC must run at a constant rate. With several processors it also needs RDTSCP and a
  // working real-time side, on which its offsets per processor depend.
  if ((features & kFeatureTsc) && (features & kFeatureInvariantTsc) &&
      (cpus->cpuCount() < 2 || ((features & kFeatureRdtscp) && realTime)))
    _add(new TscClock(this));
  if (hpet != nullptr && hpet->state == kActive) _add(new HpetClock(this, hpet));
  if (cpus != nullptr && cpus->apic && cpus->apic->state == kActive && !(features & kFeatureTscDeadline))
    _add(new LocalApicTimerClock(this, cpus));
  if (!_moduleFlag("DisablePmTimer") && bios != nullptr && bios->hasPmTimer()) _add(new PmTimerClock(this, bios));
  // Added without conditions, so a machine lacking the hardware clocks above still has candidates
  // for the master.
  _add(new PerformanceCounterClock(this));
  _add(new IntervalCounterClock(this));
  _add(new WindowsSystemTimeClock(this));
  return 0;
}

void Clocks::unprepare() {
  for (int32_t i = 0; i < count; ++i) list[i].reset();
  // These are plain pointers to the clocks just released, so they are cleared together with
  // master.
  for (auto& entry : table) entry = nullptr;
  count = 0;
  master = nullptr;
}

// Returns the first listed clock with a known frequency that is not excluded. Index 0 is the TSC,
// which a setting can bar.
HardwareClock* Clocks::_chooseMaster() {
  const bool tscAllowed = !_moduleFlag("DisableTscMaster");
  for (int32_t i = 0; i < count; ++i) {
    HardwareClock* clock = list[i].get();
    if (clock->getIndex() == 0 && !tscAllowed) continue;
    if (clock->frequency() != 0 && clock->excluded == 0) return clock;
  }
  return nullptr;
}

// Measures the available clocks over the same 500 ms against a provisional reference. A TSC whose
// frequency is still unknown is passed over at first, then gains one here and, standing first in
// the list, is chosen as master at the end.
int32_t Clocks::_calibrateAll() {
  HardwareClock* reference = _chooseMaster();
  if (reference == nullptr) return _reportError(QXERROR_INTERNAL, "No reference master clock available", kSource, 1318);
  master = reference;
  auto calibrated = [](HardwareClock* clock) { return clock->isAvailable() && !clock->derived; };
  for (int32_t i = 0; i < count; ++i)
    if (calibrated(list[i].get())) list[i]->readExtended();
  {
    // One guard around the whole loop makes the start values belong to nearly the same moment; the
    // end values are taken the same way.
    _SampleGuard guard;
    for (int32_t i = 0; i < count; ++i)
      if (calibrated(list[i].get())) list[i]->calibrationStart = list[i]->readExtended();
  }
  _sleep(kCalibrationTime);
  {
    _SampleGuard guard;
    for (int32_t i = 0; i < count; ++i)
      if (calibrated(list[i].get())) list[i]->calibrationEnd = list[i]->readExtended();
  }
  // Subtracting the conversion of 0 cancels the offset: at 10 MHz with offset 500, a difference of
  // 5,000,000 ticks gives 5,000,500 - 500 = 5,000,000 units.
  const int64_t elapsed = reference->ticksToUnits(reference->calibrationEnd - reference->calibrationStart, kUnitsPerSecond) -
                          reference->ticksToUnits(0, kUnitsPerSecond);
  const int64_t endTime = reference->ticksToUnits(reference->calibrationEnd, kUnitsPerSecond);
  for (int32_t i = 0; i < count; ++i)
    if (calibrated(list[i].get())) _applyMeasurement(list[i].get(), elapsed, endTime);
  master = _chooseMaster();
  if (master == nullptr) return _reportError(QXERROR_INTERNAL, "No master clock", kSource, 1364);
  return 0;
}

// Measures a single clock against the existing master. It spins for about 600 ms in total instead
// of sleeping, and a clock that cannot be claimed is reported and left unmeasured.
int32_t Clocks::_calibrate(HardwareClock* clock) {
  HardwareClock* reference = masterClock();
  int32_t code = clock->claim();
  if (code != 0) return _reportError(code, "Failed to initialize clock", kSource, 388);
  clock->readExtended();
  reference->busyWait(1000000);
  int64_t masterStart, masterEnd;
  {
    // Both clocks are read back to back, as an interrupt in between would count as elapsed time
    // for one of them.
    _InterruptsOff off;
    masterStart = reference->readExtended();
    clock->calibrationStart = clock->readExtended();
  }
  reference->busyWait(kCalibrationTime);
  {
    _InterruptsOff off;
    masterEnd = reference->readExtended();
    clock->calibrationEnd = clock->readExtended();
  }
  const int64_t elapsed = reference->ticksToUnits(masterEnd, kUnitsPerSecond) -
                          reference->ticksToUnits(masterStart, kUnitsPerSecond);
  const int64_t endTime = reference->ticksToUnits(masterEnd, kUnitsPerSecond);
  _applyMeasurement(clock, elapsed, endTime);
  return 0;
}

int32_t Clocks::activate() {
  const int32_t code = _calibrateAll();
  if (code != 0) return _reportError(code, "Failed to calibrate hardware clocks", kSource, 1199);
  HardwareClock* tsc = table[0];
  // Must follow the calibration, because the step limit is derived from the TSC's frequency.
  // Offsets are maintained only when the TSC is the master.
  if (tsc != nullptr && master == tsc) static_cast<TscClock*>(tsc)->startAdjustment();
  return 0;
}

void Clocks::deactivate() {
  if (table[0] != nullptr) static_cast<TscClock*>(table[0])->stopAdjustment();
}

HardwareClock* Clocks::masterClock() {
  // Read once, so the pointer tested is the pointer returned.
  HardwareClock* clock = master;
  if (clock == nullptr) _noMaster(1259);
  return clock;
}

// Needs prepare for the two thread objects and activate for a master, which the adjuster's pass
// demands. A failed overrun protection is reported, but the adjuster starts all the same.
void Clocks::startThreads() {
  int32_t code = overrunProtector->startProtection();
  if (code != 0) _reportError(code, "Failed to start overrun protection", kSource, 1580);
  clockAdjuster->start(1653);
}

void Clocks::stopThreads() {
  // The destructor calls this too, when prepare may not have created the objects.
  if (clockAdjuster) clockAdjuster->stopThread();
  if (overrunProtector) overrunProtector->stopThread();
}

}  // namespace QXC
