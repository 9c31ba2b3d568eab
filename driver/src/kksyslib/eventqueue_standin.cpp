// Stand-ins for the event service's action queue (the lock-free queue through
// which real-time code hands event actions to Windows level; there is no
// worker thread yet, drain plays the worker) and for handing a closure to
// the process's action thread.
#include "kksyslib/sysbasics.h"

#include "klockfree.h"

#include <new>

namespace QXC {
namespace {

using ActionQueue = _LockFreeQueue<_EventCore*>;

// The queue's nodes come from a pool that belongs to the memory of one driver
// load. The queue is therefore built again once its pool has been replaced,
// and never destroyed at process exit, when its nodes may be long gone; the
// actions of an earlier load have all run before its memory went away.
alignas(ActionQueue) unsigned char queueStorage[sizeof(ActionQueue)];
ActionQueue* builtQueue = nullptr;
uint64_t builtForPool = 0;
volatile int32_t rebuilding = 0;

uint64_t _livePoolSerial() {
  auto* pool = ActionQueue::Pool::existing();
  return pool != nullptr ? pool->serial : 0;
}

ActionQueue& queue() {
  for (;;) {
    ActionQueue* q = __atomic_load_n(&builtQueue, __ATOMIC_ACQUIRE);
    if (q != nullptr && __atomic_load_n(&builtForPool, __ATOMIC_ACQUIRE) == _livePoolSerial()) return *q;
    if (__atomic_exchange_n(&rebuilding, 1, __ATOMIC_ACQUIRE) != 0) continue;
    if (builtQueue == nullptr || builtForPool != _livePoolSerial()) {
      __atomic_store_n(&builtQueue, static_cast<ActionQueue*>(nullptr), __ATOMIC_RELEASE);
      ActionQueue* fresh = new (queueStorage) ActionQueue();  // creates the pool when there is none
      __atomic_store_n(&builtForPool, _livePoolSerial(), __ATOMIC_RELEASE);
      __atomic_store_n(&builtQueue, fresh, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&rebuilding, 0, __ATOMIC_RELEASE);
  }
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
