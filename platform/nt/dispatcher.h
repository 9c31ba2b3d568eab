// Dispatcher objects (events, mutexes, semaphores; timers, threads and
// processes are dispatcher objects too) and the waits on them.
//
// One dispatcher lock guards every object's state and wait list. A waiting
// thread blocks on its own condition variable; a wait with a time-out arms a
// timer of the machine clock, so in virtual time it ends exactly when a test
// advances the clock past its deadline.
#pragma once

#include "nt/list.h"
#include "nt/status.h"
#include "nt/types.h"

#include <condition_variable>
#include <cstdint>
#include <memory>

struct ETHREAD;

enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Absolute;
  UCHAR Size;
  UCHAR Inserted;
  LONG SignalState;
  LIST_ENTRY WaitListHead;
};
static_assert(sizeof(DISPATCHER_HEADER) == 24 && offsetof(DISPATCHER_HEADER, SignalState) == 4);

enum EVENT_TYPE : int32_t { NotificationEvent = 0, SynchronizationEvent = 1 };
enum WAIT_TYPE : int32_t { WaitAll = 0, WaitAny = 1 };
enum TIMER_TYPE : int32_t { NotificationTimer = 0, SynchronizationTimer = 1 };
enum KWAIT_REASON : int32_t {
  Executive = 0,
  FreePage = 1,
  PageIn = 2,
  PoolAllocation = 3,
  DelayExecution = 4,
  Suspended = 5,
  UserRequest = 6,
  WrExecutive = 7,
};

struct KEVENT {
  DISPATCHER_HEADER Header;
};
static_assert(sizeof(KEVENT) == 24);

struct KMUTEX {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;
  ETHREAD* OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;
};
static_assert(sizeof(KMUTEX) == 56 && offsetof(KMUTEX, OwnerThread) == 40);
using KMUTANT = KMUTEX;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
static_assert(sizeof(KSEMAPHORE) == 32);

using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;
using PKMUTEX = KMUTEX*;
using PRKMUTEX = KMUTEX*;
using PKSEMAPHORE = KSEMAPHORE*;

// One object a thread waits for.
struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  ETHREAD* Thread;
  PVOID Object;
  KWAIT_BLOCK* NextWaitBlock;
  USHORT WaitKey;
  UCHAR WaitType;
  UCHAR BlockState;
  ULONG SpareLong;
};
static_assert(sizeof(KWAIT_BLOCK) == 48);

constexpr ULONG THREAD_WAIT_OBJECTS = 3;
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

namespace nt {

// What a time-out timer holds of the wait it may end: the thread while the
// wait lasts, null once it is over (the thread may be gone by then).
struct WaitTicket {
  ETHREAD* thread;
};

// A thread's wait, guarded by the dispatcher lock.
struct WaitState {
  std::condition_variable wake;
  bool waiting = false;
  NTSTATUS status = STATUS_SUCCESS;
  WAIT_TYPE type = WaitAny;
  ULONG count = 0;
  KWAIT_BLOCK* blocks = nullptr;
  KWAIT_BLOCK builtin[THREAD_WAIT_OBJECTS] = {};
  uint64_t timer = 0;  // machine clock timer of the time-out, 0 when none
  uint64_t generation = 0;
  std::shared_ptr<WaitTicket> ticket;
};

// Prepares the header of a waitable object the stand-in defines itself
// (threads, processes).
void initializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
// Signals a thread or process object (it has ended) and wakes its waiters.
void signalObject(DISPATCHER_HEADER* header);
// Sets a timer object's state and wakes its waiters; used by timer expiry.
void signalTimerObject(DISPATCHER_HEADER* header);
// Resets the signal state of an object under the dispatcher lock.
void resetObject(DISPATCHER_HEADER* header);

// How many threads wait for the object now.
size_t waiterCount(const void* object);

// Turns a Windows time-out (null: none, negative: relative, positive:
// absolute system time, 0: poll) into a machine clock deadline; false for no
// limit.
bool deadlineOf(const LARGE_INTEGER* timeout, uint64_t* deadline);

}  // namespace nt

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KePulseEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
LONG KeReadStateEvent(KEVENT* event);

void KeInitializeMutex(KMUTEX* mutex, ULONG level);
// Raises STATUS_MUTANT_NOT_OWNED when the caller does not own the mutex.
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);
LONG KeReadStateMutex(KMUTEX* mutex);

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit);
// Raises STATUS_SEMAPHORE_LIMIT_EXCEEDED when the count would pass the limit.
LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(KSEMAPHORE* semaphore);

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, const LARGE_INTEGER* timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  const LARGE_INTEGER* timeout, KWAIT_BLOCK* waitBlockArray);
inline NTSTATUS KeWaitForMutexObject(KMUTEX* mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                                     BOOLEAN alertable, const LARGE_INTEGER* timeout) {
  return KeWaitForSingleObject(mutex, reason, mode, alertable, timeout);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                const LARGE_INTEGER* interval);

// Gives the rest of the calling thread's time slice to another ready thread.
// Takes no time on the platform clock.
NTSTATUS ZwYieldExecution();
