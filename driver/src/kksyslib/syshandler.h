// The driver's Windows-side timer: one high-resolution Windows timer that
// calls a delegate when it expires, once or periodically.
//
// Stand-in with what the heap's reserve refill needs: the operations are made
// directly on the Windows timer, whatever level the caller runs at. Requests
// from real-time levels, which belong on a Windows processor, come with the
// inter-processor calls.
#pragma once

#include "kclosure.h"
#include "nt/dpc.h"

#include <cstdint>

namespace QXC {

class Timer {
 public:
  explicit Timer(const _Delegate<void()>& handler);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: a relative due time of delay x 100 ns (0: the previous
  // delay), re-armed at every expiry while periodic.
  void start(int32_t delay, bool periodic);
  void cancel();

  // Fields in their order.
  PEX_TIMER timer;
  _Delegate<void()> handler;
  int32_t period;
  uint8_t periodic;

 private:
  static void _onExpiry(PEX_TIMER timer, PVOID context);
};

}  // namespace QXC
