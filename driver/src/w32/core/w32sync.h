// The Win32 synchronisation objects of kernel DLLs, built on the task
// primitives: events, mutexes, semaphores and condition variables reached
// through handles or the DLL's own memory, critical sections whose lock word
// lives in the DLL's CRITICAL_SECTION (a driver object only from the first
// contention on), SRW locks on a shared-lock word, and one-time
// initialisation on the INIT_ONCE word itself.
#pragma once

#include "cpl/string.h"
#include "kernel/tasksync.h"
#include "w32/core/w32countedobject.h"

#include <cstdint>

namespace QXC {

class W32Process;

// Counting semaphore without priority inheritance; a releaser hands its
// unit straight to the best waiter.
class W32TaskSemaphore : public SyncObject {
 public:
  W32TaskSemaphore(int32_t maximum, int32_t initial)
      : SyncObject(false), count(initial < maximum ? initial : maximum), maximum(maximum) {}
  ~W32TaskSemaphore() override;
  // timeout in 100-ns units: -1 fail at once, 0 no limit, > 0 relative.
  bool request(int32_t timeout);
  void release();
  void detachTask(Task* task) override;
  // Takes a unit that is free after all (the caller's wait ended without
  // one); false when none is.
  bool takeIfAvailable();

  int32_t count;
  int32_t maximum;
  SpinLock semaphoreLock;
};

// The 16-byte lock word of a critical section: the owning task and the
// number of tasks that own or wait for it.
struct alignas(16) W32CriticalSectionWord {
  Task* owner;
  uint64_t count;
};

// The view of a DLL's 40-byte CRITICAL_SECTION, laid out from its first
// 16-byte aligned address L (offset 0 or 8).
struct W32CriticalSectionView {
  explicit W32CriticalSectionView(void* storage);
  W32CriticalSectionWord* word;
  uint64_t* object;  // L + 16
  int8_t* offset;    // L + 24
  // L + R and L + R + 4; unaligned when R is 25.
  uint8_t* recursion;
  uint8_t* spinCount;
  uint32_t readRecursion() const;
  void writeRecursion(uint32_t value) const;
  uint32_t readSpinCount() const;
};

// The waiter machinery of a contended critical section, with priority
// inheritance from its waiters to its owner.
class W32CriticalSectionTaskMutex : public SyncObject {
 public:
  explicit W32CriticalSectionTaskMutex(W32CriticalSectionWord* word) : SyncObject(true), word(word) {}
  ~W32CriticalSectionTaskMutex() override;
  // The release by a task that owns the section with waiters, and the end
  // of a task that waits for it or owns it.
  void detachTask(Task* task) override;
  void abandon(Task* task);
  // Step 6 to 8 of an enter that did not get the section lock-free.
  void enterContended(Task* me);
  void leaveContended(Task* me);

  W32CriticalSectionWord* word;
  SpinLock mutexLock;
};

namespace W32 {

class W32Event : public _W32CountedObject<kW32Event> {
 public:
  W32Event(bool manualReset, bool initialState) : event(manualReset) {
    if (initialState) event.signalled = 1;
  }
  TaskEvent event;
};

class W32Mutex : public _W32CountedObject<kW32Mutex> {
 public:
  TaskMutex mutex;
};

// Named when created with a name (UTF-8 of a wide one); OpenSemaphore finds
// it by that name among its process's handles.
class W32Semaphore : public _W32CountedObject<kW32Semaphore> {
 public:
  W32Semaphore(int32_t maximum, int32_t initial, const _string<char>& name)
      : name(name), semaphore(maximum, initial) {}
  _string<char> name;
  W32TaskSemaphore semaphore;
};

class W32CriticalSectionObject : public _W32CountedObject<kW32CriticalSection> {
 public:
  explicit W32CriticalSectionObject(W32CriticalSectionWord* word) : mutex(word) {}
  W32CriticalSectionTaskMutex mutex;
};

class W32ConditionVariable : public _W32CountedObject<kW32ConditionVariable> {
 public:
  W32ConditionVariable() : semaphore(0x7FFFFFFF, 0) {}
  TaskMutex mutex;
  W32TaskSemaphore semaphore;
  int32_t waiters = 0;
};

// Critical sections.
void _csInitialize(void* storage, uint32_t spinCount);
bool _csEnter(void* storage, bool tryOnly);
void _csLeave(void* storage);
W32CriticalSectionObject* _csObject(void* storage);
void _csDelete(void* storage);

// SRW locks: the pointer-sized SRWLOCK holds 0 or its record.
void _srwAcquireExclusive(uint64_t* lock);
void _srwAcquireShared(uint64_t* lock);
bool _srwTryExclusive(uint64_t* lock);
bool _srwTryShared(uint64_t* lock);
void _srwRelease(uint64_t* lock);
// The record of an SRWLOCK, created on first use.
volatile int32_t* _srwWord(uint64_t* lock);

// Condition variables: the pointer-sized CONDITION_VARIABLE holds 0 or its object.
W32ConditionVariable* _cvObject(uint64_t* variable);
bool _cvSleepCs(uint64_t* variable, void* section, int32_t timeout);
bool _cvSleepSrw(uint64_t* variable, uint64_t* lock, int32_t timeout, bool shared);
void _cvWakeOne(uint64_t* variable);
void _cvWakeAll(uint64_t* variable);

// One-time initialisation; invalid calls store 0xC000000D as last error.
int32_t _initOnceBegin(uint64_t* word, uint32_t flags, int32_t* pending, uint64_t* context);
int32_t _initOnceComplete(uint64_t* word, uint32_t flags, uint64_t context);
using InitOnceFunction = int32_t(__attribute__((ms_abi)) *)(uint64_t* word, void* parameter, uint64_t* context);
int32_t _initOnceExecute(uint64_t* word, InitOnceFunction function, void* parameter, uint64_t* context);

// The calling task sleeps timeout 100-ns units (0: until woken); outside a
// task the Windows delay.
void _taskSleep(int32_t timeout);

}  // namespace W32
}  // namespace QXC
