/*
 * Checks the direction of every explicit IRQL change and builds spin locks on top of it. A lock
 * word is 0 when free and holds the owner's value otherwise, which lets acquire and release detect
 * misuse. The raising variants go to DISPATCH_LEVEL before they take the lock and drop it before
 * they lower.
 */
#include "nt/irql.h"

#include "nt/bugcheck.h"
#include "nt/machine_link.h"
#include "nt/process.h"

#include <atomic>

KIRQL KeGetCurrentIrql() { return nt::readIrql(); }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  KIRQL current = nt::readIrql();
  // Raising to the current level is allowed; only a lower target stops the system.
  if (newIrql < current) KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, current, newIrql, 0, 0);
  *oldIrql = current;
  nt::writeIrql(newIrql);
}

void KeLowerIrql(KIRQL newIrql) {
  KIRQL current = nt::readIrql();
  if (newIrql > current) KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, current, newIrql, 0, 0);
  nt::writeIrql(newIrql);
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

namespace {

// The lock word holds the owning thread's record with bit 0 set.
ULONG_PTR ownerValue() { return reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()) | 1; }

std::atomic_ref<ULONG_PTR> word(KSPIN_LOCK* lock) { return std::atomic_ref<ULONG_PTR>(*lock); }

void acquire(KSPIN_LOCK* lock) {
  ULONG_PTR mine = ownerValue();
  auto ref = word(lock);
  // A relaxed load is enough, since no other thread stores this thread's value.
  if (ref.load(std::memory_order_relaxed) == mine) {
    KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
  }
  for (;;) {
    ULONG_PTR expected = 0;
    // The weak exchange may fail even on a free lock; the loop then simply retries, with expected
    // reset to 0 because a failure overwrites it.
    if (ref.compare_exchange_weak(expected, mine, std::memory_order_acquire)) return;
    while (ref.load(std::memory_order_relaxed) != 0) __builtin_ia32_pause();
  }
}

void release(KSPIN_LOCK* lock) {
  ULONG_PTR mine = ownerValue();
  ULONG_PTR expected = mine;
  // On failure expected receives the word found, 0 for a free lock, and goes into the bug check.
  if (!word(lock).compare_exchange_strong(expected, 0, std::memory_order_release)) {
    KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), expected, 0, 0);
  }
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) { *lock = 0; }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) { *oldIrql = KeAcquireSpinLockRaiseToDpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) {
  KIRQL old = KeRaiseIrqlToDpcLevel();
  acquire(lock);
  return old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql) {
  // Lowering first would leave the lock held below DISPATCH_LEVEL.
  release(lock);
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  KIRQL current = nt::readIrql();
  if (current < DISPATCH_LEVEL) {
    KeBugCheckEx(IRQL_NOT_GREATER_OR_EQUAL, current, DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(lock), 0);
  }
  acquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { release(lock); }

// Makes one attempt without spinning, and returns FALSE even when the caller is the owner.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  ULONG_PTR expected = 0;
  return word(lock).compare_exchange_strong(expected, ownerValue(), std::memory_order_acquire);
}

// Only a snapshot: another processor may take the lock right after the load.
BOOLEAN KeTestSpinLock(KSPIN_LOCK* lock) { return word(lock).load() == 0; }
