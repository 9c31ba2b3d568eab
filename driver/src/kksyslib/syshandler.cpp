// Stand-in of the Windows-side timer (see syshandler.h).
#include "kksyslib/syshandler.h"

#include "cpl/exception.h"
#include "hw/percpu.h"

namespace QXC {

Timer::Timer(const _Delegate<void()>& handler)
    : timer(nullptr), handler(handler), period(0), periodic(0) {
  timer = ExAllocateTimer(&Timer::_onExpiry, this, EX_TIMER_HIGH_RESOLUTION);
  if (timer == nullptr) {
    SourcePosition position("kksyslib\\syshandler", 52);
    XException error("Failed to create timer");
    _throwException(position, error);
  }
}

Timer::~Timer() {
  cancel();
  // Waits for an expiry in flight, which would otherwise run on a destroyed
  // handler.
  ExDeleteTimer(timer, TRUE, TRUE, nullptr);
}

void Timer::start(int32_t delay, bool periodicFlag) {
  if (delay != 0) period = delay;
  periodic = periodicFlag;
  ExSetTimer(timer, -LONGLONG(period), 0, nullptr);
}

void Timer::cancel() { ExCancelTimer(timer, nullptr); }

void Timer::_onExpiry(PEX_TIMER, PVOID context) {
  auto* self = static_cast<Timer*>(context);
  _ContextPush dpcLevel(kLevelDispatch);
  if (self->periodic) self->start(self->period, true);
  self->handler.closure().invoke();
}

}  // namespace QXC
