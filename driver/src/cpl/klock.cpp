// Spin locks and the shared/exclusive counter.
#include "klock.h"

#include "cpl/executioncontext.h"
#include "cpl/taskwait.h"
#include "katomic.h"
#include "machine/instructions.h"

namespace QXC {
namespace {

// One byte per host thread; its address identifies the thread.
thread_local char threadToken;

inline void pause() { __builtin_ia32_pause(); }

inline uint32_t loadWord(const volatile uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

bool onProcessor() { return machine::currentCpuIndex() >= 0; }

// Relaxed loads of the owner suffice: only the caller itself stores its own identity, so another
// thread's concurrent update cannot produce a match.
template <typename Lock>
bool ownedBy(const Lock& lock, const _LockOwner& me) {
  return (loadWord(&lock.word) & 1) != 0 &&
         __atomic_load_n(&lock.owner, __ATOMIC_RELAXED) == me.processor &&
         __atomic_load_n(&lock.ownerThread, __ATOMIC_RELAXED) == me.thread;
}

template <typename Lock>
void setOwner(Lock& lock, const _LockOwner& me) {
  __atomic_store_n(&lock.owner, me.processor, __ATOMIC_RELAXED);
  __atomic_store_n(&lock.ownerThread, me.thread, __ATOMIC_RELAXED);
}

// Has to run before the lock bit is cleared; afterwards it could wipe the identity of the next
// holder.
template <typename Lock>
void clearOwner(Lock& lock) {
  __atomic_store_n(&lock.owner, uint8_t(0xFF), __ATOMIC_RELAXED);
  __atomic_store_n(&lock.ownerThread, static_cast<const void*>(nullptr), __ATOMIC_RELAXED);
}

}  // namespace

_LockOwner _LockOwner::current() {
  // 0xFE marks a caller without descriptor or processor and differs from the 0xFF of a free lock.
  // Such callers all share it, so the thread token tells them apart.
  uint8_t processor = 0xFE;
  if (ExecutionContext* c = _callerContext()) {
    processor = c->processor;
  } else if (int cpu = machine::currentCpuIndex(); cpu >= 0) {
    processor = static_cast<uint8_t>(cpu);
  }
  return {processor, &threadToken};
}

// Returns false when the caller already holds the lock. Nesting is not counted, so a single
// release frees it; only a caller that got true should release.
bool SpinLock::request() {
  _LockOwner me = _LockOwner::current();
  if (ownedBy(*this, me)) return false;
  while (loadWord(&word) != 0) pause();
  // Interrupts go off before the exchange and stay off while a contended
  // lock is awaited: an interrupt handler on this processor must never find
  // the lock half taken by the code it interrupted.
  bool wasEnabled = onProcessor() && machine::interruptsEnabled();
  if (wasEnabled) machine::disableInterrupts();
  while (__atomic_exchange_n(&word, 1u, __ATOMIC_ACQUIRE) != 0) {
    while (loadWord(&word) != 0) pause();
  }
  // Written only once the word is won, since the field belongs to the holder; an earlier store
  // would overwrite the state the current holder must restore.
  interruptsWereEnabled = wasEnabled;
  setOwner(*this, me);
  return true;
}

void SpinLock::release() {
  // Read before the word is cleared, because the next holder may overwrite the field at once.
  // Interrupts come back only after the lock is free, so a handler that fires then does not find
  // it held by the code it interrupted.
  bool enable = interruptsWereEnabled != 0;
  clearOwner(*this);
  __atomic_store_n(&word, 0u, __ATOMIC_RELEASE);
  if (enable) machine::enableInterrupts();
}

bool SpinLock::heldByCaller() const { return ownedBy(*this, _LockOwner::current()); }

bool IrqlSpinLock::request() {
  bool onCpu = onProcessor();
  uint8_t irql = onCpu ? static_cast<uint8_t>(machine::readCr8()) : 0;
  uint8_t seen = __atomic_load_n(&level, __ATOMIC_RELAXED);
  // Raises level to the caller's IRQL if that is higher; a failed exchange reloads seen. After a
  // request at IRQL 5, a later caller at 0 takes the lock at 5 too.
  while (seen < irql && !__atomic_compare_exchange_n(&level, &seen, irql, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  _LockOwner me = _LockOwner::current();
  if (ownedBy(*this, me)) return false;
  while (loadWord(&word) & 1) pause();
  uint8_t target = __atomic_load_n(&level, __ATOMIC_RELAXED);
  // The IRQL goes up before the bit is taken, so code at or below the target level cannot
  // interrupt the holder on this processor and wait for it.
  if (onCpu && target > irql) machine::writeCr8(target);
  // Only bit 0 is the lock; the other bits of the word are preserved here and in release.
  while (__atomic_fetch_or(&word, 1u, __ATOMIC_ACQUIRE) & 1) {
    while (loadWord(&word) & 1) pause();
  }
  savedIrql = irql;
  setOwner(*this, me);
  return true;
}

void IrqlSpinLock::release() {
  uint8_t restore = savedIrql;
  clearOwner(*this);
  __atomic_fetch_and(&word, ~1u, __ATOMIC_RELEASE);
  // The level is only ever lowered here, and only after the bit is free.
  if (onProcessor() && restore < machine::readCr8()) machine::writeCr8(restore);
}

bool IrqlSpinLock::heldByCaller() const { return ownedBy(*this, _LockOwner::current()); }

bool _SharedLock::tryLockShared() {
  int32_t v = __atomic_load_n(&value, __ATOMIC_ACQUIRE);
  for (;;) {
    // -1 means held exclusively, and a waiting exclusive request turns new shared ones away so
    // that the count can drain.
    if (v < 0 || (v & ExclusiveWaiting) != 0) return false;
    if (_atomicCompareExchange32(&value, &v, v + 1)) return true;
  }
}

bool _SharedLock::tryLockExclusive() {
  // Expects exactly 0, so it also fails when no one holds the lock but the waiting bit is set.
  int32_t free = 0;
  return _atomicCompareExchange32(&value, &free, -1);
}

// With two shared holders the value goes from 2 to 2 plus the waiting bit, then to the bit alone
// as they unlock, and then to -1. That last step drops the bit, so other waiters set it again on a
// later round.
void _SharedLock::lockExclusive() {
  for (;;) {
    int32_t v = __atomic_load_n(&value, __ATOMIC_ACQUIRE);
    if ((v & ~ExclusiveWaiting) == 0) {
      if (_atomicCompareExchange32(&value, &v, -1)) return;
      continue;
    }
    if (v > 0 && (v & ExclusiveWaiting) == 0) {
      if (!_atomicCompareExchange32(&value, &v, v | ExclusiveWaiting)) continue;
    }
    _waitOneStep(10000);
  }
}

void _SharedLock::unlock() {
  int32_t v = __atomic_load_n(&value, __ATOMIC_ACQUIRE);
  for (;;) {
    // A positive value loses one shared holder and keeps the waiting bit; -1 becomes 0. The caller
    // must hold the lock: from 0 this would count a shared holder that does not exist.
    int32_t next = v > 0 ? v - 1 : v + 1;
    if (_atomicCompareExchange32(&value, &v, next)) return;
  }
}

}  // namespace QXC
