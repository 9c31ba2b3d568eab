// The Windows-side timer (see syshandler.h).
#include "hw/syshandler.h"

#include "cpl/exception.h"
#include "hw/cpus.h"
#include "hw/ipi.h"
#include "hw/percpu.h"
#include "nt/irql.h"

namespace QXC {

namespace {

bool _atRealTimeLevel() { return _executionLevel() > kLevelDispatch; }

template <typename Lambda>
_LambdaClosure<Lambda, decltype(&Lambda::operator())> _closureOf(const Lambda& lambda) {
  return _LambdaClosure<Lambda, decltype(&Lambda::operator())>(lambda);
}

}  // namespace

void Timer::_postToWindowsCpu(const _Closure<void()>& request, bool wait) {
  Cpus* inventory = Cpus::_current;
  ExecutionContext* context = _currentContext();
  Cpu* cpu = nullptr;
  if (inventory != nullptr && inventory->windowsCount > 0) {
    int32_t index = context != nullptr ? int32_t(context->processor) : 0;
    if (index >= inventory->windowsCount) index = inventory->windowsCount - 1;
    cpu = inventory->cpu(index);
  }
  auto* call = cpu != nullptr ? static_cast<_CpuCall*>(cpu->dpc.get()) : nullptr;
  if (call == nullptr) {
    // Without an inventory no processor is dedicated: the caller is on
    // Windows and may call Windows itself.
    request.invoke();
    return;
  }
  if (!wait) {
    call->run(request, false);
    return;
  }
  // A waited deferred call blocks on a Windows event, which no real-time
  // level may do: the request is posted like the others and the caller
  // watches its completion, which a Windows processor signals.
  volatile uint32_t done = 0;
  const _Closure<void()>* target = &request;
  volatile uint32_t* flag = &done;
  auto signalled = [target, flag] {
    target->invoke();
    __atomic_store_n(flag, 1u, __ATOMIC_RELEASE);
  };
  call->run(_closureOf(signalled), false);
  while (__atomic_load_n(&done, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

Timer::Timer(const _Delegate<void()>& handler) : timer(nullptr), handler(handler), period(0), periodic(0) {
  if (!_atRealTimeLevel()) {
    _createWindowsTimer();
  } else {
    Timer* self = this;
    auto construct = [self] { self->_createWindowsTimer(); };
    _postToWindowsCpu(_closureOf(construct), true);
  }
  // Raised here, on the caller's side: an exception may not leave a
  // deferred call.
  if (timer == nullptr) {
    SourcePosition position("kksyslib\\syshandler", 52);
    XException error("Failed to create timer");
    _throwException(position, error);
  }
}

void Timer::_createWindowsTimer() {
  timer = ExAllocateTimer(&Timer::_onExpiry, this, EX_TIMER_HIGH_RESOLUTION);
}

Timer::~Timer() {
  cancel();
  if (timer != nullptr) {
    if (!_atRealTimeLevel()) {
      // Waiting lets an expiry already running finish before its handler is
      // destroyed; Windows allows the wait only at PASSIVE_LEVEL.
      const bool mayWait = _executionLevel() == kLevelWindows && KeGetCurrentIrql() == PASSIVE_LEVEL;
      ExDeleteTimer(timer, TRUE, mayWait ? TRUE : FALSE, nullptr);
    } else {
      PEX_TIMER windowsTimer = timer;
      auto destroy = [windowsTimer] { ExDeleteTimer(windowsTimer, TRUE, FALSE, nullptr); };
      _postToWindowsCpu(_closureOf(destroy), true);
    }
    timer = nullptr;
  }
}

void Timer::start(int32_t delay, bool periodicFlag) {
  if (_atRealTimeLevel()) {
    Timer* self = this;
    auto request = [self, delay, periodicFlag] { self->start(delay, periodicFlag); };
    _postToWindowsCpu(_closureOf(request), false);
    return;
  }
  if (delay != 0) period = delay;
  periodic = periodicFlag;
  ExSetTimer(timer, -LONGLONG(period), 0, nullptr);
}

void Timer::cancel() {
  if (_atRealTimeLevel()) {
    _postToWindowsCpu(_MethodClosure<Timer, void()>(this, &Timer::cancel), false);
    return;
  }
  if (timer != nullptr) ExCancelTimer(timer, nullptr);
}

void Timer::_onExpiry(PEX_TIMER, PVOID context) {
  auto* self = static_cast<Timer*>(context);
  _ContextPush dpcLevel(kLevelDispatch);
  // Re-armed before the handler runs, so that the handler's own run time
  // does not delay the next expiry.
  if (self->periodic) self->start(self->period, true);
  self->handler.closure().invoke();
}

}  // namespace QXC
