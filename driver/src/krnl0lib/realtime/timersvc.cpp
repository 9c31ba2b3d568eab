/*
 * Runs the timers' life from creation to removal behind the QX_ functions. A call turns a handle
 * into a held KrnlTimer and then uses the virtual start, setPeriod, fire, stop and cancel, so it
 * need not know which of the two kinds it has. Availability of real time decides the kind once, in
 * _create. Expiries of a timer's own task or of a Windows timer come back through
 * KrnlTimer::_tick, which fills the context record and signals the handler slot; a task given as
 * signal object is triggered directly. init must have succeeded before a timer can be started.
 */
#include "krnl0lib/realtime/timersvc.h"

#include "cpl/errorreport.h"
#include "hw/hardware.h"
#include "kernel/handle.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kksyslib/syshandler.h"
#include "kksyslib/sysreg.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/applicationtime.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/exportregistry.h"
#include "nt/mm.h"
#include "nt/seh.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/timersvc";
constexpr int32_t kTimerStack = 0x10000;
constexpr int32_t kDirectCallBackPriority = 128;
constexpr int32_t kTickPriority = 1;
// Both bits are required: init compares the masked flags with the whole value, so a signal with
// only 0x4 set gets kTickPriority.
constexpr uint32_t kDirectRing0 = 0x4 | 0x8;

// The text goes in as an argument of "%s", so a percent sign in it is not read as a format. The
// result is the code to hand back, which lets callers report and return in one statement.
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

}  // namespace

// ---- the record and the handler slot ------------------------------------------------

void* TimerContext::getContext(void* out) {
  // No copy is made here: the caller sees the live record, whose period the next _tick overwrites.
  if (out == nullptr) return &record;
  // The receiver may expect another layout than the driver's own struct, so the three fields are
  // written one by one through joined instead of being copied as a block.
  _writeJoined(&joined, out, _receiverLayout(signal), [this] {
    joined.kind.write(record.kind);
    joined.handle.write(record.handle);
    joined.period.write(record.period);
  });
  return out;
}

int32_t TimerContext::install(KrnlObject* newSignal) {
  return _installJoined(this, &joined, newSignal);
}

// ---- KrnlTimer -------------------------------------------------------------------------

KrnlTimer::KrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal)
    : KrnlHandle(type, name, flags | kObjectDisabled), signal(signal), context(this) {}

KrnlTimer::~KrnlTimer() = default;

int32_t KrnlTimer::init() {
  // The constructor leaves 0 in the record's handle. It has to be filled in before the timer is
  // enabled, or a handler would receive 0 as its timer.
  context.record.handle = handle;
  const int32_t code = context.install(signal);
  // On failure the timer stays disabled, as the constructor made it, and _tick would drop any
  // expiry.
  if (code != 0) return code;
  // The base version is named on purpose: the override would also clear the error state, which is
  // only wanted when a timer is enabled again.
  KrnlObject::enable();
  return 0;
}

void KrnlTimer::abort() {
  // Stopping comes first so that no new expiry is due while the timer is being disabled.
  stop();
  disable();
}

bool KrnlTimer::enable() {
  if (!KrnlObject::enable()) return false;
  clearError();
  return true;
}

void KrnlTimer::cleanup() { context.install(nullptr); }

void KrnlTimer::_tick() {
  // An expiry can still arrive after the timer was disabled or marked by _close, because the clock
  // behind it runs independently. Such an expiry must not reach the handler.
  if ((flags & kObjectDisabled) != 0 || terminated != 0) return;
  // Read afresh on each expiry, since setPeriod may have changed the value since the last one.
  context.record.period = getPeriod();
  const int32_t result = SignalSlot::signal(&context);
  setError(result);
  // Later expiries then end at the test above, so a broken handler is not called again until the
  // timer is enabled.
  if (result != 0) disable();
}

// ---- TaskKrnlTimer ---------------------------------------------------------------------

TaskKrnlTimer::TaskKrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal)
    : KrnlTimer(type, name, flags, signal) {}

TaskKrnlTimer::~TaskKrnlTimer() {
  // There is no task when init failed before choosing one.
  if (task == nullptr) return;
  // The trigger is stopped before the task is killed, so no expiry can start a task that is going
  // away. For a borrowed task this is all that happens: it belongs to the signal object and goes
  // on existing.
  task->stopTimer();
  if (ownsTask != 0) {
    task->kill(0);
    delete task;
  }
  task = nullptr;
}

int32_t TaskKrnlTimer::init() {
  const int32_t code = KrnlTimer::init();
  if (code != 0) return code;
  if (signal->getType() == kTypeTask) {
    // The task's own trigger timer does the work: no tick in between.
    task = static_cast<KrnlTask*>(signal)->getTask();
    // ownsTask stays 0 and _tick is not involved: the expiry starts the task itself, so no context
    // record is filled in for it.
    return task != nullptr ? 0 : QXERROR_TIMER_REFUSED;
  }
  const int32_t priority =
      (signal->getFlags() & kDirectRing0) == kDirectRing0 ? kDirectCallBackPriority : kTickPriority;
  // The delegate is bound to the base class, where _tick is declared; the period it reports still
  // comes from this class through the virtual getPeriod.
  task = new RealTimeTask(_Delegate<void()>(static_cast<KrnlTimer*>(this), &KrnlTimer::_tick), priority, kTimerStack,
                          this, nullptr);
  ownsTask = 1;
  return 0;
}

bool TaskKrnlTimer::start(int64_t startTime, int32_t newPeriod, int32_t startFlags) {
  clearError();
  // A period of 0 keeps the stored one, so a timer created with QXF_DONT_START can later be
  // started without naming its period again.
  if (newPeriod != 0) period = newPeriod;
  oneShot = (startFlags & kTimerOneShot) != 0 ? 1 : 0;
  if (task == nullptr) return false;
  if (oneShot == 0) {
    // A periodic timer needs a period from this call or an earlier one. The error state and
    // oneShot have already been changed when the start is refused here.
    if (period == 0) return false;
    task->startTimer(startTime, period);
    return true;
  }
  // One expiry, a period after the start: absolute for a start time > 0,
  // else from now (a relative start of s - p lands at now - s + p).
  task->startTimer(startTime > 0 ? startTime + period : startTime - period, 0);
  return true;
}

bool TaskKrnlTimer::setPeriod(int32_t newPeriod) {
  if (newPeriod != 0) period = newPeriod;
  if (period == 0) return false;
  // The trigger timer has a period field of its own. Without this write a running timer would not
  // learn of the change before the next start or fire.
  if (task != nullptr && task->triggerTimer != nullptr) task->triggerTimer->period = period;
  return true;
}

void TaskKrnlTimer::fire() {
  // Start time 0 means now. A periodic timer goes on from this moment with its full period, so its
  // phase shifts; a one-shot timer passes 0 and does not repeat.
  if (task != nullptr) task->startTimer(0, oneShot != 0 ? 0 : period);
}

void TaskKrnlTimer::stop() {
  if (task != nullptr) task->stopTimer();
}

bool TaskKrnlTimer::cancel() {
  if (task == nullptr) return false;
  if (oneShot == 0) {
    fire();
  } else {
    // The error is set before the stop and stays until the next start or a successful enable
    // clears it.
    setError(QXERROR_CANCELLED);
    stop();
  }
  return true;
}

// ---- WinKrnlTimer ----------------------------------------------------------------------

WinKrnlTimer::WinKrnlTimer(int32_t type, const _string<char>& name, uint32_t flags, KrnlObject* signal)
    : KrnlTimer(type, name, flags, signal) {}

WinKrnlTimer::~WinKrnlTimer() { delete timer; }

int32_t WinKrnlTimer::init() {
  const int32_t code = KrnlTimer::init();
  if (code != 0) return code;
  // Creation runs inside the guard, whose result becomes that of init. If it fails, timer stays
  // null, which is why the other methods test for it.
  return SehGuard([&] { timer = new Timer(_Delegate<void()>(static_cast<KrnlTimer*>(this), &KrnlTimer::_tick)); });
}

void WinKrnlTimer::cleanup() {
  // Cancelled before the base class empties the handler slot, so that no further expiry is
  // scheduled for a slot without a signal. The Timer object itself lives on until the destructor.
  if (timer != nullptr) timer->cancel();
  KrnlTimer::cleanup();
}

int32_t WinKrnlTimer::_roundPeriod(int32_t value) {
  // Raised to the minimum first, so short values also take the conversion below: 5000 becomes
  // 10000 and then 9765. Further examples: 50000 gives 48825 and 200000 gives 195300, while 15000
  // and 210000 stay as they are.
  value = std::max(value, kWindowsTimerMinimum);
  if (value % kWindowsTimerMinimum == 0 && value <= kWindowsTimerRoundedUpTo)
    value = value / kWindowsTimerMinimum * kWindowsTimerTick;
  return value;
}

int32_t WinKrnlTimer::_creationDelay(int32_t delay, int32_t minimum) {
  if (delay < kWindowsTimerMinimum) {
    delay = kWindowsTimerTick;
  } else if (delay % kWindowsTimerMinimum == 0 && delay <= kWindowsTimerRoundedUpTo) {
    delay = delay / kWindowsTimerMinimum * kWindowsTimerTick;
  }
  // The minimum is applied last, after the conversion. With a minimum of 9765 a delay of 30000
  // gives 29295, and start leaves that unchanged, because _roundPeriod converts only multiples of
  // 10000.
  return std::max(delay, minimum);
}

bool WinKrnlTimer::start(int64_t startTime, int32_t newPeriod, int32_t startFlags) {
  // Refused before anything is changed: the error state, the period and the mode keep their
  // values.
  if (startTime != 0 || timer == nullptr) return false;
  clearError();
  if (newPeriod != 0) period = _roundPeriod(newPeriod);
  periodic = (startFlags & kTimerOneShot) == 0 ? 1 : 0;
  timer->start(period, periodic != 0);
  return true;
}

bool WinKrnlTimer::setPeriod(int32_t newPeriod) {
  // The Windows timer is not touched. The stored value reaches it with the next fire, or with a
  // start whose own period is 0.
  period = newPeriod;
  return true;
}

void WinKrnlTimer::fire() {
  if (timer != nullptr) timer->start(period, periodic != 0);
}

void WinKrnlTimer::stop() {
  if (timer != nullptr) timer->cancel();
}

bool WinKrnlTimer::cancel() {
  if (timer == nullptr) return false;
  if (periodic != 0) {
    timer->start(period, true);
  } else {
    timer->cancel();
    setError(QXERROR_CANCELLED);
  }
  return true;
}

// ---- availability ------------------------------------------------------------------------

bool _realTimeTimersAvailable() { return Hardware::realTimeError() == 0 && _targetDispatcher() != nullptr; }

// ---- API -----------------------------------------------------------------------------------

namespace {

bool _tracing(bool quiet) { return _tracingOn != 0 && !quiet; }

// The timer behind the first parameter. The lookup is reported even in quiet
// calls; only the check of handle 0 is a parameter check.
_Held<KrnlTimer> _timerOf(int32_t hTimer, bool quiet, int32_t* code) {
  // code is written only on failure; callers start it at 0 and read it only when the returned
  // timer is null.
  if (hTimer == QX_INVALID_HANDLE) {
    *code = quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                  : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                         "Bad value for 1st parameter 'hTimer' (hTimer == QX_INVALID_HANDLE)", __LINE__);
    return {};
  }
  _HandleRef held = _referenceHandle(hTimer);
  KrnlObject* object = held.get();
  // A valid handle may name another kind of object, so the type is checked before the cast and a
  // mismatch is treated like an unknown handle.
  auto* timer = object != nullptr && object->getType() == kTypeTimer ? dynamic_cast<KrnlTimer*>(object) : nullptr;
  if (timer == nullptr) {
    *code = _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hTimer'", __LINE__);
    return {};
  }
  // The reference moves into the result and keeps the timer alive while the caller works with it,
  // even if another thread removes it meanwhile.
  return _Held<KrnlTimer>(static_cast<_HandleRef&&>(held), timer);
}

// A signal object: callbacks, tasks and events.
_Held<KrnlObject> _signalOf(int32_t hSignal) {
  _HandleRef held = _referenceHandle(hSignal);
  KrnlObject* object = held.get();
  if (object == nullptr) return {};
  // Tasks are recognised by their type, the other signal objects by their class. An object that is
  // neither yields an empty result, which the caller reports as an invalid handle.
  if (object->getType() == kTypeTask || dynamic_cast<KrnlSignal*>(object) != nullptr)
    return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
  return {};
}

int32_t _writeHandle(int32_t* phTimer, int32_t handle) {
  return nt::copyToUser(phTimer, &handle, sizeof handle) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

// Closes the object now when the calling context allows it, else through
// its process's clean-up.
void _close(KrnlTimer* timer) {
  // Set first, because the object may wait some time for the cleaner; from here on _tick ignores
  // its expiries.
  timer->terminated = 1;
  if (!_terminateNow(timer, false) && timer->owner != nullptr) timer->owner->queueForCleaner(timer);
}

int32_t _create(KrnlTimer** timer, int32_t delay, KrnlObject* signal, int32_t flags) {
  // Only callers that insist on real time fail here or below. Without the flag the same request
  // falls back to a Windows timer.
  if ((flags & kTimerRealTimeRequired) != 0 &&
      (RealTimeModule::instance() == nullptr || !RealTimeModule::instance()->registered))
    return _bad(kTimerNeedsRealTimeModule, "Realtimer requires Realtime-Module", __LINE__);
  const _string<char> noName;
  int32_t code;
  if (!_realTimeTimersAvailable()) {
    if ((flags & kTimerRealTimeRequired) != 0)
      return _bad(kRealTimeNotAvailable, "Real-time is not available", __LINE__);
    const int defaultResolution = kWindowsTimerTick;
    // The configured value serves as lower limit for the delay; 9765 applies when there is none.
    const int minimum = _readModuleDword(_string<char>("Timer"), _string<char>("UserResolution"), &defaultResolution);
    delay = WinKrnlTimer::_creationDelay(delay, minimum);
    WinKrnlTimer* made = nullptr;
    code = _allocHandle(&made, noName, uint32_t(flags), signal);
    *timer = made;
  } else {
    TaskKrnlTimer* made = nullptr;
    code = _allocHandle(&made, noName, uint32_t(flags), signal);
    *timer = made;
  }
  if (code != 0) return code;
  // setPeriod stores only the period. Whether such a timer is one-shot is decided by the flags of
  // the later start, not by those given at creation.
  const bool started = (flags & QXF_DONT_START) != 0 ? (*timer)->setPeriod(delay) : (*timer)->start(0, delay, flags);
  if (started) return 0;
  // The handle already exists at this point, so a refused timer has to be closed or it would
  // remain without anyone knowing it.
  _close(*timer);
  *timer = nullptr;
  return QXERROR_TIMER_REFUSED;
}

// Logged on entry, even if the call then fails its checks; the second warning below appears only
// once the parameters have been accepted.
void _obsolete(const char* name) { _logWarning("%s is obsolete, do not use it anymore", name); }
void _obsoleteAfterChecks(const char* name) { _logWarning("Do not use obsolete function '%s'!", name); }

// The functions whose only parameter is the timer's handle, with the quiet
// bit in it: trace, lookup, then operation on the timer.
template <typename Operation>
int32_t _onTimer(const char* name, int32_t hTimer, Operation operation) {
  const bool quiet = (hTimer & QX_FLAG_QUIET) != 0;
  // The quiet bit must be taken out before the lookup, since it is not part of the handle.
  const int32_t handle = hTimer & ~QX_FLAG_QUIET;
  if (_tracing(quiet)) _logApi(kMsgIdApi, "%s(hTimer=%04x)", name, unsigned(handle));
  int32_t code = 0;
  // Held until the operation has returned, so the operation may use the timer freely, even to
  // close it.
  _Held<KrnlTimer> timer = _timerOf(handle, quiet, &code);
  return timer != nullptr ? operation(timer) : code;
}

}  // namespace

int QX_createTimer(int32_t* phTimer, int32_t delay, int32_t hSignal, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_createTimer(phTimer=%p, delay=%d, hSignal=%04x, flags=%08X)", static_cast<void*>(phTimer),
            delay, unsigned(hSignal), unsigned(flags));
  if (!quiet) {
    if (phTimer == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'phTimer' (phTimer == null)",
                  __LINE__);
    if (delay == 0 && (flags & QXF_DONT_START) == 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'delay' (delay == 0 && !(flags & QXF_DONT_START))", __LINE__);
    if (hSignal == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'hSignal' (hSignal == QX_INVALID_HANDLE)", __LINE__);
  }
  // Repeated because quiet calls skip the block above.
  if (phTimer == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  // Shows that the address can be written before a timer is made, and leaves the caller with
  // handle 0 if a later step fails.
  if (_writeHandle(phTimer, 0) != 0) return QXERROR_INVALID_ADDRESS;
  _Held<KrnlObject> signal = _signalOf(hSignal);
  if (signal == nullptr)
    return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 3), "Invalid handle for 3rd parameter 'hSignal'", __LINE__);
  KrnlTimer* timer = nullptr;
  int32_t code = _create(&timer, delay, signal, flags & ~QX_FLAG_QUIET);
  // Unless QXF_DONT_START was given the timer is already running here, so its first signal may
  // come before the caller has read the handle.
  if (code == 0 && _writeHandle(phTimer, timer->handle) != 0) {
    // A handle the caller never sees could never be removed.
    _close(timer);
    code = QXERROR_INVALID_ADDRESS;
  }
  // Some failures, such as a refused start, were not reported where they arose; for others this
  // adds the function's name to the earlier report.
  if (code != 0 && !quiet) _reportError(code, "QX_createTimer returned an error", kSource, __LINE__);
  return code;
}

int QX_removeTimer(int32_t hTimer) {
  return _onTimer("QX_removeTimer", hTimer, [](KrnlTimer* timer) {
    // _close may only queue the timer, so it is stopped first and does not keep expiring until the
    // cleaner gets to it.
    timer->stop();
    _close(timer);
    return 0;
  });
}

int QX_startTimer(int32_t hTimer, int32_t flags, int32_t delay) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_startTimer(hTimer=%04x, flags=%08X, delay=%d)", unsigned(hTimer), unsigned(flags), delay);
  int32_t code = 0;
  _Held<KrnlTimer> timer = _timerOf(hTimer, quiet, &code);
  if (timer == nullptr) return code;
  // A delay of 0 restarts the timer with its stored period. The quiet bit is removed because it is
  // no start flag.
  return timer->start(0, delay, flags & ~QX_FLAG_QUIET) ? 0 : QXERROR_TIMER_REFUSED;
}

int QX_startTimerDelayed(int32_t hTimer, const int64_t* start, int32_t period, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  int64_t startTime = 0;
  // Read early so that the trace can show the value, but a failure is only remembered: the handle
  // is the first parameter and its error takes precedence. An unreadable start is traced as 0.
  const bool readable = start != nullptr && nt::copyFromUser(&startTime, start, sizeof startTime) == 0;
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_startTimerDelayed(hTimer=%04x, start=%ld, period=%d, flags=%08X)", unsigned(hTimer),
            long(startTime), period, unsigned(flags));
  int32_t code = 0;
  _Held<KrnlTimer> timer = _timerOf(hTimer, quiet, &code);
  if (timer == nullptr) return code;
  if (start == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'start' (&start == null)",
                        __LINE__);
  if (!readable) return QXERROR_INVALID_ADDRESS;
  if (!_applicationTimeInRange(startTime))
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'start' (start out of range)",
                        __LINE__);
  // A Windows timer accepts only a start time of 0, so without real time other values end in
  // QXERROR_TIMER_REFUSED.
  return timer->start(startTime, period, flags & ~QX_FLAG_QUIET) ? 0 : QXERROR_TIMER_REFUSED;
}

int QX_adjustTimer(int32_t hTimer, int32_t period, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_adjustTimer(hTimer=%04x, period=%d, flags=%08X)", unsigned(hTimer), period, unsigned(flags));
  int32_t code = 0;
  _Held<KrnlTimer> timer = _timerOf(hTimer, quiet, &code);
  if (timer == nullptr) return code;
  // Changes the period without restarting the timer. A task timer keeps its stored period when
  // given 0 and refuses only if that is 0 too.
  return timer->setPeriod(period) ? 0 : QXERROR_TIMER_REFUSED;
}

int QX_cancelTimer(int32_t hTimer) {
  return _onTimer("QX_cancelTimer", hTimer,
                  [](KrnlTimer* timer) { return timer->cancel() ? 0 : QXERROR_TIMER_REFUSED; });
}

int QX_stopTimer(int32_t hTimer) {
  return _onTimer("QX_stopTimer", hTimer, [](KrnlTimer* timer) {
    timer->stop();
    return 0;
  });
}

int QX_enableTimer(int32_t hTimer) {
  _obsolete("QX_enableTimer");
  return _onTimer("QX_enableTimer", hTimer, [](KrnlTimer* timer) {
    _obsoleteAfterChecks("QX_enableTimer");
    return timer->enable() ? 0 : QXERROR_ENABLE_REFUSED;
  });
}

int QX_disableTimer(int32_t hTimer) {
  _obsolete("QX_disableTimer");
  return _onTimer("QX_disableTimer", hTimer, [](KrnlTimer* timer) {
    _obsoleteAfterChecks("QX_disableTimer");
    return timer->disable() ? 0 : QXERROR_DISABLE_REFUSED;
  });
}

int QX_getTimerState(int32_t hTimer, int32_t* pState) {
  const bool quiet = (hTimer & QX_FLAG_QUIET) != 0;
  const int32_t handle = hTimer & ~QX_FLAG_QUIET;
  _obsolete("QX_getTimerState");
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_getTimerState(hTimer=%04x, pState=%p)", unsigned(handle), static_cast<void*>(pState));
  int32_t code = 0;
  _Held<KrnlTimer> timer = _timerOf(handle, quiet, &code);
  if (timer == nullptr) return code;
  if (pState == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pState' (pState == null)",
                        __LINE__);
  _obsoleteAfterChecks("QX_getTimerState");
  // Even a correct call ends here, and pState is not written.
  return QXERROR_NOT_SUPPORTED;
}

int QX_getTimerResolution(int32_t* pResolution, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  _obsolete("QX_getTimerResolution");
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_getTimerResolution(pResolution=%p, flags=%08X)", static_cast<void*>(pResolution),
            unsigned(flags));
  if (pResolution == nullptr)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'pResolution' (pResolution == null)", __LINE__);
  _obsoleteAfterChecks("QX_getTimerResolution");
  _logWarning("Do not use obsolete function QX_getTimerResolution");
  // Nothing is stored, but a result the caller could not receive is no
  // success: the word must be writable (written back unchanged).
  int32_t word = 0;
  if (nt::copyFromUser(&word, pResolution, sizeof word) != 0 || nt::copyToUser(pResolution, &word, sizeof word) != 0)
    return QXERROR_INVALID_ADDRESS;
  return 0;
}

int QX_setTimerResolution(int32_t resolution, int32_t flags) {
  const bool quiet = (flags & QX_FLAG_QUIET) != 0;
  _obsolete("QX_setTimerResolution");
  if (_tracing(quiet))
    _logApi(kMsgIdApi, "QX_setTimerResolution(resolution=%08X, flags=%08X)", unsigned(resolution), unsigned(flags));
  // The value is only checked and logged; no timer changes its behaviour because of it.
  if (resolution == 0)
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'resolution' (!resolution)",
                        __LINE__);
  _obsoleteAfterChecks("QX_setTimerResolution");
  _logWarning("Do not use obsolete function QX_setTimerResolution");
  return 0;
}

// ---- registration ----------------------------------------------------------------------------

int32_t RealTimeModule::registerApi(bool enable) {
  // The functions are entered once; switching off, or on again, only passes through to the base
  // class.
  if (!enable || registered) return Module::registerApi(enable);
  _registerApiFunction(336, 108, "QX_adjustTimer", &QX_adjustTimer);
  _registerApiFunction(466, 109, "QX_startTimerDelayed", &QX_startTimerDelayed);
  _registerApiFunction(631, 110, "QX_createTimer", &QX_createTimer);
  _registerApiFunction(884, 111, "QX_removeTimer", &QX_removeTimer);
  _registerApiFunction(68, 112, "QX_disableTimer", &QX_disableTimer);
  _registerApiFunction(711, 113, "QX_enableTimer", &QX_enableTimer);
  _registerApiFunction(905, 114, "QX_getTimerState", &QX_getTimerState);
  _registerApiFunction(202, 115, "QX_cancelTimer", &QX_cancelTimer);
  _registerApiFunction(383, 116, "QX_startTimer", &QX_startTimer);
  _registerApiFunction(612, 117, "QX_stopTimer", &QX_stopTimer);
  _registerApiFunction(70, 118, "QX_setTimerResolution", &QX_setTimerResolution);
  _registerApiFunction(639, 119, "QX_getTimerResolution", &QX_getTimerResolution);
  // _create tests this as well: before it is set, timers that require real time are refused with
  // kTimerNeedsRealTimeModule.
  registered = true;
  return Module::registerApi(enable);
}

}  // namespace QXC
