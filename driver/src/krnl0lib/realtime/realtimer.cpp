// The real-time timer queue of every dedicated CPU on its one-shot timer.
#include "krnl0lib/realtime/realtimer.h"

#include "cpl/errorreport.h"
#include "hw/apic.h"
#include "hw/clocks.h"
#include "hw/coreboot.h"
#include "hw/cpus.h"
#include "hw/hardware.h"
#include "hw/ipi.h"
#include "hw/timer.h"
#include "kassert.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kksyslib/sysreg.h"
#include "krnl0lib/frame/debuglog.h"
#include "machine/instructions.h"
#include "nt/dispatcher.h"

namespace QXC {

static_assert(kVectorTimer == kVectorTimer, "the one-shot timers deliver the queue's vector");

namespace {

constexpr const char* kSource = "src/krnl0lib/realtimer";
constexpr uint8_t kParcelTimerLateness = 2;
constexpr int32_t kCalibrationPriority = 254;
constexpr int32_t kCalibrationStack = 65536;
constexpr int32_t kCalibrationPeriod = 5000;
constexpr int32_t kCalibrationTickLimit = 1000;
constexpr int64_t kCalibrationTime = 2000000;
constexpr int32_t kCalibrationStopLimit = 1000000;

RealTimer* volatile currentRealTimer = nullptr;

// The CPU of the timer's dispatcher in the hardware layer, or null where
// dispatchers run without one (tests that start dispatchers themselves).
Cpu* _hwCpu(const LocalRealTimer* timer) {
  return timer->dispatcher != nullptr ? timer->dispatcher->getCpu() : nullptr;
}

// Writes the TSC-deadline register of the calling CPU delay units after the
// counter value now.
void _startTscDeadline(uint64_t now, int64_t delay) {
  uint64_t deadline = OneShotTscDeadlineTimer::_deadline(now, uint32_t(delay > 0xFFFFFFFF ? 0xFFFFFFFF : delay),
                                                         HardwareTimer::_tscFrequency);
  // A deadline of 0 disarms the timer.
  if (deadline == 0) deadline = 1;
  machine::wrmsr(kMsrTscDeadline, deadline);
}

// Waits relative units from the calling context: a task sleeps on its
// timer, a Windows thread takes a kernel delay.
void _waitUnits(int64_t units) {
  if (Task* task = Task::current()) {
    task->waitForWakeup(int32_t(units));
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -units;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

LocalRealTimer* _timerOfCpu(int32_t index) {
  RealTimer* owner = currentRealTimer;
  return owner != nullptr ? owner->forCpu(index) : nullptr;
}

// The boot of a dedicated CPU brings its timer up (the activation walk
// found the CPU down and left the timer for it) through the tree walks, so
// that the timer's state follows: a timer enabled behind the walk's back
// would stay enabled when the tree is taken down. The wake walk is the one
// that acts after a system sleep.
int32_t _activateOnBoot(int32_t index) {
  LocalRealTimer* timer = _timerOfCpu(index);
  return timer != nullptr ? timer->_activateTree() : 0;
}

int32_t _wakeOnBoot(int32_t index) {
  LocalRealTimer* timer = _timerOfCpu(index);
  return timer != nullptr ? timer->_wakeTree() : 0;
}

void _probeOnBoot(int32_t index, bool on) {
  if (LocalRealTimer* timer = _timerOfCpu(index)) timer->probe(on);
}

}  // namespace

int64_t _taskMasterTime() {
  if (LocalRealTimer::_clock != nullptr) return LocalRealTimer::_clock();
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  return master != nullptr ? master->ticksToUnits(master->readExtended(), 10000000) : 0;
}

int64_t _rawMasterTime() {
  HardwareClock* master = Clocks::_instance != nullptr ? Clocks::_instance->master : nullptr;
  return master != nullptr ? master->readExtended() : _taskMasterTime();
}

// ---- LocalRealTimer ---------------------------------------------------------

LocalRealTimer::LocalRealTimer(RealTimeDispatcher* owner, HardwareTimer* timer)
    : _HwComponent<HwComponent>(owner), dispatcher(owner), hardwareTimer(timer) {
  optional = 1;
}

LocalRealTimer::~LocalRealTimer() {
  // Entries still queued belong to their tasks: they leave linked to
  // themselves, as if removed.
  _SpinGuard guard(lock);
  while (first != nullptr) _unlink(first);
}

bool LocalRealTimer::onOwnCpu() const { return dispatcher != nullptr && dispatcher->onOwnCpu(); }

void LocalRealTimer::_unlink(TaskTimer* entry) {
  QX_ASSERT_HELD(lock);
  (entry->previous != nullptr ? entry->previous->next : first) = entry->next;
  (entry->next != nullptr ? entry->next->previous : last) = entry->previous;
  entry->next = entry->previous = nullptr;
  entry->inQueue = 0;
  --count;
}

bool LocalRealTimer::insert(TaskTimer* entry) {
  // An entry moved to another CPU's queue leaves its old one first.
  if (entry->queue != this) {
    if (entry->queue != nullptr) entry->queue->remove(entry);
    entry->queue = this;
  }
  bool front;
  {
    _SpinGuard guard(lock);
    if (entry->inQueue) _unlink(entry);
    entry->key = -entry->dueTime;
    // Behind every entry due at the same time or earlier (larger or equal
    // key): equal due times expire in insertion order.
    TaskTimer* before = nullptr;
    TaskTimer* at = first;
    while (at != nullptr && at->key >= entry->key) {
      before = at;
      at = at->next;
    }
    entry->previous = before;
    entry->next = at;
    (before != nullptr ? before->next : first) = entry;
    (at != nullptr ? at->previous : last) = entry;
    entry->inQueue = 1;
    ++count;
    front = first == entry;
    if (front && onOwnCpu()) {
      program();
      return true;
    }
  }
  if (!front) return true;
  // Only the timer's own CPU can program its one-shot timer.
  Cpu* cpu = _hwCpu(this);
  auto* call = cpu != nullptr ? static_cast<_CpuCall*>(cpu->ipi.get()) : nullptr;
  if (call != nullptr) {
    call->run(_MethodClosure<LocalRealTimer, void()>(this, &LocalRealTimer::program), false);
    return true;
  }
  // Without an inter-processor call object the CPU's own timer vector does
  // it: the interrupt finds nothing due and programs the new front.
  if (dispatcher != nullptr) _sendFixedInterrupt(dispatcher->cpu, dispatcher->apicId, kVectorTimer);
  return true;
}

bool LocalRealTimer::remove(TaskTimer* entry) {
  _SpinGuard guard(lock);
  if (!entry->inQueue) return false;
  _unlink(entry);
  return true;
}

int32_t LocalRealTimer::size() {
  _SpinGuard guard(lock);
  return count;
}

int64_t LocalRealTimer::frontDue() {
  _SpinGuard guard(lock);
  return first != nullptr ? first->dueTime : 0;
}

void LocalRealTimer::program() {
  _SpinGuard guard(lock);
  if (first == nullptr) return;
  // The counter is read before the master time: a clock that moves on
  // between the two reads then makes the shot early (its routine finds
  // nothing due and programs again), never late by the time that passed.
  const bool ownDeadline = hardwareTimer == nullptr && _startOneShot == nullptr;
  const uint64_t counter = ownDeadline ? machine::rdtsc() : 0;
  const int64_t now = _taskMasterTime();
  const int64_t delta = first->dueTime - now;
  int64_t delay = delta < kMaxTimerDelay ? delta : kMaxTimerDelay;
  if (delay < int64_t(latency) + 1) delay = int64_t(latency) + 1;
  programmedTime = now + delay;
  // Requested latency units early, so that the routine runs at the time.
  const int64_t start = delay - latency;
  if (hardwareTimer != nullptr) {
    hardwareTimer->arm(uint32_t(start));
  } else if (_startOneShot != nullptr) {
    _startOneShot(start);
  } else {
    _startTscDeadline(counter, start);
  }
  armed = 1;
  programmings = programmings + 1;
}

bool LocalRealTimer::expire() {
  // Both kinds of one-shot timer need no acknowledgement beyond the end of
  // interrupt that the entry signals.
  const int64_t now = _taskMasterTime();
  // Only the shot of a programming measures lateness: the same vector also
  // comes early from another CPU that queued a new front.
  const bool shot = armed && now >= programmedTime - latency;
  if (shot) {
    armed = 0;
    const int32_t lateness = int32_t(uint32_t(uint64_t(now)) - uint32_t(uint64_t(programmedTime)));
    if (calibrating) {
      if (lateness < minLateness) minLateness = lateness;
    } else {
      const uint16_t cpu = dispatcher != nullptr ? uint16_t(dispatcher->cpuIndex) : 0;
      _postSystemParcel(kParcelTimerLateness, cpu, uint32_t(lateness), uint64_t(now));
    }
  }
  bool expired = false;
  _SpinGuard guard(lock);
  // The front is read again after every call: an entry that its expiry
  // queued again at or before now expires again here.
  while (first != nullptr && first->dueTime <= now) {
    TaskTimer* entry = first;
    _unlink(entry);
    expired = true;
    entry->expire(now);
  }
  program();
  interrupts = interrupts + 1;
  return expired;
}

void LocalRealTimer::_calibrationTick() {
  calibrationTicks = calibrationTicks + 1;
  if (calibrationTicks > kCalibrationTickLimit && calibrationTask != nullptr) calibrationTask->stopTimer();
}

int32_t LocalRealTimer::calibrate(bool start) {
  if (start) {
    calibrating = 1;
    minLateness = kMaxTimerLatency;
    calibrationTicks = 0;
    calibrationTask = new RealTimeTask(_Delegate<void()>(this, &LocalRealTimer::_calibrationTick),
                                       kCalibrationPriority, kCalibrationStack, nullptr, dispatcher);
    calibrationTask->startTimer(-1, kCalibrationPeriod);
    return 0;
  }
  if (RealTimeTask* task = calibrationTask) {
    task->stopTimer();
    task->abortRequested = 1;
    task->reschedule();
    if (!task->pollStopped(kCalibrationStopLimit)) task->kill(0);
    calibrationTask = nullptr;
    delete task;
  }
  latency = minLateness > 0 ? minLateness : 0;
  calibrating = 0;
  return latency;
}

int32_t LocalRealTimer::probe(bool on) {
  // A calibration on the booted CPU: the scheduler's own ran while the CPU
  // was still down and so measured nothing there.
  // A calibration already under way is left to its owner.
  if (on) {
    if (calibrating) return 0;
    probing = 1;
    return calibrate(true);
  }
  if (!probing) return latency;
  probing = 0;
  return calibrate(false);
}

int32_t LocalRealTimer::_enable() {
  // Vector 249 enters the dispatcher's switching interrupt entry, which
  // runs expire; the dispatcher's preparation installed it.
  if (dispatcher == nullptr || !dispatcher->installed) {
    return _reportError(QXERROR_IDT, "Error while installing interrupt handler", kSource, __LINE__);
  }
  installed = 1;
  if (hardwareTimer != nullptr && !hardwareTimer->enable(true)) {
    return _reportError(QXERROR_FAILED, "Failed to activate hardware timer", kSource, __LINE__);
  }
  return 0;
}

int32_t LocalRealTimer::activate() {
  Cpu* cpu = _hwCpu(this);
  if (cpu != nullptr && cpu->isDedicated() && !cpu->isBooted()) return QXERROR_DEFERRED;
  return _enable();
}

void LocalRealTimer::deactivate() {
  if (hardwareTimer != nullptr) hardwareTimer->enable(false);
  installed = 0;
}

// ---- RealTimer -----------------------------------------------------------------

RealTimer::RealTimer(HwComponent* scheduler) : _HwComponent<HwComponent>(scheduler) {
  currentRealTimer = this;
  _localTimerCalls = {&_activateOnBoot, &_wakeOnBoot, &_probeOnBoot};
}

RealTimer::~RealTimer() {
  for (LocalRealTimer* timer : created) {
    if (timer->hardwareTimer != nullptr) timer->hardwareTimer = nullptr;
  }
  if (currentRealTimer == this) {
    currentRealTimer = nullptr;
    _localTimerCalls = {nullptr, nullptr, nullptr};
  }
}

LocalRealTimer* RealTimer::forCpu(int32_t index) const {
  return index >= 0 && size_t(index) < perCpu.size() ? perCpu[size_t(index)] : nullptr;
}

int32_t RealTimer::prepare() {
  uint32_t force = 0;
  if (_forceLocalApicTimer != nullptr) {
    force = _forceLocalApicTimer();
  } else {
    const int missing = 0;
    force = uint32_t(_readModuleDword(_string<char>("RealTime"), _string<char>("ForceLocalApicTimer"), &missing));
  }
  if (force != 0) _logWarning("Force Local-APIC-Timer");
  Cpus* cpus = Cpus::_current;
  bool tscDeadline = false;
  if (_tscDeadlineSupported != nullptr) {
    tscDeadline = _tscDeadlineSupported();
  } else if (cpus != nullptr && cpus->info != nullptr) {
    tscDeadline = (cpus->info->features & kFeatureTscDeadline) != 0;
  }
  created.clear();
  perCpu.clear();
  oneShots.clear();
  const int32_t count = cpus != nullptr ? cpus->cpuCount() : 0;
  for (int32_t index = 0; index < count; ++index) {
    Cpu* cpu = cpus->cpu(index);
    LocalRealTimer* timer = nullptr;
    RealTimeDispatcher* dispatcher = cpu->isDedicated() ? RealTimeDispatcher::_forCpu(cpu->index) : nullptr;
    if (dispatcher != nullptr) {
      HardwareTimer* oneShot = nullptr;
      if (tscDeadline && force == 0) {
        oneShot = new OneShotTscDeadlineTimer(cpu);
      } else {
        oneShot = new OneShotLocalApicTimer(cpu);
      }
      oneShots.push_back(_Ptr<HardwareTimer>(oneShot));
      // Every dispatcher carries its CPU's queue from its creation on, so
      // that tasks made before this preparation keep their entries.
      timer = &dispatcher->timers;
      timer->hardwareTimer = oneShot;
      created.push_back(timer);
    }
    perCpu.push_back(timer);
  }
  return 0;
}

void RealTimer::calibrateAll() {
  for (LocalRealTimer* timer : created) timer->calibrate(true);
  _waitUnits(kCalibrationTime);
  for (LocalRealTimer* timer : created) timer->calibrate(false);
}

}  // namespace QXC
