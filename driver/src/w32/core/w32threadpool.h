// The thread pool of a process's kernel DLLs: timer and wait objects, one
// work worker (a Win32 thread) on which every user callback of a timer
// runs in submission order, one timer task that fires timers in due-time
// order, and wait workers that block on handles and run the wait callbacks.
#pragma once

#include "w32/core/w32threadtask.h"

#include "kernel/tasksync.h"
#include "klist.h"
#include "kptr.h"
#include "ktree.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class RealTimeTask;
class W32ThreadPool;

// A timer or wait object: its address is the PTP_TIMER, PTP_WAIT, timer-queue
// timer or registered wait handed to kernel-DLL code.
class W32ThreadPoolObject : public SmartObj {
 public:
  // 1: made by CreateTimerQueueTimer or RegisterWaitForSingleObject.
  static constexpr uint8_t kQueueStyle = 1;

  W32ThreadPoolObject(void* callback, void* context, void* environment, W32ThreadPool* pool, uint8_t style)
      : callback(callback), context(context), environment(environment), pool(pool), style(style) {}
  ~W32ThreadPoolObject() override = default;
  // Fired (timer) or timed out (wait).
  virtual void invoke(bool flag) = 0;

  static void* operator new(size_t size);
  static void operator delete(void* object);

  void* callback;
  void* context;
  void* environment;
  W32ThreadPool* pool;
  uint8_t style;
  volatile uint8_t active = 1;
};

class W32ThreadPoolTimer final : public W32ThreadPoolObject {
 public:
  using W32ThreadPoolObject::W32ThreadPoolObject;
  void invoke(bool fired) override;
};

class W32ThreadPoolWait final : public W32ThreadPoolObject {
 public:
  using W32ThreadPoolObject::W32ThreadPoolObject;
  void invoke(bool timedOut) override;
};

class W32ThreadPool {
 public:
  // A queued entry; it holds its owner.
  class Item : public SmartObj {
   public:
    explicit Item(W32ThreadPoolObject* owner) : owner(owner) {}
    virtual void run() = 0;
    static void* operator new(size_t size);
    static void operator delete(void* item);
    _Ptr<W32ThreadPoolObject> owner;
  };
  // Calls the owner's callback on the work worker.
  class WorkItem final : public Item {
   public:
    WorkItem(W32ThreadPoolObject* owner, bool flag) : Item(owner), flag(flag) {}
    void run() override { owner->invoke(flag); }
    bool flag;
  };
  class TimerItem final : public Item {
   public:
    TimerItem(W32ThreadPoolObject* owner, int64_t period) : Item(owner), period(period) {}
    void run() override;
    int64_t period;  // 100-ns units; 0 fires once
  };
  class WaitItem final : public Item {
   public:
    WaitItem(W32ThreadPoolObject* owner, int64_t timeout, uint64_t handle)
        : Item(owner), timeout(timeout), handle(handle) {}
    void run() override;
    int64_t timeout;  // 100-ns units
    uint64_t handle;
  };

  W32ThreadPool() = default;
  static void* operator new(size_t size);
  static void operator delete(void* pool);
  ~W32ThreadPool();
  W32ThreadPool(const W32ThreadPool&) = delete;
  W32ThreadPool& operator=(const W32ThreadPool&) = delete;

  W32ThreadPoolObject* createTimer(void* callback, void* context, void* environment, uint8_t style);
  W32ThreadPoolObject* createWait(void* callback, void* context, uint8_t style);
  void submitWork(W32ThreadPoolObject* owner, bool flag);
  void addTimer(TimerItem* item, int64_t relativeDue);
  // The same at an absolute master-clock time: timers set for one instant
  // keep the order in which they were set.
  void addTimerAt(TimerItem* item, int64_t due);
  void submitWait(W32ThreadPoolObject* owner, int64_t timeout, uint64_t handle);
  void cancelTimer(W32ThreadPoolObject* timer);
  void cancelWaits(W32ThreadPoolObject* wait);
  void closeObject(W32ThreadPoolObject* object);
  // Whether object is a live object of this pool (checked before any use of
  // a value from kernel-DLL code).
  bool holds(const void* object);

  void workLoop();
  void timerTick();
  void waitLoop();

  struct Timer {
    int64_t due;
    _Ptr<TimerItem> item;
  };

  TaskMutex lock;
  TaskEvent workEvent{false};
  TaskEvent waitEvent{false};
  _List<_Ptr<Item>> work;
  _List<_Ptr<Item>> waits;
  // By due time; an entry goes after those due at the same time.
  _List<Timer> timers;
  _Ptr<W32ThreadTask> workWorker;
  _Vector<RealTimeTask*> waitWorkers;
  uint16_t hasWaitWorker = 0;
  RealTimeTask* timerTask = nullptr;
  uint8_t ownsTimerTask = 0;
  _Map<W32ThreadPoolObject*, _Ptr<W32ThreadPoolObject>> objects;
  int32_t idleWaitWorkers = 0;

 private:
  void _armTimer();
};

}  // namespace QXC
