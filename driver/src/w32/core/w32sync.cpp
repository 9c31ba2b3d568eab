/*
 * Provides semaphores, critical sections, SRW locks, condition variables and one-time
 * initialisation in the Win32 manner for real-time tasks. The state lives in words of the caller's
 * storage, and larger records are made on first need through _publish, where one racing maker
 * wins. A critical section is entered and left by exchanging an owner and count pair, and goes to
 * its W32CriticalSectionTaskMutex under contention. A condition variable joins a mutex, a waiter
 * count and a W32TaskSemaphore. Waiters of the SRW locks and of one-time initialisation sleep and
 * look again instead of queueing.
 */
#include "w32/core/w32sync.h"

#include "cpl/blockalloc.h"
#include "hw/debuglog.h"
#include "katomic.h"
#include "kernel/task.h"
#include "klock.h"
#include "nt/dispatcher.h"
#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr int32_t kOneMillisecond = 10000;  // 100-ns units
constexpr int32_t kOneMicrosecond = 10;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kInitOnceCheckOnly = 0x1;
constexpr uint32_t kInitOnceAsync = 0x2;
constexpr uint32_t kInitOnceInitFailed = 0x4;
// The state shares its word with the context, so a context must keep its two low bits clear.
constexpr uint64_t kInitOnceStateMask = 0x3;
enum : uint64_t { kInitNotStarted = 0, kInitSyncPending = 1, kInitDone = 2, kInitAsyncPending = 3 };

bool _isTimeout(int32_t result) { return result == QXERROR_TIMEOUT; }

W32CriticalSectionWord _readWord(W32CriticalSectionWord* word) {
  // A compare-exchange that cannot match returns the pair in one piece.
  W32CriticalSectionWord value{reinterpret_cast<Task*>(-1), ~uint64_t(0)};
  // Desired equals expected, so even a match would store what is already there.
  const W32CriticalSectionWord same = value;
  _atomicCompareExchange128(word, &value, &same);
  return value;
}

// A failed exchange refreshes expected with the pair it found; the retry loops rely on this and do
// not read the word again.
bool _swapWord(W32CriticalSectionWord* word, W32CriticalSectionWord& expected, W32CriticalSectionWord desired) {
  return _atomicCompareExchange128(word, &expected, &desired);
}

// Publishes a lazily made record in a pointer-sized word: the first of two
// racing makers wins, the loser frees its own.
template <typename Make, typename Drop>
uint64_t _publish(volatile uint64_t* word, Make make, Drop drop, bool& won) {
  // Tells the caller whether its own record was stored, so that one maker alone links it to the
  // process.
  won = false;
  uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  if (seen != 0) return seen;
  const uint64_t made = make();
  if (__atomic_compare_exchange_n(word, &seen, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    won = true;
    return made;
  }
  drop(made);
  return seen;
}

}  // namespace

// ---- W32TaskSemaphore ------------------------------------------------------------------------

W32TaskSemaphore::~W32TaskSemaphore() = default;

bool W32TaskSemaphore::request(int32_t timeout) {
  Task* caller = Task::current();
  _SpinGuard guard(semaphoreLock);
  if (count > 0) {
    --count;
    return true;
  }
  // A timeout of -1 only polls. A caller that is no task cannot be queued, so it gets a unit only
  // if one is free.
  if (timeout == -1 || caller == nullptr) return false;
  // Queued before the lock is dropped, so that a release right after the unlock already finds this
  // task.
  _addWaiter(caller);
  guard.unlock();
  const int32_t result = caller->waitForWakeup(timeout);
  if (result == 0) return true;
  if (result == QXERROR_ABORTED) {
    _logWarning("W32TaskSemaphore::request; Waiting task was aborted");
    return false;
  }
  if (!_isTimeout(result)) return false;
  // A release that chose this task at the same moment took the unit for it.
  guard.relock();
  // Still queued means that no release chose this task, a true time-out. Otherwise release() has
  // already dequeued it and counted the unit off, so the wake is consumed here, or it would end
  // the task's next wait early.
  if (_removeWaiter(caller)) return false;
  caller->woken = 0;
  return caller->wakeResult == 0;
}

void W32TaskSemaphore::release() {
  _SpinGuard guard(semaphoreLock);
  // A unit beyond the maximum is dropped. With a waiter and count 0, the count goes to 1 and back
  // to 0 and the unit passes straight to the waiter, so no other caller can take it in between.
  if (count < maximum) ++count;
  Task* waiter = _highestWaiter();
  if (waiter != nullptr && count > 0) {
    _removeWaiter(waiter);
    --count;
    _wake(waiter, 0);
  }
}

bool W32TaskSemaphore::takeIfAvailable() {
  _SpinGuard guard(semaphoreLock);
  if (count <= 0) return false;
  --count;
  return true;
}

void W32TaskSemaphore::detachTask(Task* task) {
  // Units taken by the task are not tracked: nothing goes back.
  _SpinGuard guard(semaphoreLock);
  _removeAllWaits(task);
}

// ---- critical sections -----------------------------------------------------------------------

W32CriticalSectionView::W32CriticalSectionView(void* storage) {
  auto* base = static_cast<uint8_t*>(storage);
  // The 128-bit exchange needs the pair on a 16-byte boundary. Storage must be at least 8-byte
  // aligned: at an address ending in 8 the pair starts at base + 8, and recursion and spin count
  // move into the 8 bytes before it (r = -8). On aligned storage they follow the offset byte, at
  // 25 and 29. Both layouts span 33 bytes.
  const bool aligned = (uintptr_t(base) & 15) == 0;
  uint8_t* l = aligned ? base : base + 8;
  word = reinterpret_cast<W32CriticalSectionWord*>(l);
  object = reinterpret_cast<uint64_t*>(l + 16);
  offset = reinterpret_cast<int8_t*>(l + 24);
  const int32_t r = aligned ? 25 : -8;
  recursion = l + r;
  spinCount = l + r + 4;
}

uint32_t W32CriticalSectionView::readRecursion() const {
  uint32_t value;
  // Copied bytewise, because the field sits at the odd offset 25 in the aligned layout.
  std::memcpy(&value, recursion, 4);
  return value;
}

void W32CriticalSectionView::writeRecursion(uint32_t value) const { std::memcpy(recursion, &value, 4); }

uint32_t W32CriticalSectionView::readSpinCount() const {
  uint32_t value;
  std::memcpy(&value, spinCount, 4);
  return value;
}

W32CriticalSectionTaskMutex::~W32CriticalSectionTaskMutex() {
  // Owner and waiter entries have mirrors in their tasks: they go first.
  abortWaiters();
}

void W32CriticalSectionTaskMutex::enterContended(Task* me) {
  _SpinGuard guard(mutexLock);
  W32CriticalSectionWord seen = _readWord(word);
  while (true) {
    // The count covers the owner and the waiters. If the section became free on the way here, this
    // exchange takes it; otherwise the owner stays and the count grows by one, as from {A, 1} to
    // {A, 2}.
    const W32CriticalSectionWord desired{seen.count == 0 ? me : seen.owner, seen.count + 1};
    if (_swapWord(word, seen, desired)) break;
  }
  if (seen.count == 0) return;
  // The owner took the section lock-free and met no waiter yet: it becomes
  // the recorded owner, so that the waiters' priority reaches it.
  if (seen.count == 1 && seen.owner != nullptr) _addOwner(seen.owner);
  _addWaiter(me);
  guard.unlock();
  me->waitForWakeup(0);
  // Handed over: the section is this task's now.
  guard.relock();
  W32CriticalSectionWord now = _readWord(word);
  // leaveContended left the owner null but the count above zero, which kept the lock-free entry
  // out. Only the owner is filled in; the count may have grown meanwhile and is kept.
  while (!_swapWord(word, now, W32CriticalSectionWord{me, now.count})) {
  }
  // With no waiter left the next leave may be lock-free and would not touch the recorded
  // ownership, so it is dropped now. The next first waiter records it again.
  if (now.count == 1) _removeOwner(me);
}

void W32CriticalSectionTaskMutex::leaveContended(Task* me) {
  _SpinGuard guard(mutexLock);
  W32CriticalSectionWord seen = _readWord(word);
  Task* next = nullptr;
  while (true) {
    // With waiters, {A, 3} becomes {null, 2}: the leaver is counted off and the section stays
    // reserved for next, which enters itself as owner once awake. Without waiters, {A, 1} becomes
    // {null, 0}, which is free.
    next = seen.count > 1 ? _highestWaiter() : nullptr;
    if (_swapWord(word, seen, W32CriticalSectionWord{nullptr, seen.count - 1})) break;
  }
  _removeOwner(me);
  if (next != nullptr) {
    _waiterToOwner(next);
    _wake(next, 0);
  }
}

void W32CriticalSectionTaskMutex::detachTask(Task* task) {
  if (isWaiting(task)) {
    // A waiter that ends no longer counts.
    _SpinGuard guard(mutexLock);
    if (_removeWaiter(task)) {
      W32CriticalSectionWord seen = _readWord(word);
      while (!_swapWord(word, seen, W32CriticalSectionWord{seen.owner, seen.count - 1})) {
      }
    }
    return;
  }
  abandon(task);
}

void W32CriticalSectionTaskMutex::abandon(Task* task) {
  W32CriticalSectionWord seen = _readWord(word);
  // The word decides who owns the section. A task that is not its owner loses only its recorded
  // ownerships; the owner's section passes on through leaveContended.
  if (seen.owner != task) {
    _SpinGuard guard(mutexLock);
    _removeAllOwnerships(task);
    return;
  }
  leaveContended(task);
}

namespace W32 {

void _csInitialize(void* storage, uint32_t spinCount) {
  if (storage == nullptr) return;
  W32CriticalSectionView view(storage);
  // These are plain writes, so no task may use the section yet. An object pointer already in the
  // storage would be overwritten without being freed.
  view.word->owner = nullptr;
  view.word->count = 0;
  *view.object = 0;
  *view.offset = int8_t((uintptr_t(storage) & 15) == 0 ? 25 : -8);
  view.writeRecursion(0);
  std::memcpy(view.spinCount, &spinCount, 4);
}

W32CriticalSectionObject* _csObject(void* storage) {
  W32CriticalSectionView view(storage);
  bool won = false;
  const uint64_t value = _publish(
      reinterpret_cast<volatile uint64_t*>(view.object),
      [&] { return reinterpret_cast<uint64_t>(new W32CriticalSectionObject(view.word)); },
      [](uint64_t made) { delete reinterpret_cast<W32CriticalSectionObject*>(made); }, won);
  auto* object = reinterpret_cast<W32CriticalSectionObject*>(value);
  // Linked by the winner alone, so that the object enters the process's table once.
  if (won) {
    if (W32Process* process = W32Process::current()) process->handles.linkObject(object);
  }
  return object;
}

bool _csEnter(void* storage, bool tryOnly) {
  Task* me = Task::current();
  if (storage == nullptr || me == nullptr) return false;
  W32CriticalSectionView view(storage);
  W32CriticalSectionWord expected{nullptr, 0};
  if (_swapWord(view.word, expected, W32CriticalSectionWord{me, 1})) return true;
  // The failed exchange has left the current pair in expected. Only the owner changes the
  // recursion field, so it needs no atomic access.
  if (expected.owner == me) {
    view.writeRecursion(view.readRecursion() + 1);
    return true;
  }
  for (uint32_t i = view.readSpinCount(); i > 0; --i) {
    // Reset on each round, since the failed exchange overwrote it with the pair it found.
    expected = W32CriticalSectionWord{nullptr, 0};
    if (_swapWord(view.word, expected, W32CriticalSectionWord{me, 1})) return true;
  }
  if (tryOnly) return false;
  _csObject(storage)->mutex.enterContended(me);
  return true;
}

void _csLeave(void* storage) {
  Task* me = Task::current();
  if (storage == nullptr || me == nullptr) return;
  W32CriticalSectionView view(storage);
  W32CriticalSectionWord seen = _readWord(view.word);
  if (seen.owner != me) return;
  // The field counts entries beyond the first: after three entries it is 2, two leaves bring it to
  // 0 and the third gives the section up.
  if (uint32_t recursion = view.readRecursion(); recursion > 0) {
    view.writeRecursion(recursion - 1);
    return;
  }
  // A count of 1 means nobody waits. A waiter that adds itself first makes the exchange fail and
  // seen.count 2, which ends the loop and leads to the hand-over.
  while (seen.count == 1) {
    if (_swapWord(view.word, seen, W32CriticalSectionWord{nullptr, 0})) return;
  }
  // Waiters came: the object exists, since a waiter made it first.
  _csObject(storage)->mutex.leaveContended(me);
}

void _csDelete(void* storage) {
  if (storage == nullptr) return;
  W32CriticalSectionView view(storage);
  // Exchanged for zero, so that a second delete finds nothing to free.
  auto* object = reinterpret_cast<W32CriticalSectionObject*>(__atomic_exchange_n(view.object, 0, __ATOMIC_ACQ_REL));
  if (object == nullptr) return;
  W32Process* process = W32Process::current();
  // Deleted here only when no process record unlinks it.
  if (process == nullptr || !process->handles.unlinkObject(object)) delete object;
}

// ---- SRW locks ---------------------------------------------------------------------------------

void _taskSleep(int32_t timeout) {
  if (Task* task = Task::current()) {
    task->waitForWakeup(timeout);
    return;
  }
  LARGE_INTEGER delay;
  // A negative delay is relative, in 100-ns units: 10000 waits one millisecond. A timeout of zero
  // or less becomes one millisecond on a Windows thread.
  delay.QuadPart = -int64_t(timeout > 0 ? timeout : kOneMillisecond);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

volatile int32_t* _srwWord(uint64_t* lock) {
  bool won = false;
  const uint64_t value = _publish(
      reinterpret_cast<volatile uint64_t*>(lock),
      [] {
        // Taken from the block allocator because the process later frees its owned records with
        // _freeBlock.
        auto* record = static_cast<_SharedLock*>(_allocBlock(sizeof(_SharedLock)));
        new (record) _SharedLock();
        return reinterpret_cast<uint64_t>(record);
      },
      [](uint64_t made) { _freeBlock(reinterpret_cast<void*>(made)); }, won);
  // The winner's record goes with the process.
  if (won) {
    if (W32Process* process = W32Process::current()) process->addSyncRecord(reinterpret_cast<void*>(value), true);
  }
  return &reinterpret_cast<_SharedLock*>(value)->value;
}

bool _srwTryExclusive(uint64_t* lock) {
  volatile int32_t* word = _srwWord(lock);
  int32_t seen = *word;
  // The word is 0 when free, positive for readers and -1 for a writer. The waiting mark alone
  // still counts as free for a writer, and storing -1 replaces it.
  while ((seen & ~_SharedLock::ExclusiveWaiting) == 0) {
    if (_atomicCompareExchange32(word, &seen, -1)) return true;
  }
  return false;
}

bool _srwTryShared(uint64_t* lock) {
  volatile int32_t* word = _srwWord(lock);
  int32_t seen = *word;
  // Refuses both a writer (-1) and a waiting mark; otherwise one more reader is counted, as from 2
  // to 3.
  while (seen >= 0 && (seen & _SharedLock::ExclusiveWaiting) == 0) {
    if (_atomicCompareExchange32(word, &seen, seen + 1)) return true;
  }
  return false;
}

void _srwAcquireExclusive(uint64_t* lock) {
  volatile int32_t* word = _srwWord(lock);
  while (true) {
    int32_t seen = *word;
    if ((seen & ~_SharedLock::ExclusiveWaiting) == 0) {
      if (_atomicCompareExchange32(word, &seen, -1)) return;
      continue;
    }
    // A waiting writer keeps new readers out.
    if (seen > 0 && (seen & _SharedLock::ExclusiveWaiting) == 0) _atomicOr32(word, _SharedLock::ExclusiveWaiting);
    _taskSleep(kOneMillisecond);
  }
}

// Polls without a queue, so waiters get the lock in no fixed order.
void _srwAcquireShared(uint64_t* lock) {
  while (!_srwTryShared(lock)) _taskSleep(kOneMillisecond);
}

void _srwRelease(uint64_t* lock) {
  // A zero word has no record yet, so nothing can be held. The record itself knows its mode, and
  // one release serves readers and writers.
  if (__atomic_load_n(lock, __ATOMIC_ACQUIRE) == 0) return;
  reinterpret_cast<_SharedLock*>(*lock)->unlock();
}

// ---- condition variables ---------------------------------------------------------------------

W32ConditionVariable* _cvObject(uint64_t* variable) {
  bool won = false;
  const uint64_t value = _publish(
      reinterpret_cast<volatile uint64_t*>(variable), [] { return reinterpret_cast<uint64_t>(new W32ConditionVariable); },
      [](uint64_t made) { delete reinterpret_cast<W32ConditionVariable*>(made); }, won);
  auto* object = reinterpret_cast<W32ConditionVariable*>(value);
  if (won) {
    if (W32Process* process = W32Process::current()) process->handles.linkObject(object);
  }
  return object;
}

namespace {

// The common part of both sleeps: release the lock, wait, take it again.
template <typename Release, typename Reacquire>
bool _cvSleep(uint64_t* variable, int32_t timeout, Release release, Reacquire reacquire) {
  W32ConditionVariable* cv = _cvObject(variable);
  // Held from before the caller's lock is released until the waiter is counted. A task that
  // changes the condition under that lock and then wakes must take this mutex too, so its wake
  // cannot fall between the two steps and be lost.
  cv->mutex.request(0);
  release();
  ++cv->waiters;
  cv->mutex.release();
  // A wake that comes before this wait leaves its unit in the semaphore, so it is not missed.
  bool woken = cv->semaphore.request(timeout);
  if (!woken) {
    cv->mutex.request(0);
    // A wake that came after the time-out but before this point is ours.
    if (cv->semaphore.takeIfAvailable()) {
      woken = true;
    } else {
      // A waker counts off the sleeper it releases; a sleeper that timed out does so itself, or a
      // later wake would release a unit for nobody.
      --cv->waiters;
    }
    cv->mutex.release();
  }
  // The lock is taken again after a time-out as well.
  reacquire();
  return woken;
}

}  // namespace

bool _cvSleepCs(uint64_t* variable, void* section, int32_t timeout) {
  // _csLeave undoes one entry, so a section entered twice stays owned during the sleep.
  return _cvSleep(
      variable, timeout, [&] { _csLeave(section); }, [&] { _csEnter(section, false); });
}

bool _cvSleepSrw(uint64_t* variable, uint64_t* lock, int32_t timeout, bool shared) {
  return _cvSleep(
      variable, timeout, [&] { _srwRelease(lock); },
      [&] {
        if (shared) {
          _srwAcquireShared(lock);
        } else {
          _srwAcquireExclusive(lock);
        }
      });
}

void _cvWakeOne(uint64_t* variable) {
  W32ConditionVariable* cv = _cvObject(variable);
  cv->mutex.request(0);
  // Without a sleeper no unit is stored, so a wake is not kept for a later sleep.
  if (cv->waiters > 0) {
    cv->semaphore.release();
    --cv->waiters;
  }
  cv->mutex.release();
}

void _cvWakeAll(uint64_t* variable) {
  W32ConditionVariable* cv = _cvObject(variable);
  cv->mutex.request(0);
  // Releases one unit per counted sleeper; the mutex keeps new sleepers from joining during the
  // loop.
  for (; cv->waiters > 0; --cv->waiters) cv->semaphore.release();
  cv->mutex.release();
}

// ---- one-time initialisation -----------------------------------------------------------------

namespace {

int32_t _invalid() {
  _setLastError(kStatusInvalidParameter);
  return 0;
}

bool _swap64(uint64_t* word, uint64_t& expected, uint64_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

int32_t _initOnceBegin(uint64_t* word, uint32_t flags, int32_t* pending, uint64_t* context) {
  if (pending != nullptr) *pending = 0;
  const bool async = (flags & kInitOnceAsync) != 0;
  if ((flags & kInitOnceCheckOnly) != 0) {
    if (async) return _invalid();
    const uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    switch (seen & kInitOnceStateMask) {
      case kInitDone:
        if (context != nullptr) *context = seen & ~kInitOnceStateMask;
        return 1;
      case kInitSyncPending:
      case kInitAsyncPending:
        if (pending != nullptr) *pending = 1;
        return 0;
      default:
        return 0;
    }
  }
  while (true) {
    uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    switch (seen & kInitOnceStateMask) {
      case kInitNotStarted:
        // One racer wins and must run the initialisation: it gets 1 with pending set. The others
        // read the state again.
        if (_swap64(word, seen, async ? kInitAsyncPending : kInitSyncPending)) {
          if (pending != nullptr) *pending = 1;
          return 1;
        }
        break;
      case kInitSyncPending:
        if (async) return _invalid();
        // Waits until the state changes. If the initialisation failed, the word is back at not
        // started and one of the sleepers takes it over.
        _taskSleep(kOneMicrosecond);
        break;
      case kInitDone:
        // The state bits are masked off: a word of 0x5002 gives the context 0x5000.
        if (context != nullptr) *context = seen & ~kInitOnceStateMask;
        return 1;
      default:  // asynchronous initialisation in progress
        if (!async) return _invalid();
        if (pending != nullptr) *pending = 1;
        return 0;
    }
  }
}

int32_t _initOnceComplete(uint64_t* word, uint32_t flags, uint64_t context) {
  // 0x5000 can be stored as 0x5002, while 0x5001 would be mixed up with the state and is refused.
  if ((context & kInitOnceStateMask) != 0) return _invalid();
  const bool async = (flags & kInitOnceAsync) != 0;
  uint64_t desired = context | kInitDone;
  if ((flags & kInitOnceInitFailed) != 0) {
    if (context != 0 || async) return _invalid();
    // Back to not started, so that a later begin can try again.
    desired = 0;
  }
  uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  switch (seen & kInitOnceStateMask) {
    case kInitSyncPending:
      return _swap64(word, seen, desired) ? 1 : 0;
    case kInitAsyncPending:
      if (!async) return _invalid();
      return _swap64(word, seen, desired) ? 1 : 0;
    default:
      // Nothing is pending, for instance on a second completion; no last error is set.
      return 0;
  }
}

int32_t _initOnceExecute(uint64_t* word, InitOnceFunction function, void* parameter, uint64_t* context) {
  while (true) {
    uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    switch (seen & kInitOnceStateMask) {
      case kInitDone:
        if (context != nullptr) *context = seen & ~kInitOnceStateMask;
        return 1;
      case kInitSyncPending:
        _taskSleep(kOneMicrosecond);
        continue;
      // This call is synchronous and does not join an asynchronous initialisation.
      case kInitAsyncPending:
        return _invalid();
      default:
        break;
    }
    // Only the winner goes on to call function; the losers look at the state again and sleep while
    // it runs.
    if (!_swap64(word, seen, kInitSyncPending)) continue;
    uint64_t made = 0;
    if (function(word, parameter, &made) != 0) {
      if (context != nullptr) *context = made;
      return _initOnceComplete(word, 0, made);
    }
    // After a failure the word returns to not started, and a sleeping caller then runs its own
    // function.
    uint64_t pendingState = kInitSyncPending;
    _swap64(word, pendingState, kInitNotStarted);
    return 0;
  }
}

}  // namespace W32
}  // namespace QXC
