// Timers of applications and kernel DLLs: a handle object (object type 81)
// whose expiries signal the signal object in its handler slot (a callback, a
// task or an event), once or periodically. With real time running a timer is
// a TaskKrnlTimer on the real-time timer queue of its task's CPU; without, a
// WinKrnlTimer on a Windows high-resolution timer at Windows' granularity.
// The real-time module registers the QX_ functions.
#pragma once

#include "kernel/joinedvalue.h"
#include "kernel/krnlobject.h"
#include "krnl0lib/frame/kernel.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class Task;
class Timer;

// Creation and start flags.
constexpr int32_t QXF_DONT_START = 0x10;
constexpr int32_t kTimerOneShot = 0x20;
constexpr int32_t kTimerRealTimeRequired = 0x100;

constexpr int32_t kTimerContextKind = 512;
constexpr int32_t kTimerNeedsRealTimeModule = qxErrorCode(QXERROR_MISSING_MODULE, 1, 0x40);
constexpr int32_t kRealTimeNotAvailable = qxErrorCode(QXERROR_NO_REALTIME, 0xD);

// The Windows timer's granularity: a period of n whole milliseconds runs at
// n x 9765 units, and none runs shorter than 9765.
constexpr int32_t kWindowsTimerTick = 9765;
constexpr int32_t kWindowsTimerMinimum = 10000;
constexpr int32_t kWindowsTimerRoundedUpTo = 200000;

// What a handler that takes its context receives: the same three 32-bit
// fields for 32-bit and 64-bit callers.
struct TimerUserContext {
  int32_t kind;  // 512
  int32_t handle;
  int32_t period;  // 100-ns units
};
static_assert(sizeof(TimerUserContext) == 12 && offsetof(TimerUserContext, handle) == 4 &&
              offsetof(TimerUserContext, period) == 8);

// The record as its receiver's layout places it: three 32-bit parts.
class TimerUserContextPtr final : public _JoinedPtr<TimerUserContext> {
 public:
  TimerUserContextPtr() { JoinedBase::computeLayout(this); }
  _JoinedValue<int32_t> kind{this};
  _JoinedValue<int32_t> handle{this};
  _JoinedValue<int32_t> period{this};
};

// The timer's handler slot and the record its signals carry.
class TimerContext final : public OwnedCallContext {
 public:
  explicit TimerContext(KrnlObject* timer) : OwnedCallContext(kTimerContextKind, timer) {}
  // With out null the address of the record; else the record written to out
  // in the layout of the installed receiver.
  void* getContext(void* out) override;
  // Installs signal (null uninstalls) and joins its layout.
  int32_t install(KrnlObject* signal);

  TimerUserContext record{kTimerContextKind, 0, 0};
  TimerUserContextPtr joined;
};

class KrnlTimer : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeTimer;
  // Created disabled; init installs signal in the handler slot and enables.
  KrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal);
  ~KrnlTimer() override;

  // Stops the timer and disables it.
  void abort() override;
  // Clears the disabled bit, and the error state when the bit was set.
  bool enable() override;
  int32_t init() override;
  // Empties the handler slot, releasing the signal object.
  void cleanup() override;

  // The task the timer triggers (task timers only).
  virtual Task* getTask() { return nullptr; }
  // start: a start time > 0 is a master time, <= 0 a time from now; a
  // period of 0 keeps the stored one.
  virtual bool start(int64_t startTime, int32_t period, int32_t flags) = 0;
  virtual bool setPeriod(int32_t period) = 0;
  // Expires at once.
  virtual void fire() = 0;
  virtual void stop() = 0;
  // A periodic timer expires at once; a one-shot timer stops with error
  // QXERROR_CANCELLED.
  virtual bool cancel() = 0;
  virtual int32_t getPeriod() = 0;

  // One expiry: signals the handler slot with the period and records the
  // result; a failing signal disables the timer.
  void _tick();

  KrnlObject* signal;
  TimerContext context;
};

// A timer on the real-time timer queue: the trigger timer of its task.
class TaskKrnlTimer final : public KrnlTimer {
 public:
  TaskKrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal);
  // Stops the trigger timer; an owned task is killed and deleted.
  ~TaskKrnlTimer() override;

  // A task signal object is driven itself; otherwise the timer's own task
  // (64 KB stack, priority 128 for a direct ring-0 callback, else 1) runs
  // the tick.
  int32_t init() override;
  Task* getTask() override { return task; }
  bool start(int64_t startTime, int32_t period, int32_t flags) override;
  bool setPeriod(int32_t period) override;
  void fire() override;
  void stop() override;
  bool cancel() override;
  int32_t getPeriod() override { return period; }

  Task* task = nullptr;
  uint8_t ownsTask = 0;
  uint8_t oneShot = 0;
  int32_t period = 0;
};

// A timer on a Windows high-resolution timer, for a system without real time.
class WinKrnlTimer final : public KrnlTimer {
 public:
  WinKrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal);
  // Cancels and deletes the Windows timer.
  ~WinKrnlTimer() override;

  int32_t init() override;
  void cleanup() override;
  // Refuses a start time other than 0 (Windows timers start from now).
  bool start(int64_t startTime, int32_t period, int32_t flags) override;
  bool setPeriod(int32_t period) override;
  void fire() override;
  void stop() override;
  bool cancel() override;
  int32_t getPeriod() override { return period; }

  // Windows' granularity: at least 1 ms, whole milliseconds up to 20 ms
  // become multiples of 9765.
  static int32_t _roundPeriod(int32_t period);
  // The creation's delay: below 1 ms 9765, whole milliseconds up to 20 ms
  // as above, then at least the minimum.
  static int32_t _creationDelay(int32_t delay, int32_t minimum);

  Timer* timer = nullptr;
  int32_t period = 0;
  uint8_t periodic = 1;
};

class RealTimeModule final : public Module, public _SingleInstance<RealTimeModule> {
 public:
  RealTimeModule() : _SingleInstance<RealTimeModule>(this) {}
  const char* getName() const override { return "RealTime Module"; }
  // With true, the first time: enters the timer functions by dispatch code
  // and by ordinal; 0.
  int32_t registerApi(bool enable) override;

  bool registered = false;
};

// Whether timers run on the real-time timer queue: real time is not disabled
// and a real-time CPU runs a dispatcher.
bool _realTimeTimersAvailable();

int QX_createTimer(int32_t* phTimer, int32_t delay, int32_t hSignal, int32_t flags);
int QX_removeTimer(int32_t hTimer);
int QX_startTimer(int32_t hTimer, int32_t flags, int32_t delay);
int QX_startTimerDelayed(int32_t hTimer, const int64_t* start, int32_t period, int32_t flags);
int QX_adjustTimer(int32_t hTimer, int32_t period, int32_t flags);
int QX_cancelTimer(int32_t hTimer);
int QX_stopTimer(int32_t hTimer);
int QX_enableTimer(int32_t hTimer);
int QX_disableTimer(int32_t hTimer);
int QX_getTimerState(int32_t hTimer, int32_t* pState);
int QX_getTimerResolution(int32_t* pResolution, int32_t flags);
int QX_setTimerResolution(int32_t resolution, int32_t flags);

}  // namespace QXC
