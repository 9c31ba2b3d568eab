/*
 * Translates the Win32 thread-pool calls of kernel DLLs into operations on the pool of the calling
 * process. An object passed in by the caller is looked up in that pool first, and one the pool
 * does not hold is passed over. Creating makes the object; the set, timer-queue and register calls
 * then queue an item for it, with times converted to 100 ns units. Closing cancels the queued
 * items before the object itself is closed.
 */
#include "w32/core/threadpoolexports.h"

#include "w32/core/coreexports.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32process.h"
#include "w32/core/w32threadpool.h"

#include "krnl0lib/realtime/realtimer.h"

#include <cstring>

namespace QXC::W32 {
namespace {

// Times are counted in units of 100 ns, so a period of 5 ms is 50000 units.
constexpr int64_t kUnitsPerMillisecond = 10000;
// 0xFFFFFFFF ms: an infinite wait.
constexpr int64_t kInfiniteWait = 0xFFFFFFFFll * kUnitsPerMillisecond;

// Null when the caller has no W32Process or that process has no pool; the creating functions then
// report failure with null or 0.
W32ThreadPool* _pool() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->threads.pool : nullptr;
}

// The calling process's pool object that value names, or null: a value from
// kernel-DLL code is looked up before anything of it is used.
W32ThreadPoolObject* _object(const void* value) {
  W32ThreadPool* pool = _pool();
  return pool != nullptr && value != nullptr && pool->holds(value)
             ? static_cast<W32ThreadPoolObject*>(const_cast<void*>(value))
             : nullptr;
}

// A FILETIME: positive absolute on the master-clock time line, negative
// relative, 0 now; the absolute due time.
int64_t _dueTime(const void* fileTime) {
  // Copied bytewise, since the caller's pointer need not be aligned for an int64_t.
  int64_t value = 0;
  std::memcpy(&value, fileTime, sizeof value);
  const int64_t now = _taskMasterTime();
  if (value > 0) return value;
  // INT64_MIN has no positive counterpart, so it is tested before the negation. A delay that would
  // run past the end of the time line becomes INT64_MAX instead of wrapping into the past.
  if (value == INT64_MIN || -value > INT64_MAX - now) return INT64_MAX;
  // With value -100000 this is now + 100000, 10 ms ahead; with 0 it is now.
  return now - value;
}

// The values 0, -1 and -2 name no event to set, so they are filtered out before SetEvent.
void _complete(uint64_t event) {
  if (event == 0 || int64_t(event) == -1 || int64_t(event) == -2) return;
  ApiCoreSynchV110::SetEvent(event);
}

}  // namespace

QXC_W32_MS void* ApiCoreThreadpool::CreateThreadpoolTimer(void* callback, void* context, void* environment) {
  W32ThreadPool* pool = _pool();
  return pool != nullptr ? pool->createTimer(callback, context, environment, 0) : nullptr;
}

QXC_W32_MS void* ApiCoreThreadpool::CreateThreadpoolWait(void* callback, void* context, void*) {
  W32ThreadPool* pool = _pool();
  return pool != nullptr ? pool->createWait(callback, context, 0) : nullptr;
}

QXC_W32_MS void ApiCoreThreadpool::SetThreadpoolTimer(void* value, const void* due, uint32_t periodMs, uint32_t) {
  W32ThreadPoolObject* timer = _object(value);
  if (timer == nullptr) return;
  if (due == nullptr) {
    // Only the flag is cleared; the object stays in the pool and can be set again until it is
    // closed.
    timer->active = 0;
    return;
  }
  // The period is widened before the multiplication, because a 32-bit product would overflow from
  // 429497 ms on.
  timer->pool->addTimerAt(new W32ThreadPool::TimerItem(timer, int64_t(periodMs) * kUnitsPerMillisecond),
                          _dueTime(due));
}

QXC_W32_MS void ApiCoreThreadpool::SetThreadpoolWait(void* value, uint64_t handle, const void* timeout) {
  W32ThreadPoolObject* wait = _object(value);
  if (wait == nullptr) return;
  if (handle == 0) wait->active = 0;
  int64_t units = kInfiniteWait;
  if (timeout != nullptr) {
    // Going through the absolute due time turns both forms of timeout into a remaining span. A
    // time already past gives a negative span, which becomes 0: the handle is tested without
    // waiting.
    const int64_t left = _dueTime(timeout) - _taskMasterTime();
    units = left > 0 ? left : 0;
  }
  wait->pool->submitWait(wait, units, handle);
}

QXC_W32_MS void ApiCoreThreadpool::CloseThreadpoolTimer(void* value) {
  if (W32ThreadPoolObject* timer = _object(value)) {
    // Cancel first, while the object is still open, so that no queued item is left for a closed
    // timer.
    timer->pool->cancelTimer(timer);
    timer->pool->closeObject(timer);
  }
}

QXC_W32_MS void ApiCoreThreadpool::CloseThreadpoolWait(void* value) {
  if (W32ThreadPoolObject* wait = _object(value)) {
    wait->pool->cancelWaits(wait);
    wait->pool->closeObject(wait);
  }
}

QXC_W32_MS void ApiCoreThreadpool::WaitForThreadpoolTimerCallbacks(void* value, int32_t cancelPending) {
  W32ThreadPoolObject* timer = _object(value);
  if (timer != nullptr && cancelPending != 0) timer->pool->cancelTimer(timer);
}

QXC_W32_MS int32_t ApiCoreThreadpool::CreateTimerQueueTimer(void** out, void*, void* callback, void* parameter,
                                                            uint32_t dueMs, uint32_t periodMs, uint32_t) {
  W32ThreadPool* pool = _pool();
  if (pool == nullptr) return 0;
  // Queue style makes the pool call back with the parameter and a flag instead of the three
  // thread-pool arguments.
  W32ThreadPoolObject* timer = pool->createTimer(callback, parameter, nullptr, W32ThreadPoolObject::kQueueStyle);
  // Stored before the timer is queued: with a due time of 0 the callback may run at once and can
  // already find the handle here.
  if (out != nullptr) *out = timer;
  pool->addTimer(new W32ThreadPool::TimerItem(timer, int64_t(periodMs) * kUnitsPerMillisecond),
                 int64_t(dueMs) * kUnitsPerMillisecond);
  return 1;
}

QXC_W32_MS int32_t ApiCoreThreadpool::DeleteTimerQueueTimer(void*, void* value, uint64_t completionEvent) {
  if (W32ThreadPoolObject* timer = _object(value)) {
    timer->pool->cancelTimer(timer);
    timer->pool->closeObject(timer);
  }
  // Reached for an unknown timer as well, so a repeated delete still signals its event and
  // succeeds.
  _complete(completionEvent);
  return 1;
}

QXC_W32_MS int32_t ApiCoreThreadpool::UnregisterWaitEx(void* value, uint64_t completionEvent) {
  if (W32ThreadPoolObject* wait = _object(value)) {
    wait->pool->cancelWaits(wait);
    wait->pool->closeObject(wait);
  }
  _complete(completionEvent);
  return 1;
}

QXC_W32_MS int32_t ApiCoreThreadpool::RegisterWaitForSingleObject(void** out, uint64_t handle, void* callback,
                                                                  void* context, uint32_t timeoutMs, uint32_t) {
  W32ThreadPool* pool = _pool();
  if (pool == nullptr) return 0;
  W32ThreadPoolObject* wait = pool->createWait(callback, context, W32ThreadPoolObject::kQueueStyle);
  // A timeout of 0xFFFFFFFF ms comes out as exactly kInfiniteWait.
  pool->submitWait(wait, int64_t(timeoutMs) * kUnitsPerMillisecond, handle);
  if (out != nullptr) *out = wait;
  return 1;
}

QXC_W32_REGISTER(ApiCoreThreadpool, QXC_W32_API_CORE_THREADPOOL)

}  // namespace QXC::W32
