// The real-time timer queue: one sorted queue of task timers per dedicated
// CPU (LocalRealTimer, a component below the CPU's dispatcher) driven by the
// CPU's one-shot hardware timer on vector 249, and the RealTimer component
// below the scheduler that gives every dedicated CPU its one-shot timer.
//
// Whatever has to happen at a master time in real-time context is a
// TaskTimer (kernel/task.h) with its dueTime set, inserted into the
// LocalRealTimer of the CPU that runs its task; its TaskTimer::expire(now)
// runs in the timer interrupt of that CPU, interrupts disabled and the
// queue's lock held (the lock is re-entrant, so expire may insert again).
#pragma once

#include "hw/hwcomponent.h"
#include "hw/vectors.h"
#include "kptr.h"
#include "klock.h"

#include <cstdint>
#include <vector>

namespace QXC {

class HardwareTimer;
class RealTimeDispatcher;
class RealTimeTask;
class TaskTimer;

// The farthest a programming reaches (1 s); later entries are reached by a
// chain of such programmings.
constexpr int64_t kMaxTimerDelay = 10000000;
// The start value of a calibration, and so the largest latency it measures.
constexpr int32_t kMaxTimerLatency = 1000;

// Master time in 100 ns units.
int64_t _taskMasterTime();
// The master clock's own reading, as the trace ring takes it: its capture
// converts it to 100 ns units before delivery. Without a master clock
// nothing converts, and the 100 ns time stands in.
int64_t _rawMasterTime();

class LocalRealTimer : public _HwComponent<HwComponent> {
 public:
  // hardwareTimer: the CPU's one-shot timer (not owned); null programs the
  // TSC-deadline register of the CPU directly.
  explicit LocalRealTimer(RealTimeDispatcher* dispatcher, HardwareTimer* hardwareTimer = nullptr);
  ~LocalRealTimer() override;

  const char* getName() const override { return "LocalRealTimer"; }
  int32_t getId() const override { return 31; }
  bool isRealTime() const override { return true; }
  int32_t prepare() override { return 0; }
  // QXERROR_DEFERRED (silent) while the dedicated CPU is not booted; else enables
  // the one-shot timer: QXERROR_FAILED "Failed to activate hardware timer".
  int32_t activate() override;
  void deactivate() override;
  void prepareSleep() override { deactivate(); }
  int32_t wake() override { return activate(); }

  // (Re)queues entry by its dueTime behind every entry due at the same time
  // or earlier; a new front reprograms the one-shot timer on the timer's
  // CPU. Any CPU, any level that may take a spin lock. Returns true.
  bool insert(TaskTimer* entry);
  // The owner's unlink: true when entry was queued here.
  bool remove(TaskTimer* entry);
  // The routine of vector 249 on the timer's CPU: expires every entry due at
  // the time read on entry and programs the next one. True when at least one
  // entry expired.
  bool expire();
  void expireDue() { expire(); }
  // Programs the one-shot timer for the front entry (on the timer's CPU).
  void program();
  // Starts (true) or ends (false) the latency calibration; the end returns
  // the new latency.
  int32_t calibrate(bool start);
  // The boot's probe of a dedicated CPU's timer: on starts the measuring
  // task (priority 254) on the CPU, off stops it (waiting up to 100 ms,
  // then killing it) and keeps the measured latency in the dispatcher's
  // queue, which it returns.
  int32_t probe(bool on);
  // Enables the one-shot timer whatever the CPU's boot state (the boot of
  // the CPU calls it); the codes of activate.
  int32_t _enable();

  int32_t size();
  // The due time of the front entry, 0 when the queue is empty.
  int64_t frontDue();
  bool onOwnCpu() const;

  RealTimeDispatcher* dispatcher;
  SpinLock lock;
  // The entries, earliest first (entries with equal due times in the order
  // of their insertion).
  TaskTimer* first = nullptr;
  TaskTimer* last = nullptr;
  int32_t count = 0;
  HardwareTimer* hardwareTimer;
  int64_t programmedTime = 0;
  int32_t latency = 0;
  volatile uint8_t calibrating = 0;
  volatile int32_t minLateness = 0;
  volatile int32_t calibrationTicks = 0;
  RealTimeTask* calibrationTask = nullptr;
  // The running calibration is the boot's probe.
  uint8_t probing = 0;
  uint8_t installed = 0;
  // A programming is pending (its shot has not been taken).
  volatile uint8_t armed = 0;
  // Programmings and handled interrupts so far.
  volatile uint64_t programmings = 0;
  volatile uint64_t interrupts = 0;

  // The master clock in 100 ns units; replaceable where the clock service
  // does not run (tests on the virtual clock).
  static inline int64_t (*_clock)() = nullptr;
  // How a programming reaches the hardware when the timer has no one-shot
  // timer object: delay in 100 ns units from now. Null writes the
  // TSC-deadline register of the calling CPU.
  static inline void (*_startOneShot)(int64_t delay) = nullptr;

 private:
  // The caller holds lock.
  void _unlink(TaskTimer* entry);
  void _calibrationTick();
};

// The component below the scheduler that builds the per-CPU parts.
class RealTimer : public _HwComponent<HwComponent> {
 public:
  explicit RealTimer(HwComponent* scheduler);
  ~RealTimer() override;
  const char* getName() const override { return "RealTimer"; }
  int32_t getId() const override { return 48; }
  bool isRealTime() const override { return true; }
  // Gives every dedicated CPU of the hardware's CPU list its one-shot timer
  // (TSC deadline where the processor has it and "ForceLocalApicTimer" is 0,
  // else the local APIC timer) and records its LocalRealTimer.
  int32_t prepare() override;

  // The LocalRealTimer of the CPU at index of the hardware's CPU list, or
  // null for a CPU that is not dedicated.
  LocalRealTimer* forCpu(int32_t index) const;
  // Calibrates every LocalRealTimer at once (200 ms); for the scheduler's
  // activation.
  void calibrateAll();

  std::vector<LocalRealTimer*> created;
  std::vector<LocalRealTimer*> perCpu;
  std::vector<_Ptr<HardwareTimer>> oneShots;

  // The value "ForceLocalApicTimer" of module "RealTime"; replaceable where
  // no driver configuration is loaded.
  static inline uint32_t (*_forceLocalApicTimer)() = nullptr;
  // The TSC-deadline feature of the processor; replaceable as above.
  static inline bool (*_tscDeadlineSupported)() = nullptr;
};

}  // namespace QXC
