/*
 * Runs callbacks for queued work, timers and waits on tasks made when first needed. Work goes
 * through one queue to one worker; a due timer is queued as work too, while a wait blocks a wait
 * worker, which then calls back itself. One lock covers the queues, the object map and the worker
 * bookkeeping, and it is released before an item runs, so callbacks can submit more. Submitters
 * append first and set the event afterwards, and a woken worker drains its queue, so an item needs
 * no wake-up of its own.
 */
#include "w32/core/w32threadpool.h"

#include "w32/core/synchexports.h"
#include "w32/core/w32process.h"

#include "cpl/blockalloc.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/realtimer.h"
#include "krnl0lib/realtime/taskapi.h"

namespace QXC {
namespace {

constexpr uint32_t kWaitTimeout = 0x102;
constexpr int32_t kForever = 0;

using QueueCallback = void(__attribute__((ms_abi)) *)(void* context, uint8_t flag);
using TimerCallback = void(__attribute__((ms_abi)) *)(void* instance, void* context, void* timer);
using WaitCallback = void(__attribute__((ms_abi)) *)(void* instance, void* context, void* wait, uint32_t result);

uint32_t __attribute__((ms_abi)) _workLoopOf(void* pool) {
  static_cast<W32ThreadPool*>(pool)->workLoop();
  return 0;
}

// A pool task with the caller's priority and stack, on its target processor.
RealTimeTask* _poolTask(const _Delegate<void()>& routine) {
  Task* caller = Task::current();
  // Outside a task there is nothing to inherit, so priority 0 and the default stack size apply.
  const int32_t priority = caller != nullptr ? caller->effectivePriority : 0;
  const int32_t stack = caller != nullptr ? caller->stackSize() : kDefaultTaskStackSize;
  return new RealTimeTask(routine, priority, stack, nullptr, _getTargetDispatcher(_getTargetProcessor()));
}

void _endTask(RealTimeTask* task) {
  if (task == nullptr) return;
  // Stopped before the kill, so that the timer cannot trigger a task that is being ended.
  task->stopTimer();
  task->kill(0xFFFFFFFF);
  delete task;
}

}  // namespace

void* W32ThreadPoolObject::operator new(size_t size) { return _allocBlock(size); }
void W32ThreadPoolObject::operator delete(void* object) { _freeBlock(object); }
void* W32ThreadPool::operator new(size_t size) { return _allocBlock(size); }
void W32ThreadPool::operator delete(void* pool) { _freeBlock(pool); }
void* W32ThreadPool::Item::operator new(size_t size) { return _allocBlock(size); }
void W32ThreadPool::Item::operator delete(void* item) { _freeBlock(item); }

void W32ThreadPoolTimer::invoke(bool fired) {
  if (style == kQueueStyle) {
    reinterpret_cast<QueueCallback>(callback)(context, fired ? 1 : 0);
  } else {
    reinterpret_cast<TimerCallback>(callback)(nullptr, context, this);
  }
}

void W32ThreadPoolWait::invoke(bool timedOut) {
  // In queue style the flag is 1 for a timeout and 0 otherwise; in the other style the same
  // outcome arrives as result 0x102 or 0.
  if (style == kQueueStyle) {
    reinterpret_cast<QueueCallback>(callback)(context, timedOut ? 1 : 0);
  } else {
    reinterpret_cast<WaitCallback>(callback)(nullptr, context, this, timedOut ? kWaitTimeout : 0);
  }
}

// The timer and wait tasks end before the lists they read are cleared.
W32ThreadPool::~W32ThreadPool() {
  if (ownsTimerTask) _endTask(timerTask);
  timerTask = nullptr;
  for (RealTimeTask* task : waitWorkers) _endTask(task);
  waitWorkers.clear();
  workWorker.reset();
  timers.clear();
  work.clear();
  waits.clear();
  objects.clear();
}

W32ThreadPoolObject* W32ThreadPool::createTimer(void* callback, void* context, void* environment, uint8_t style) {
  auto* timer = new W32ThreadPoolTimer(callback, context, environment, this, style);
  _W32TaskGuard guard(lock);
  objects[timer] = _Ptr<W32ThreadPoolObject>(timer);
  return timer;
}

W32ThreadPoolObject* W32ThreadPool::createWait(void* callback, void* context, uint8_t style) {
  auto* wait = new W32ThreadPoolWait(callback, context, nullptr, this, style);
  _W32TaskGuard guard(lock);
  objects[wait] = _Ptr<W32ThreadPoolObject>(wait);
  return wait;
}

bool W32ThreadPool::holds(const void* object) {
  _W32TaskGuard guard(lock);
  return objects.find(static_cast<W32ThreadPoolObject*>(const_cast<void*>(object))) != objects.end();
}

void W32ThreadPool::submitWork(W32ThreadPoolObject* owner, bool flag) {
  _Ptr<Item> item(new WorkItem(owner, flag));
  bool needsWorker = false;
  {
    _W32TaskGuard guard(lock);
    work.append(item);
    needsWorker = workWorker.get() == nullptr;
  }
  if (needsWorker) {
    W32Process* process = W32Process::current();
    Task* caller = Task::current();
    if (process != nullptr && caller != nullptr) {
      _Ptr<W32ThreadTask> worker(new W32ThreadTask(process, caller->effectivePriority, caller->stackSize()));
      bool first = false;
      {
        _W32TaskGuard guard(lock);
        // Checked again because another caller may have installed a worker since the lock was
        // released; the loser's task is then never started.
        if (workWorker.get() == nullptr) {
          workWorker = worker;
          first = true;
        }
      }
      if (first) worker->start(&_workLoopOf, this, false);
    }
  }
  workEvent.set();
}

void W32ThreadPool::workLoop() {
  while (true) {
    workEvent.wait(kForever);
    while (true) {
      _Ptr<Item> item;
      {
        _W32TaskGuard guard(lock);
        if (work.size() == 0) break;
        item = work.first();
        work.erase(work.begin());
      }
      item->run();
    }
  }
}

void W32ThreadPool::addTimer(TimerItem* item, int64_t relativeDue) {
  addTimerAt(item, _taskMasterTime() + relativeDue);
}

void W32ThreadPool::addTimerAt(TimerItem* item, int64_t due) {
  _Ptr<TimerItem> held(item);
  _W32TaskGuard guard(lock);
  if (timerTask == nullptr) {
    timerTask = _poolTask(_Delegate<void()>(this, &W32ThreadPool::timerTick));
    ownsTimerTask = 1;
  }
  const bool wasEmpty = timers.size() == 0;
  const int64_t earliest = wasEmpty ? 0 : timers.first().due;
  // Entries stay sorted by due time, and equal ones keep their order of arrival: 150 added to 100,
  // 150, 200 goes in third place.
  auto at = timers.begin();
  while (at != timers.end() && at->due <= due) ++at;
  timers.insert(at, Timer{due, held});
  if (wasEmpty || timers.first().due != earliest) _armTimer();
}

// The caller holds lock and has made sure that timers is not empty and timerTask exists. A due
// time of 0 or less is passed as 1.
void W32ThreadPool::_armTimer() {
  timerTask->stopTimer();
  // An absolute time: a due time already past fires at once.
  const int64_t due = timers.first().due;
  timerTask->startTimer(due > 0 ? due : 1, 0);
}

void W32ThreadPool::timerTick() {
  _Ptr<TimerItem> item;
  {
    _W32TaskGuard guard(lock);
    if (timers.size() == 0) return;
    // A trigger armed for an entry cancelled since finds a later one: it
    // waits for its own time instead of firing early.
    if (timers.first().due > _taskMasterTime()) {
      _armTimer();
      return;
    }
    // One entry is taken per tick: when several are due, arming for the next, already past, brings
    // another tick at once.
    item = timers.first().item;
    timers.erase(timers.begin());
    if (timers.size() != 0) _armTimer();
  }
  item->run();
}

void W32ThreadPool::TimerItem::run() {
  W32ThreadPool* pool = owner->pool;
  // The user callback runs on the work worker, never on the timer task.
  pool->submitWork(owner.get(), true);
  // The next due time counts from now, not from the last one: with a period of 100, an entry due
  // at 1000 but run at 1007 comes next at 1107. An owner that is no longer active is not entered
  // again.
  if (period != 0 && owner->active) pool->addTimer(this, period);
}

void W32ThreadPool::submitWait(W32ThreadPoolObject* owner, int64_t timeout, uint64_t handle) {
  _Ptr<Item> item(new WaitItem(owner, timeout, handle));
  int32_t idle = 0;
  {
    _W32TaskGuard guard(lock);
    waits.append(item);
    idle = idleWaitWorkers;
  }
  // A wait occupies its worker until it ends, so a new worker is made when none is idle. It counts
  // as idle from the start, and it is listed in waitWorkers before it is triggered, so that the
  // destructor can find it.
  if (idle == 0) {
    RealTimeTask* worker = _poolTask(_Delegate<void()>(this, &W32ThreadPool::waitLoop));
    {
      _W32TaskGuard guard(lock);
      hasWaitWorker = 1;
      waitWorkers.append(worker);
      ++idleWaitWorkers;
    }
    worker->trigger();
  }
  waitEvent.set();
}

void W32ThreadPool::waitLoop() {
  while (true) {
    waitEvent.wait(kForever);
    while (true) {
      _Ptr<Item> item;
      {
        _W32TaskGuard guard(lock);
        if (waits.size() == 0) break;
        --idleWaitWorkers;
        item = waits.first();
        waits.erase(waits.begin());
      }
      item->run();
      _W32TaskGuard guard(lock);
      ++idleWaitWorkers;
    }
  }
}

void W32ThreadPool::WaitItem::run() {
  // Truncated toward zero; the infinite default gives 0xFFFFFFFF.
  const uint32_t milliseconds = uint32_t(timeout / 10000);
  const uint32_t answer = W32::ApiCoreSynchV110::WaitForSingleObject(handle, milliseconds);
  owner->invoke(answer == kWaitTimeout);
}

// Removes both the pending entries and the callbacks already queued as work; an item that a task
// has taken out is not stopped.
void W32ThreadPool::cancelTimer(W32ThreadPoolObject* timer) {
  _W32TaskGuard guard(lock);
  for (auto it = timers.begin(); it != timers.end();) {
    it = it->item->owner.get() == timer ? timers.erase(it) : ++it;
  }
  for (auto it = work.begin(); it != work.end();) {
    it = (*it)->owner.get() == timer ? work.erase(it) : ++it;
  }
  // The first entry may have gone, so the trigger is set anew. If none is left, an old trigger may
  // still come, and timerTick returns on the empty list.
  if (timers.size() != 0) _armTimer();
}

void W32ThreadPool::cancelWaits(W32ThreadPoolObject* wait) {
  _W32TaskGuard guard(lock);
  for (auto* list : {&waits, &work}) {
    for (auto it = list->begin(); it != list->end();) {
      it = (*it)->owner.get() == wait ? list->erase(it) : ++it;
    }
  }
}

void W32ThreadPool::closeObject(W32ThreadPoolObject* object) {
  // Declared outside the locked block so that, if this is the last reference, the object is
  // destroyed after the lock is released.
  _Ptr<W32ThreadPoolObject> last;
  {
    _W32TaskGuard guard(lock);
    auto found = objects.find(object);
    if (found == objects.end()) return;
    last = found->value;
    objects.erase(found);
  }
}

}  // namespace QXC
