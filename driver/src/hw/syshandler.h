// The driver's Windows-side timer: one high-resolution Windows timer that
// calls a delegate when it expires, once or periodically.
//
// The Windows timer routines may only be called in Windows context: an
// operation requested at a real-time level is packed into a closure and run
// by the deferred-call object of a Windows processor.
#pragma once

#include "kclosure.h"
#include "nt/dpc.h"

#include <cstdint>

namespace QXC {

class Timer {
 public:
  // Takes a copy of handler and creates the Windows timer; raises XException
  // "Failed to create timer" when Windows has none to give.
  explicit Timer(const _Delegate<void()>& handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: a relative due time of delay x 100 ns (0: the previous
  // delay), re-armed at every expiry while periodic. From a real-time level
  // the request takes effect when a Windows processor has run it.
  void start(int32_t delay, bool periodic);
  void cancel();

  // Creates the Windows timer (in Windows context); leaves timer null when
  // Windows has none.
  void _createWindowsTimer();

  // Fields in their order.
  PEX_TIMER timer;
  _Delegate<void()> handler;
  int32_t period;
  uint8_t periodic;

  static void _onExpiry(PEX_TIMER timer, PVOID context);

  // Runs request through the deferred-call object of a Windows processor:
  // the caller's own when it is one, else the last Windows processor.
  static void _postToWindowsCpu(const _Closure<void()>& request, bool wait);
};

}  // namespace QXC
