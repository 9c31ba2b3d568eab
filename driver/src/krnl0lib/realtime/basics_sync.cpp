// Synchronisation objects of real-time tasks: waiter and owner entries
// mirrored in the tasks' sync lists, priority inheritance along chains of
// waits, and the mutex, semaphores, event and signal built on them.
#include "kernel/tasksync.h"

#include "cpl/errorreport.h"
#include "kassert.h"
#include "katomic.h"
#include "kernel/task.h"

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\basics";

// The low 16 bits are masked off, so a timeout code counts whatever detail its low word carries.
bool _isTimeout(int32_t result) { return (result & 0xFFFF0000) == QXERROR_TIMEOUT; }

// The calling task, or null after reporting the wrong context.
Task* _callerTask(const char* operation) {
  // Each blocking operation starts here, because a wait needs a task that can be put to sleep and
  // entered in a list. On null the callers return QXERROR_WRONG_CONTEXT without touching the
  // object.
  Task* task = Task::current();
  if (task == nullptr) {
    _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, 25, operation);
  }
  return task;
}

}  // namespace

// ---- SyncObject --------------------------------------------------------------

SyncObject::~SyncObject() {
  // Clears this side only. The mirrors in the tasks' sync lists are taken out by abortWaiters,
  // which the destructors of the mutex, the semaphores and the event call first.
  _SpinGuard guard(lock);
  entries.clear();
}

// The result is stored before the flag and the flag before the reschedule, so the task finds both
// when it runs again. Callers that woke it from a list have already taken its waiter entry:
// _waitEntered reads a missing entry as "wakeResult is valid".
void SyncObject::_wake(Task* task, int32_t result) {
  task->wakeResult = result;
  task->woken = 1;
  task->reschedule();
}

bool SyncObject::isWaiting(Task* task) {
  _SpinGuard guard(lock);
  for (const SyncNode& node : entries) {
    if (node.task == task && node.kind == kWaiterEntry) return true;
  }
  return false;
}

// The comparison is strict, so among equals the earliest entry wins: with priorities 5, 9, 9 the
// first 9 is returned. The object lock is gone on return; the answer stays good only while the
// caller holds the operation lock that keeps waiters from coming and going.
Task* SyncObject::_highestWaiter() {
  _SpinGuard guard(lock);
  Task* best = nullptr;
  for (const SyncNode& node : entries) {
    if (node.kind == kWaiterEntry && (best == nullptr || node.task->effectivePriority > best->effectivePriority)) {
      best = node.task;
    }
  }
  return best;
}

// Recomputes what the waiters lend to the owners: the highest effective priority among them, held
// within 0 and kMaxTaskPriority. Waiters at 3 and 7 lend 7; once the 7 leaves it falls to 3, and
// with no waiter to 0.
void SyncObject::_updateInheritedPriority() {
  if (!inherits) return;
  _SpinGuard guard(lock);
  int32_t highest = 0;
  for (const SyncNode& node : entries) {
    if (node.kind == kWaiterEntry && node.task->effectivePriority > highest) highest = node.task->effectivePriority;
  }
  const int32_t value = highest < 1 ? 0 : (highest > kMaxTaskPriority ? kMaxTaskPriority : highest);
  // An unchanged value ends the walk here, so a change travels along a chain of waits only as far
  // as it makes a difference.
  if (value == inheritedPriority) return;
  inheritedPriority = value;
  for (const SyncNode& node : entries) {
    if (node.kind == kOwnerEntry) node.task->_updateEffectivePriority();
  }
}

void SyncObject::_addWaiter(Task* task) {
  {
    _SpinGuard taskGuard(task->lock);
    _SpinGuard guard(lock);
    entries.append(SyncNode{task, kWaiterEntry, 1});
    task->_addSyncEntry(this, Task::kWaited, 1);
  }
  // Runs after both guards are gone, since it takes the object lock itself and then reaches into
  // the owners.
  _updateInheritedPriority();
}

// Owner entries take the object lock first, as the inheritance does when it
// reaches the owners; waiter entries take the task lock first, as a task's
// priority change does when it reaches the objects it waits for. A task is
// never waiter and owner of one object, so the two orders never meet on
// one pair of locks.
void SyncObject::_addOwner(Task* task) {
  // Without inheritance there is nobody to lend a priority to, so no owner entry is made;
  // _removeOwner and _waiterToOwner make the same test.
  if (!inherits) return;
  _SpinGuard guard(lock);
  _SpinGuard taskGuard(task->lock);
  entries.append(SyncNode{task, kOwnerEntry, 1});
  task->_addSyncEntry(this, Task::kHeld, 1);
}

// The caller holds the object lock and the task's lock, taken in the order that fits the kind.
// Each erased entry takes one mirror with it, which keeps both lists in step; without all, only
// the first match goes.
int32_t SyncObject::_removeEntries(Task* task, uint8_t kind, bool all) {
  QX_ASSERT_HELD(lock);
  int32_t removed = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->task == task && it->kind == kind) {
      it = entries.erase(it);
      task->_removeSyncEntry(this, kind == kWaiterEntry ? Task::kWaited : Task::kHeld);
      ++removed;
      if (!all) break;
    } else {
      ++it;
    }
  }
  return removed;
}

// The answer matters to a task whose wait timed out: true means it was still entered and really
// timed out, false that a waker or a close got there first.
bool SyncObject::_removeWaiter(Task* task) {
  int32_t removed;
  {
    _SpinGuard taskGuard(task->lock);
    _SpinGuard guard(lock);
    removed = _removeEntries(task, kWaiterEntry, false);
  }
  _updateInheritedPriority();
  return removed != 0;
}

int32_t SyncObject::_removeAllWaits(Task* task) {
  int32_t removed;
  {
    _SpinGuard taskGuard(task->lock);
    _SpinGuard guard(lock);
    removed = _removeEntries(task, kWaiterEntry, true);
  }
  _updateInheritedPriority();
  return removed;
}

bool SyncObject::_removeOwner(Task* task) {
  if (!inherits) return true;
  int32_t removed;
  {
    _SpinGuard guard(lock);
    _SpinGuard taskGuard(task->lock);
    removed = _removeEntries(task, kOwnerEntry, false);
  }
  // Recomputed only after the entry is gone and the locks are released, so the task drops what
  // this object's waiters lent it.
  task->_updateEffectivePriority();
  return removed != 0;
}

int32_t SyncObject::_removeAllOwnerships(Task* task) {
  int32_t removed;
  {
    _SpinGuard guard(lock);
    _SpinGuard taskGuard(task->lock);
    removed = _removeEntries(task, kOwnerEntry, true);
  }
  task->_updateEffectivePriority();
  return removed;
}

// Turns the entry and its mirror over in place, under both locks, so that the task is at no moment
// missing from the object. It still counts as a waiter at the start, hence the task lock first.
void SyncObject::_waiterToOwner(Task* task) {
  if (!inherits) {
    _removeWaiter(task);
    return;
  }
  {
    _SpinGuard taskGuard(task->lock);
    _SpinGuard guard(lock);
    for (SyncNode& node : entries) {
      if (node.task == task && node.kind == kWaiterEntry) {
        node.kind = kOwnerEntry;
        break;
      }
    }
    for (Task::SyncObjectNode& node : task->syncList) {
      if (node.object == this && node.kind == Task::kWaited) {
        node.kind = Task::kHeld;
        break;
      }
    }
  }
  _updateInheritedPriority();
  // Needed besides the call above, which returns early when the lent value stays the same: with
  // two waiters at 9, promoting one leaves 9, and the new owner would not learn of it.
  task->_updateEffectivePriority();
}

void SyncObject::abortWaiters() {
  _SpinGuard guard(lock);
  while (!entries.empty()) {
    // Copied, because the entry is erased before its task is used. The mirror goes before the
    // wake, so the task does not run on with a link to this object.
    SyncNode node = entries.first();
    entries.erase(entries.begin());
    {
      _SpinGuard taskGuard(node.task->lock);
      node.task->_removeSyncEntry(this, node.kind == kWaiterEntry ? Task::kWaited : Task::kHeld);
    }
    if (node.kind == kWaiterEntry) _wake(node.task, QXERROR_ABORTED);
  }
  inheritedPriority = 0;
}

// abortWaiters for an object whose tasks live on: each entry is taken in
// the lock order of its kind (a priority change reaches the objects a task
// waits for with the task's lock held), and owners lose what the waiters
// lent them. The caller holds the operation lock, so no entry comes or goes
// meanwhile and every task found stays.
void SyncObject::_abortEntries() {
  {
    _SpinGuard guard(lock);
    inheritedPriority = 0;
  }
  // The head is looked up afresh in each round, because the object lock must be dropped before a
  // waiter's task lock can be taken.
  for (;;) {
    Task* task;
    uint8_t kind;
    {
      _SpinGuard guard(lock);
      if (entries.empty()) break;
      task = entries.first().task;
      kind = entries.first().kind;
    }
    if (kind == kWaiterEntry) {
      {
        _SpinGuard taskGuard(task->lock);
        _SpinGuard guard(lock);
        _removeEntries(task, kind, false);
      }
      _wake(task, QXERROR_ABORTED);
    } else {
      {
        _SpinGuard guard(lock);
        _SpinGuard taskGuard(task->lock);
        _removeEntries(task, kind, false);
      }
      task->_updateEffectivePriority();
    }
  }
}

// Called with the operation lock held and the caller already entered as a waiter. The lock is
// dropped for the sleep, or no waker could get in, and is taken again only after a timeout, to
// settle the race with a late wake.
int32_t SyncObject::_waitEntered(Task* caller, _SpinGuard& guard, int32_t timeout) {
  guard.unlock();
  int32_t result = caller->waitForWakeup(timeout);
  if (!_isTimeout(result)) return result;
  // A waker that took the entry meanwhile has handed the object over, or a
  // close aborted the wait: its wake result says which.
  guard.relock();
  if (_removeWaiter(caller)) return result;
  // The wake came after the wait had given up; its flag is used up here so that it is not left
  // over for the task's next wait.
  caller->woken = 0;
  return caller->wakeResult;
}

// ---- TaskMutex -------------------------------------------------------------------

TaskMutex::~TaskMutex() {
  abortWaiters();
  // An owner recorded without waiters keeps no mirror entry beyond this.
}

TaskMutex::OwnerPair TaskMutex::_read() {
  // A compare-exchange that cannot match returns the pair in one piece.
  OwnerPair value{reinterpret_cast<Task*>(-1), ~uint64_t(0)};
  const OwnerPair same = value;
  _atomicCompareExchange128(&ownerPair, &value, &same);
  return value;
}

// On failure expected receives the current pair, so the loops retry without another _read. On
// success it keeps the old pair, which the code after each loop tests to see which case it was.
bool TaskMutex::_swap(OwnerPair& expected, OwnerPair desired) {
  return _atomicCompareExchange128(&ownerPair, &expected, &desired);
}

// lockCount counts tasks, the owner plus its waiters: 0 is free, 3 is an owner with two waiters.
// Nested requests of the owner are counted in recursion alone. A free mutex is taken by one swap
// without mutexLock; only contention takes the lock.
int32_t TaskMutex::request(int32_t timeout) {
  Task* caller = _callerTask("TaskMutex::request");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  OwnerPair seen = _read();
  bool locked = false;
  while (true) {
    if (seen.lockCount != 0) {
      if (seen.owner == caller) {
        // Only the owning task gets here, so a plain increment is enough.
        ++recursion;
        if (locked) mutexLock.release();
        return 0;
      }
      // A timeout of -1 means try only: the request fails at once instead of waiting.
      if (timeout == -1) {
        if (locked) mutexLock.release();
        return _reportError(QXERROR_ALREADY_IN_USE, "Task mutex already owned", kSource, 214);
      }
      if (!locked) locked = mutexLock.request();
      // Waiters enter under the mutex lock, so a close either finds this
      // one entered or is seen here.
      if (closed) {
        if (locked) mutexLock.release();
        return QXERROR_ABORTED;
      }
    }
    // A free mutex goes to the caller; otherwise the owner stays and the caller adds itself to the
    // count as a waiter.
    OwnerPair desired{seen.lockCount == 0 ? caller : seen.owner, seen.lockCount + 1};
    if (_swap(seen, desired)) break;
  }
  if (seen.lockCount == 0) {
    recursion = 1;
    // Every owner is recorded, also one that never meets a waiter: its end
    // (releaseSyncObjects) must find the mutex to hand it on, and no waiter
    // may ever look at an owner that is gone.
    _addOwner(caller);
    if (locked) mutexLock.release();
    return 0;
  }
  // The swap has counted this waiter before it is entered. A release that sees the higher count
  // needs mutexLock, still held here, so it cannot look for the waiter too early.
  _addWaiter(caller);
  if (locked) mutexLock.release();
  int32_t result = caller->waitForWakeup(timeout);
  if (!_isTimeout(result)) return result;

  _SpinGuard guard(mutexLock);
  seen = _read();
  // A release may have handed the mutex over between the timeout and the lock. The caller then
  // owns it, and the request succeeds in spite of the timeout.
  if (seen.owner == caller) {
    caller->woken = 0;
    return 0;
  }
  // A close meanwhile took the entry and its count already.
  if (!_removeWaiter(caller)) {
    caller->woken = 0;
    return QXERROR_ABORTED;
  }
  // Gives back the count this task added on entering; a failed swap refreshes seen for the next
  // try.
  while (!_swap(seen, OwnerPair{seen.owner, seen.lockCount - 1})) {
  }
  return QXERROR_TIMEOUT;
}

void TaskMutex::close() {
  _SpinGuard guard(mutexLock);
  // Set under mutexLock, which a request holds from its test of closed until its waiter is
  // entered.
  closed = 1;
  // The aborted waiters leave the count: a release must not look for them.
  uint64_t waiters = 0;
  {
    _SpinGuard objectGuard(lock);
    for (const SyncNode& node : entries) {
      if (node.kind == kWaiterEntry) ++waiters;
    }
  }
  // With an owner and three waiters the count goes from 4 to 1, and the owner's later release
  // takes the path without a successor.
  if (waiters != 0) {
    OwnerPair seen = _read();
    while (!_swap(seen, OwnerPair{seen.owner, seen.lockCount - waiters})) {
    }
  }
  _abortEntries();
}

int32_t TaskMutex::release() {
  Task* caller = _callerTask("TaskMutex::release");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  OwnerPair seen = _read();
  if (seen.owner == nullptr || seen.lockCount == 0) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskMutex not owned", kSource, 250);
  }
  if (seen.owner != caller) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskMutex not owned by this task", kSource, 253);
  }
  // After three nested requests recursion is 3: the first two releases see 3 and 2 and return, the
  // third sees 1 and goes on to give the mutex up.
  if (recursion-- >= 2) return 0;
  bool locked = false;
  Task* next = nullptr;
  while (true) {
    // More than the owner is counted, so a successor must be chosen, under mutexLock. The choice
    // is repeated in each round; if a waiter arrives while the count was 1, the swap fails and the
    // next round comes through here.
    if (seen.lockCount != 1) {
      if (!locked) locked = mutexLock.request();
      next = _highestWaiter();
    }
    // The successor was already counted as a waiter, so only the leaving owner is subtracted: a
    // count of 3 becomes 2 under the new owner.
    OwnerPair desired{seen.lockCount == 1 ? nullptr : next, seen.lockCount - 1};
    if (_swap(seen, desired)) break;
  }
  _removeOwner(caller);
  if (seen.lockCount != 1) {
    // The decrement above left 0; the new owner starts with one level. This and its owner entry
    // are in place before the wake, since it may run at once.
    recursion = 1;
    _waiterToOwner(next);
    _wake(next, 0);
  }
  if (locked) mutexLock.release();
  return 0;
}

// Takes a task out of the mutex whichever role it has: an owner hands over to the highest waiter
// or frees the mutex, a waiter just leaves and lowers the count by one.
void TaskMutex::detachTask(Task* task) {
  _SpinGuard guard(mutexLock);
  OwnerPair seen = _read();
  while (true) {
    if (seen.lockCount == 0 || (seen.owner != task && !isWaiting(task))) {
      // Neither owner nor waiter: only stale mirror entries may be left.
      _removeAllOwnerships(task);
      _removeAllWaits(task);
      return;
    }
    Task* next = nullptr;
    if (seen.owner == task && seen.lockCount > 1) next = _highestWaiter();
    OwnerPair desired{seen.owner == task ? next : seen.owner, seen.lockCount - 1};
    if (_swap(seen, desired)) break;
  }
  if (seen.owner == task) {
    _removeAllOwnerships(task);
    if (seen.lockCount > 1) {
      // The successor chosen in the loop is out of scope, so it is read back from the pair just
      // written.
      Task* next = _read().owner;
      recursion = 1;
      _waiterToOwner(next);
      _wake(next, 0);
    } else {
      recursion = 0;
    }
  } else {
    _removeWaiter(task);
  }
}

// ---- SimpleTaskSemaphore ----------------------------------------------------------

SimpleTaskSemaphore::~SimpleTaskSemaphore() { abortWaiters(); }

// Keeps no record of who holds units, so any context may release them. Free units go to whoever
// asks, even past waiters: with a count of 1 and a waiter for 3, a request for 1 succeeds.
int32_t SimpleTaskSemaphore::request(int32_t units, int32_t timeout) {
  Task* caller = _callerTask("SimpleTaskSemaphore::request");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  _SpinGuard guard(semaphoreLock);
  if (count - units >= 0) {
    count -= units;
    return 0;
  }
  if (timeout == -1) return _reportError(QXERROR_ALREADY_IN_USE, "Semaphore not free", kSource, 331);
  // Tested only when the caller would have to wait; units that are free are still granted after a
  // close.
  if (closed) return QXERROR_ABORTED;
  // Set before the task is entered, because release reads it from the waiter it picks.
  caller->requestedCount = units;
  _addWaiter(caller);
  return _waitEntered(caller, guard, timeout);
}

void SimpleTaskSemaphore::release(int32_t units) {
  _SpinGuard guard(semaphoreLock);
  // Added in 64 bits so that the sum cannot overflow before it is capped: 2 plus 5 with a maximum
  // of 4 gives 4.
  const int64_t sum = int64_t(count) + units;
  count = sum > maximum ? maximum : int32_t(sum);
  Task* waiter = _highestWaiter();
  // Only the highest waiter is considered. If it wants more than there is, nobody is woken, even
  // if a lower one would fit.
  if (waiter != nullptr && count - waiter->requestedCount >= 0) {
    _removeWaiter(waiter);
    count -= waiter->requestedCount;
    _wake(waiter, 0);
  }
}

void SimpleTaskSemaphore::detachTask(Task* task) {
  _SpinGuard guard(semaphoreLock);
  // No units come back here, since the semaphore does not know what the task took.
  _removeAllWaits(task);
}

void SimpleTaskSemaphore::close() {
  _SpinGuard guard(semaphoreLock);
  closed = 1;
  _abortEntries();
}

// ---- TaskSemaphore ----------------------------------------------------------------

TaskSemaphore::~TaskSemaphore() {
  abortWaiters();
  channel.abortWaiters();
}

int32_t TaskSemaphore::heldBy(Task* task) {
  _SpinGuard guard(lock);
  for (const SyncNode& node : entries) {
    // _addHolder keeps one owner entry per task, so the first match is the whole holding.
    if (node.task == task && node.kind == kOwnerEntry) return node.count;
  }
  return 0;
}

// Units add up in one entry: 2 and then 3 make 5. Entries are kept whether or not the object
// inherits, because release and detachTask depend on them.
void TaskSemaphore::_addHolder(Task* task, int32_t units) {
  _SpinGuard guard(lock);
  _SpinGuard taskGuard(task->lock);
  for (SyncNode& node : entries) {
    if (node.task == task && node.kind == kOwnerEntry) {
      node.count += units;
      return;
    }
  }
  entries.append(SyncNode{task, kOwnerEntry, units});
  task->_addSyncEntry(this, Task::kHeld, units);
}

bool TaskSemaphore::_removeHolder(Task* task, int32_t units) {
  {
    _SpinGuard guard(lock);
    _SpinGuard taskGuard(task->lock);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->task != task || it->kind != kOwnerEntry) continue;
      // Part of the holding goes back: 5 less 2 leaves 3, the task remains a holder and its
      // priority needs no update.
      if (it->count > units) {
        it->count -= units;
        return true;
      }
      entries.erase(it);
      task->_removeSyncEntry(this, Task::kHeld);
      // Leaves the block so that both guards are released before the priority is recomputed.
      goto removed;
    }
    return false;
  }
removed:
  task->_updateEffectivePriority();
  return true;
}

// Hands free units to waiters in priority order and stops at the first that does not fit. With 4
// free and waiters for 2, 1 and 3 in that order, the first two are served and the third waits on
// with 1 left. The caller holds semaphoreLock.
void TaskSemaphore::_serve(bool all) {
  while (count >= 1) {
    Task* waiter = _highestWaiter();
    if (waiter == nullptr || count - waiter->requestedCount < 0) return;
    count -= waiter->requestedCount;
    _removeWaiter(waiter);
    _addHolder(waiter, waiter->requestedCount);
    _wake(waiter, 0);
    if (!all) return;
  }
}

int32_t TaskSemaphore::request(int32_t units, int32_t timeout) {
  Task* caller = _callerTask("TaskSemaphore::request");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  // More than the maximum could never be granted, and a negative number would pass the test below
  // and raise the count.
  if (units <= 0 || units > maximum) {
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid semaphore units %d", kSource, 436, units);
  }
  _SpinGuard guard(semaphoreLock);
  if (count - units >= 0) {
    _addHolder(caller, units);
    count -= units;
    return 0;
  }
  if (timeout == -1) return _reportError(QXERROR_ALREADY_IN_USE, "Semaphore not free", kSource, 444);
  if (closed) return QXERROR_ABORTED;
  caller->requestedCount = units;
  _addWaiter(caller);
  return _waitEntered(caller, guard, timeout);
}

int32_t TaskSemaphore::release(int32_t units) {
  Task* caller = _callerTask("TaskSemaphore::release");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  _SpinGuard guard(semaphoreLock);
  // Comes before the count is touched, so a release by a task that holds nothing changes nothing.
  if (!_removeHolder(caller, units)) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskSemaphore not owned by this task", kSource, 462);
  }
  const int64_t sum = int64_t(count) + units;
  count = sum > maximum ? maximum : int32_t(sum);
  _serve(false);
  return 0;
}

void TaskSemaphore::detachTask(Task* task) {
  _SpinGuard guard(semaphoreLock);
  // The waits go first, so that _serve cannot hand the returned units to the very task being
  // detached.
  _removeAllWaits(task);
  const int32_t held = heldBy(task);
  if (held > 0) {
    _removeAllOwnerships(task);
    const int64_t sum = int64_t(count) + held;
    count = sum > maximum ? maximum : int32_t(sum);
    // A whole holding comes back at once and may satisfy several waiters, unlike release, which
    // serves one.
    _serve(true);
  }
}

void TaskSemaphore::close() {
  {
    _SpinGuard guard(semaphoreLock);
    closed = 1;
    _abortEntries();
  }
  channel.close();
}

// ---- TaskEvent -------------------------------------------------------------------

TaskEvent::~TaskEvent() { abortWaiters(); }

// Each pass removes the waiter it wakes, which is what ends the loop. The caller holds eventLock,
// so no new waiter joins meanwhile.
void TaskEvent::_wakeWaiters(bool all) {
  while (Task* waiter = _highestWaiter()) {
    _removeWaiter(waiter);
    _wake(waiter, 0);
    if (!all) return;
  }
}

void TaskEvent::set() {
  _SpinGuard guard(eventLock);
  if (manualReset) {
    signalled = 1;
    _wakeWaiters(true);
  } else if (_highestWaiter() != nullptr) {
    _wakeWaiters(false);
    signalled = 0;
  } else {
    signalled = 1;
  }
}

void TaskEvent::pulse() {
  _SpinGuard guard(eventLock);
  // Cleared before the wake, so a pulse reaches only tasks already waiting; with none it leaves no
  // trace.
  signalled = 0;
  _wakeWaiters(manualReset != 0);
}

int32_t TaskEvent::wait(int32_t timeout) {
  Task* caller = _callerTask("TaskEvent::wait");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  _SpinGuard guard(eventLock);
  if (signalled) {
    // An automatic event is used up by the wait that finds it set; a manual one stays set for
    // later waits too.
    if (!manualReset) signalled = 0;
    return 0;
  }
  if (timeout == -1) return _reportError(QXERROR_NOT_SIGNALED, "Task event not signaled", kSource, 531);
  if (closed) return QXERROR_ABORTED;
  _addWaiter(caller);
  return _waitEntered(caller, guard, timeout);
}

void TaskEvent::detachTask(Task* task) {
  _SpinGuard guard(eventLock);
  _removeAllWaits(task);
}

void TaskEvent::close() {
  _SpinGuard guard(eventLock);
  closed = 1;
  _abortEntries();
}

// ---- TaskSignal -------------------------------------------------------------------

int32_t TaskSignal::wait(volatile int64_t* word, int32_t timeout) {
  // The word is the whole state: 0 is idle, -1 is signalled, and another value is the pointer of
  // the one waiting task.
  Task* caller = _callerTask("TaskSignal::wait");
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  int64_t expected = 0;
  if (__atomic_compare_exchange_n(word, &expected, reinterpret_cast<int64_t>(caller), false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST)) {
    int32_t result = caller->waitForWakeup(timeout);
    if (!_isTimeout(result)) return result;
    // If the word already held -1, a signal arrived between the timeout and this exchange, so the
    // wait counts as successful and the late wake flag is cleared.
    if (__atomic_exchange_n(word, int64_t(-1), __ATOMIC_SEQ_CST) == -1) {
      caller->woken = 0;
      return 0;
    }
    return result;
  }
  // Signalled before the wait: return without sleeping. The word keeps its -1.
  if (expected == -1) return 0;
  return _reportError(QXERROR_INTERNAL, "Only one task can wait for the TaskSignal", kSource, 565);
}

void TaskSignal::signal(volatile int64_t* word) {
  // The exchange hands out the waiter's pointer exactly once; a second signal finds -1 and wakes
  // nobody.
  int64_t previous = __atomic_exchange_n(word, int64_t(-1), __ATOMIC_SEQ_CST);
  if (previous != 0 && previous != -1) SyncObject::_wake(reinterpret_cast<Task*>(previous), 0);
}

}  // namespace QXC
