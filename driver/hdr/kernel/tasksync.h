// The objects on which real-time tasks block: the common waiter/owner
// bookkeeping with priority inheritance (SyncObject), the recursive mutex with
// direct hand-over, the counting semaphores, the event and the one-waiter
// signal word.
#pragma once

#include "kalloc.h"
#include "klist.h"
#include "klock.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC {

class Task;

constexpr int32_t kMaxTaskPriority = 254;

// Takes a spin lock for the scope; a nested request by the owning context
// takes nothing and releases nothing.
class _SpinGuard {
 public:
  explicit _SpinGuard(SpinLock& lock) : lock_(lock), taken_(lock.request()) {}
  ~_SpinGuard() { unlock(); }
  void unlock() {
    if (taken_) lock_.release();
    taken_ = false;
  }
  void relock() {
    if (!taken_) taken_ = lock_.request();
  }
  _SpinGuard(const _SpinGuard&) = delete;
  _SpinGuard& operator=(const _SpinGuard&) = delete;

 private:
  SpinLock& lock_;
  bool taken_;
};

class SyncObject {
 public:
  enum : uint8_t { kOwnerEntry = 0, kWaiterEntry = 1 };
  struct SyncNode {
    Task* task;
    uint8_t kind;
    int32_t count;
  };
  static_assert(sizeof(SyncNode) == 16);

  explicit SyncObject(bool inheritsPriority = false) : inherits(inheritsPriority ? 1 : 0) {}
  // Frees the entry nodes (embedding objects call abortWaiters first).
  virtual ~SyncObject();
  SyncObject(const SyncObject&) = delete;
  SyncObject& operator=(const SyncObject&) = delete;

  // A task ends while it owns or waits for this object.
  virtual void detachTask(Task* task) = 0;
  virtual void _reserved() {}
  virtual bool _reservedQuery() { return false; }

  // Wakes every waiter with the aborted result and drops every mirror entry.
  void abortWaiters();
  bool isWaiting(Task* task);

  Task* _highestWaiter();
  void _updateInheritedPriority();
  void _addWaiter(Task* task);
  void _addOwner(Task* task);
  bool _removeWaiter(Task* task);
  bool _removeOwner(Task* task);
  int32_t _removeAllWaits(Task* task);
  int32_t _removeAllOwnerships(Task* task);
  void _waiterToOwner(Task* task);

  // Hands result to a waiter and makes it runnable.
  static void _wake(Task* task, int32_t result);

  int32_t inheritedPriority = 0;
  uint8_t inherits;
  // Set by the close of the embedding object, which calls may still hold:
  // under the operation lock it aborts the waiters and marks the object, so
  // a call that would block afterwards gets QXERROR_ABORTED instead.
  volatile uint8_t closed = 0;
  _List<SyncNode> entries;
  SpinLock lock;

 protected:
  // The wait of a caller entered as waiter under guard (released while it
  // waits): a time-out whose entry a waker already removed is a success.
  int32_t _waitEntered(Task* caller, _SpinGuard& guard, int32_t timeout);
  // Removes the first (or every) entry of task and kind with its mirror;
  // the caller holds the locks.
  int32_t _removeEntries(Task* task, uint8_t kind, bool all);
  // The abort of close: every waiter woken with QXERROR_ABORTED, every
  // entry and its mirror gone; the caller holds the operation lock.
  void _abortEntries();
};

// The waiter and owner lists of sync objects are changed by the dispatcher
// and by real-time tasks: their nodes come from a fixed-block pool, so the
// heap is never asked there.
using _SyncNodePool = _AllocationBlock<_List<SyncObject::SyncNode, 0>::Node, 0x40000, 1>;
template <>
struct _NodeStorage<_List<SyncObject::SyncNode, 0>::Node> {
  static void* alloc() { return _SyncNodePool::alloc(); }
  static void free(void* node) { _SyncNodePool::release(static_cast<_List<SyncObject::SyncNode, 0>::Node*>(node)); }
};

// Recursive mutex with priority inheritance; ownership passes straight to the
// best waiter.
class TaskMutex : public SyncObject {
 public:
  TaskMutex() : SyncObject(true) {}
  ~TaskMutex() override;
  int32_t request(int32_t timeout);
  int32_t release();
  void detachTask(Task* task) override;
  void close();
  Task* owner() const { return ownerPair.owner; }

  struct alignas(16) OwnerPair {
    Task* owner;
    uint64_t lockCount;  // 0 free, 1 owned, 1 + waiters
  };
  OwnerPair ownerPair{nullptr, 0};
  int32_t recursion = 0;
  SpinLock mutexLock;

 private:
  OwnerPair _read();
  bool _swap(OwnerPair& expected, OwnerPair desired);
};

class SimpleTaskSemaphore : public SyncObject {
 public:
  SimpleTaskSemaphore(int32_t maximum, int32_t initial)
      : SyncObject(false), maximum(maximum), count(initial < maximum ? initial : maximum) {}
  ~SimpleTaskSemaphore() override;
  int32_t request(int32_t units, int32_t timeout);
  // Any context.
  void release(int32_t units);
  void detachTask(Task* task) override;
  void close();

  int32_t maximum;
  int32_t count;
  SpinLock semaphoreLock;
};

// Counting semaphore whose units are recorded against the tasks that took
// them, so that priority flows to holders and an ending task gives them back.
class TaskSemaphore : public SyncObject {
 public:
  TaskSemaphore(int32_t maximum, int32_t initial)
      : SyncObject(true), maximum(maximum), count(initial < maximum ? initial : maximum), channel(maximum, 0) {}
  ~TaskSemaphore() override;
  int32_t request(int32_t units, int32_t timeout);
  int32_t release(int32_t units);
  void detachTask(Task* task) override;
  // Closes the hand-over channel too.
  void close();
  // Units held by task.
  int32_t heldBy(Task* task);

  void _addHolder(Task* task, int32_t units);
  bool _removeHolder(Task* task, int32_t units);

  int32_t maximum;
  int32_t count;
  SimpleTaskSemaphore channel;
  SpinLock semaphoreLock;

 private:
  // Serves waiters whose request fits, highest first; at most one unless all.
  void _serve(bool all);
};

class TaskEvent : public SyncObject {
 public:
  explicit TaskEvent(bool manualReset) : SyncObject(false), manualReset(manualReset ? 1 : 0) {}
  ~TaskEvent() override;
  int32_t wait(int32_t timeout);
  // Any context, interrupt handlers included.
  void set();
  void pulse();
  void reset() { signalled = 0; }
  void detachTask(Task* task) override;
  void close();

  uint8_t manualReset;
  volatile uint8_t signalled = 0;
  SpinLock eventLock;

 private:
  void _wakeWaiters(bool all);
};

// One waiter on a word owned by the embedding object: 0 idle, a Task* while
// that task waits, -1 signalled.
class TaskSignal {
 public:
  static int32_t wait(volatile int64_t* word, int32_t timeout);
  // The signalling side: marks the word and wakes the task found there.
  static void signal(volatile int64_t* word);
};

}  // namespace QXC
