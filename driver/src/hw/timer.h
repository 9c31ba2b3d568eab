// The one-shot timer of a dedicated processor: the local APIC timer in
// TSC-deadline mode where the processor has it, else in one-shot count-down
// mode. Both deliver vector 249 on their processor.
#pragma once

#include "hw/hwcomponent.h"
#include "hw/msr.h"
#include "hw/vectors.h"

#include <cstdint>

namespace QXC {

class Cpu;

class HardwareTimer : public HwComponent {
 public:
  explicit HardwareTimer(Cpu* cpu) : cpu(cpu) {}
  bool isRealTime() const override { return true; }

  // Switches the timer on or off; true when it is in the requested state
  // afterwards. The APIC work runs on the timer's processor.
  virtual bool enable(bool on) = 0;
  // Programs the next interrupt time (100 ns) from now; called on the
  // timer's own processor.
  virtual bool arm(uint32_t time) = 0;

  Cpu* cpu;
  uint8_t enabled = 0;

  // Frequencies used for arming (ticks per second).
  static inline volatile uint64_t _tscFrequency = 0;
  static inline volatile uint64_t _localApicTimerFrequency = 0;  // 0 until calibrated
};

class OneShotTscDeadlineTimer : public HardwareTimer {
 public:
  using HardwareTimer::HardwareTimer;
  const char* getName() const override { return "OneShotTscDeadlineTimer"; }
  int32_t getId() const override { return 30; }
  bool enable(bool on) override;
  bool arm(uint32_t time) override;

  // The deadline time (100 ns) after tsc at frequency, saturated at the top
  // of the counter.
  static uint64_t _deadline(uint64_t tsc, uint32_t time, uint64_t frequency);
};

class OneShotLocalApicTimer : public HardwareTimer {
 public:
  using HardwareTimer::HardwareTimer;
  const char* getName() const override { return "OneShotLocalApicTimer"; }
  int32_t getId() const override { return 29; }
  bool enable(bool on) override;
  bool arm(uint32_t time) override;

  // The initial count for time (100 ns) at frequency: at least 1, at most
  // 0xFFFFFFFF.
  static uint32_t _count(uint32_t time, uint64_t frequency);
};

}  // namespace QXC
