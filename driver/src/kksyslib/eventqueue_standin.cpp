// Stand-ins for the event service's action queue (the lock-free queue through
// which real-time code hands event actions to Windows level; there is no
// worker thread yet, drain plays the worker) and for handing a closure to
// the process's action thread.
#include "kksyslib/sysbasics.h"

#include "klockfree.h"

namespace QXC {
namespace {

_LockFreeQueue<_EventCore*>& queue() {
  static _LockFreeQueue<_EventCore*> q;
  return q;
}
volatile int64_t wakes = 0;
volatile int64_t posted = 0;

}  // namespace

void EventSvc::enqueue(_EventCore* core) {
  queue().push(core);
  _atomicInc64(&wakes);
}

void EventSvc::drain() {
  _EventCore* core;
  while (queue().pop(&core)) Event::_runAction(core);
}

int _postApc(const _Closure<int()>& closure) {
  _atomicInc64(&posted);
  return closure.invoke();
}

uint64_t _postApcCount() { return static_cast<uint64_t>(__atomic_load_n(&posted, __ATOMIC_RELAXED)); }

uint64_t EventSvc::wakeups() { return static_cast<uint64_t>(__atomic_load_n(&wakes, __ATOMIC_RELAXED)); }

}  // namespace QXC
