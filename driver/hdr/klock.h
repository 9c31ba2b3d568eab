// Locks that are safe at every execution level.
//
// SpinLock disables interrupts and protects data shared between Windows code
// and real-time code on other processors; IrqlSpinLock raises the IRQL and
// protects data shared among Windows code only. Both refuse re-entry by the
// context that holds them: the request returns false instead of deadlocking,
// and the caller must then not release. The shared/exclusive counter lets
// readers on real-time processors give up instead of waiting.
#pragma once

#include <cstdint>

namespace QXC {

// The identity of the calling context as a lock owner: the processor number
// of the execution-context descriptor, and the host thread. On hardware a
// processor with interrupts disabled runs one context only, so the processor
// number alone tells re-entry; here several Windows threads share a simulated
// processor, and the thread tells them apart.
struct _LockOwner {
  uint8_t processor;  // 0xFE when the caller is on no processor
  const void* thread;
  static _LockOwner current();
};

// The record: all zero before first use, owner 0xFF after a release.
class SpinLock {
 public:
  SpinLock() : word(0), interruptsWereEnabled(0), unused(0), owner(0), ownerThread(nullptr) {}
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  // False at once when the calling context already owns the lock (nothing
  // is taken). Otherwise waits for it with interrupts disabled and takes it.
  bool request();
  // Only after a request that returned true.
  void release();
  // Whether the calling context holds the lock (taken by it, or re-entered):
  // what a function asserts that must be called under the lock.
  bool heldByCaller() const;

  volatile uint32_t word;  // 0 free, 1 held
  uint8_t interruptsWereEnabled;
  uint8_t unused;
  volatile uint8_t owner;  // processor of the holder, 0xFF free
  const void* volatile ownerThread;
};

// Same layout; bit 0 of word is the lock. level only grows: it becomes the
// highest IRQL any caller had, and every later holder runs at it.
class IrqlSpinLock {
 public:
  IrqlSpinLock() : word(0), level(0), savedIrql(0), owner(0xFF), ownerThread(nullptr) {}
  IrqlSpinLock(const IrqlSpinLock&) = delete;
  IrqlSpinLock& operator=(const IrqlSpinLock&) = delete;

  bool request();
  void release();
  bool heldByCaller() const;

  volatile uint32_t word;
  volatile uint8_t level;
  uint8_t savedIrql;
  volatile uint8_t owner;
  const void* volatile ownerThread;
};

// Shared/exclusive counter: > 0 shared holders, -1 exclusive, 0 free; bit 30
// set on top of the shared count while an exclusive request waits, which
// turns new shared requests away.
class _SharedLock {
 public:
  static constexpr int32_t ExclusiveWaiting = 0x40000000;

  _SharedLock() : value(0) {}

  // The shared acquire: false (the caller skips its work) while the counter
  // is held exclusively or an exclusive request waits.
  bool tryLockShared();
  // Takes the counter exclusively only when it is free; false at once otherwise.
  bool tryLockExclusive();
  // Waits in 1 ms steps until the counter is free and takes it exclusively.
  void lockExclusive();
  // Drops one shared holder, or the exclusive hold.
  void unlock();

  volatile int32_t value;
};

// Holds a counter exclusively for the lifetime of the guard.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(_SharedLock* owner) : owner(owner), held(false) {
    owner->lockExclusive();
    held = true;
  }
  ~ExclusiveGuard() {
    if (held) owner->unlock();
  }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

  _SharedLock* owner;
  bool held;
};

// The generic lock interface: lock with a time-out (100-ns units, 0 = no
// limit), unlock.
class GenericLock {
 public:
  virtual ~GenericLock() = default;
  virtual bool lock(int32_t timeout) = 0;
  virtual void unlock() = 0;
  // The caller holds the lock already (a request of its own came back
  // without taking it).
  virtual bool heldByCaller() const = 0;
};

template <typename Lock>
class _GenericLock;

template <>
class _GenericLock<SpinLock> final : public GenericLock {
 public:
  bool lock(int32_t) override { return spinLock.request(); }
  void unlock() override { spinLock.release(); }
  bool heldByCaller() const override { return spinLock.heldByCaller(); }
  SpinLock spinLock;
};

}  // namespace QXC
