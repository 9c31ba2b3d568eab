/*
 * Programs a processor's one-shot timer either as an absolute time-stamp deadline or as a local
 * APIC count-down. enable checks that real-time mode is usable, obtains the tick frequency, then
 * sets up and unmasks the APIC timer on the target processor; arm later converts a delay to ticks
 * with that frequency. The frequencies are static and shared between timers, so enable has to
 * succeed before arm yields a meaningful time.
 */
#include "hw/timer.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/clocks.h"
#include "hw/cpus.h"
#include "hw/ipi.h"
#include "hw/debuglog.h"
#include "machine/instructions.h"
#include "qxerror.h"

namespace QXC {
namespace {

constexpr const char* kSource = "hw\\timer";

bool _realTimeDisabled() { return HwComponent::_realTimeError != 0; }

LocalApic* _apicOf(Cpu* cpu) { return cpu->owner()->apic.get(); }

HardwareClock* _clock(int32_t index) {
  return Clocks::_instance != nullptr ? Clocks::_instance->clock(index) : nullptr;
}

// Masks the timer on its processor.
bool _disable(HardwareTimer* timer) {
  Cpu* cpu = timer->cpu;
  _runOnCpu(cpu, [cpu] { _apicOf(cpu)->maskTimer(); });
  timer->enabled = 0;
  return true;
}

}  // namespace

// ---- TSC deadline --------------------------------------------------------

uint64_t OneShotTscDeadlineTimer::_deadline(uint64_t tsc, uint32_t time, uint64_t frequency) {
  // time x frequency exceeds 64 bits for long times on fast counters.
  unsigned __int128 ticks = (unsigned __int128)time * frequency / uint64_t(kUnitsPerSecond);
  // At 3 GHz a time of 10,000 (1 ms) adds 3,000,000 ticks to tsc.
  unsigned __int128 deadline = ticks + tsc;
  // A deadline that wrapped would lie in the past and fire at once.
  return deadline > UINT64_MAX ? UINT64_MAX : uint64_t(deadline);
}

bool OneShotTscDeadlineTimer::enable(bool on) {
  Cpus* inventory = cpu->owner();
  if (_realTimeDisabled() || inventory == nullptr || inventory->info == nullptr ||
      !(inventory->info->features & kFeatureTscDeadline)) {
    _log("TSC-Deadline/Realtime not available");
    return false;
  }
  // A timer already in the requested state falls through to the final return and its APIC is not
  // touched.
  if (on && !enabled) {
    HardwareClock* tsc = _clock(0);
    if (tsc == nullptr) {
      _reportError(QXERROR_NOT_FOUND, "Local apic timer not present", kSource, 59);
      return false;
    }
    const int64_t frequency = tsc->frequency();
    if (frequency <= 0) {
      _reportError(QXERROR_FAILED, "Local apic timer not calibrated", kSource, 66);
      return false;
    }
    _tscFrequency = uint64_t(frequency);
    Cpu* target = cpu;
    _runOnCpu(target, [target] {
      LocalApic* apic = _apicOf(target);
      apic->setupTimer(kVectorTimer, true, true);
      // Unmasked last, so that no interrupt is delivered before vector and mode are set.
      apic->unmaskTimer();
    });
    enabled = 1;
    return enabled != 0;
  }
  if (!on && enabled) return _disable(this);
  return true;
}

bool OneShotTscDeadlineTimer::arm(uint32_t time) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);  // MFENCE, LFENCE: the TSC is read after earlier stores
  // The MSR belongs to the executing processor, hence the call on the timer's own one.
  machine::wrmsr(kMsrTscDeadline, _deadline(machine::rdtsc(), time, _tscFrequency));
  return true;
}

// ---- Local APIC count-down -------------------------------------------------

uint32_t OneShotLocalApicTimer::_count(uint32_t time, uint64_t frequency) {
  // The product is taken in 128 bits: a fast timer and a long time overflow
  // a signed 64-bit product.
  const unsigned __int128 product = (unsigned __int128)time * frequency;
  // Saturating before the division also guarantees that the product fits the 64-bit cast below.
  if (product >= (unsigned __int128)0xFFFFFFFFu * uint64_t(kUnitsPerSecond)) return 0xFFFFFFFFu;
  const uint64_t count = uint64_t(product / uint64_t(kUnitsPerSecond));
  // An initial count of 0 would stop the APIC timer, so a time of 0 becomes 1 tick; 10,000 at 25
  // MHz gives 25,000.
  return count <= 1 ? 1 : uint32_t(count);
}

bool OneShotLocalApicTimer::enable(bool on) {
  if (_realTimeDisabled()) {
    _log("Realtime not available");
    return false;
  }
  if (on && !enabled) {
    auto* clock = static_cast<LocalApicTimerClock*>(_clock(2));
    if (clock == nullptr) {
      _reportError(QXERROR_NOT_FOUND, "Local apic timer clock not found", kSource, 153);
      return false;
    }
    Cpu* target = cpu;
    _runOnCpu(target, [target, clock] {
      // The first enable calibrates, on the target processor; later ones, for other processors
      // too, reuse the shared result.
      if (_localApicTimerFrequency == 0) {
        int32_t code = clock->owner()->_calibrate(clock);
        if (code != 0) {
          _reportError(code, "Local apic timer calibration failed", kSource, 190);
        } else if (clock->frequency() > 0) {
          _localApicTimerFrequency = uint64_t(clock->frequency());
        }
      }
      LocalApic* apic = _apicOf(target);
      apic->setupTimer(kVectorTimer, true, false);
      apic->unmaskTimer();
    });
    // Catches a calibration that returned an error as well as one that left no positive frequency;
    // enabled stays 0, so a later call tries again.
    if (_localApicTimerFrequency == 0) {
      _reportError(QXERROR_FAILED, "Local apic timer not calibrated", kSource, 160);
      return false;
    }
    enabled = 1;
    return true;
  }
  if (!on && enabled) return _disable(this);
  return true;
}

bool OneShotLocalApicTimer::arm(uint32_t time) {
  // Writing the initial count starts the count-down, replacing one still running.
  _apicOf(cpu)->setTimerInitialCount(_count(time, _localApicTimerFrequency));
  return true;
}

}  // namespace QXC
