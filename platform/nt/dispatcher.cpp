/*
 * Implements events, mutexes and semaphores, and the waits on them, under one lock. A wait first
 * tries to take its objects at once; failing that, it links one block per object into the objects'
 * wait lists and sleeps on the thread's condition variable. Whoever signals an object walks its
 * list and completes the waits that can now be satisfied, taking the signal on behalf of the
 * sleeping thread. A time-out does the same from a clock timer, and a generation number with a
 * shared ticket keeps a late timer from touching a later wait.
 */
#include "nt/dispatcher.h"

#include "nt/bugcheck.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/system.h"

#include <mutex>
#include <thread>

namespace nt {

namespace {

// Not recursive. The helpers from satisfiable to wakeWaiters expect it to be held already, so they
// must not call the public functions that lock it.
std::mutex dispatcherLock;

DISPATCHER_HEADER* headerOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// A mutex is also open to the thread that owns it, which makes it recursive.
bool satisfiable(DISPATCHER_HEADER* header, ETHREAD* thread) {
  if (header->Type == MutantObject) {
    return header->SignalState > 0 || reinterpret_cast<KMUTEX*>(header)->OwnerThread == thread;
  }
  return header->SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void satisfy(DISPATCHER_HEADER* header, ETHREAD* thread) {
  switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case SemaphoreObject:
      --header->SignalState;
      break;
    case MutantObject: {
      auto* mutex = reinterpret_cast<KMUTEX*>(header);
      // A free mutex stands at 1. The first acquisition takes it to 0 and records the owner; a
      // nested one takes it to -1 and further down. ownedMutexes thus counts a mutex once, however
      // deep the nesting.
      if (header->SignalState == 1) {
        mutex->OwnerThread = thread;
        ++thread->ownedMutexes;
      }
      --header->SignalState;
      break;
    }
    // Other types, such as notification events and ended threads, stay signalled and release every
    // waiter.
    default:
      break;
  }
}

// Ends the wait's bookkeeping, leaving status and wake-up to the caller. All blocks leave their
// lists here, since they may lie in the waiter's own memory and be gone once it returns.
void unlinkWait(ETHREAD* thread) {
  WaitState& wait = thread->wait;
  for (ULONG i = 0; i < wait.count; ++i) RemoveEntryList(&wait.blocks[i].WaitListEntry);
  wait.waiting = false;
  // A timer callback already on its way compares this number, and finds the ticket's thread null,
  // so it leaves the thread alone.
  ++wait.generation;
  if (wait.ticket) {
    wait.ticket->thread = nullptr;
    wait.ticket.reset();
  }
  if (wait.timer != 0) {
    // The timer callback needs the dispatcher lock held here, so cancelling must not wait for a
    // running callback.
    cancelClockTimer(wait.timer);
    wait.timer = 0;
  }
}

// Tries to end the wait of a waiting thread; true when it ended.
bool tryWake(ETHREAD* thread) {
  WaitState& wait = thread->wait;
  // The lowest satisfiable index wins, which need not be the object just signalled: if objects 1
  // and 2 are both signalled, the status is STATUS_WAIT_0 + 1 and object 2 keeps its signal.
  if (wait.type == WaitAny) {
    for (ULONG i = 0; i < wait.count; ++i) {
      auto* header = headerOf(wait.blocks[i].Object);
      if (satisfiable(header, thread)) {
        satisfy(header, thread);
        unlinkWait(thread);
        wait.status = static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
        wait.wake.notify_all();
        return true;
      }
    }
    return false;
  }
  // Checks everything before taking anything, so a wait for all that lacks one object leaves the
  // others' signals for other threads.
  for (ULONG i = 0; i < wait.count; ++i) {
    if (!satisfiable(headerOf(wait.blocks[i].Object), thread)) return false;
  }
  for (ULONG i = 0; i < wait.count; ++i) satisfy(headerOf(wait.blocks[i].Object), thread);
  unlinkWait(thread);
  wait.status = STATUS_WAIT_0;
  wait.wake.notify_all();
  return true;
}

// Wakes the waiters of an object that became signalled, oldest first, while
// it stays signalled.
void wakeWaiters(DISPATCHER_HEADER* header) {
  LIST_ENTRY* entry = header->WaitListHead.Flink;
  // Satisfying a wait may use up the signal, which ends the loop. A semaphore raised from 0 to 2
  // with three single-object waiters wakes the first two, going 2, 1, 0. A wait for all that is
  // still incomplete is passed over and stays listed.
  while (entry != &header->WaitListHead && header->SignalState > 0) {
    LIST_ENTRY* next = entry->Flink;
    auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
    if (tryWake(block->Thread)) {
      // The woken thread's blocks left every list; start again from the head
      // since next may have been one of them.
      next = header->WaitListHead.Flink;
    }
    entry = next;
  }
}

NTSTATUS waitFor(ULONG count, PVOID objects[], WAIT_TYPE type, const LARGE_INTEGER* timeout,
                 KWAIT_BLOCK* blocks) {
  ETHREAD* thread = PsGetCurrentThread();
  uint64_t deadline = 0;
  bool limited = deadlineOf(timeout, &deadline);
  bool poll = timeout != nullptr && timeout->QuadPart == 0;
  // A zero time-out cannot block, so it is allowed at DISPATCH_LEVEL and above.
  if (!poll) {
    KIRQL irql = readIrql();
    if (irql >= DISPATCH_LEVEL) {
      KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, DISPATCH_LEVEL, 0,
                   reinterpret_cast<ULONG_PTR>(objects[0]));
    }
  }
  std::unique_lock guard(dispatcherLock);
  WaitState& wait = thread->wait;
  wait.type = type;
  wait.count = count;
  wait.blocks = blocks;
  for (ULONG i = 0; i < count; ++i) {
    blocks[i].Thread = thread;
    blocks[i].Object = objects[i];
    blocks[i].WaitKey = static_cast<USHORT>(i);
    blocks[i].WaitType = static_cast<UCHAR>(type);
    // The blocks form a ring: with three objects 0 leads to 1, 1 to 2 and 2 back to 0; a single
    // block points to itself.
    blocks[i].NextWaitBlock = i + 1 < count ? &blocks[i + 1] : &blocks[0];
  }
  // Satisfied at once?
  if (type == WaitAny) {
    for (ULONG i = 0; i < count; ++i) {
      if (satisfiable(headerOf(objects[i]), thread)) {
        satisfy(headerOf(objects[i]), thread);
        return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
      }
    }
  } else {
    bool all = true;
    for (ULONG i = 0; i < count && all; ++i) all = satisfiable(headerOf(objects[i]), thread);
    if (all) {
      for (ULONG i = 0; i < count; ++i) satisfy(headerOf(objects[i]), thread);
      return STATUS_WAIT_0;
    }
  }
  if (poll || (limited && deadline <= machineTime())) return STATUS_TIMEOUT;

  // The lock has been held since the check above, so no signal can slip in between. Adding at the
  // tail lets wakeWaiters serve the oldest first.
  for (ULONG i = 0; i < count; ++i) {
    InsertTailList(&headerOf(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
  }
  wait.waiting = true;
  wait.status = STATUS_PENDING;
  uint64_t generation = wait.generation;
  if (limited) {
    // The clock may fire the timer at once (deadline passed meanwhile) on
    // this very thread; the callback then takes the lock itself, so arm it
    // with the lock released.
    auto ticket = std::make_shared<WaitTicket>(WaitTicket{thread});
    wait.ticket = ticket;
    guard.unlock();
    uint64_t id = armClockTimer(deadline, [ticket, generation] {
      std::lock_guard inner(dispatcherLock);
      ETHREAD* thread = ticket->thread;
      if (thread == nullptr || !thread->wait.waiting || thread->wait.generation != generation) return;
      // Cleared first so that unlinkWait does not try to cancel the timer that is firing.
      thread->wait.timer = 0;
      unlinkWait(thread);
      thread->wait.status = STATUS_TIMEOUT;
      thread->wait.wake.notify_all();
    });
    guard.lock();
    // The wait may have ended while the lock was released. unlinkWait then saw no timer id to
    // cancel, so the else branch cancels it here.
    if (wait.waiting && wait.generation == generation) {
      wait.timer = id;
      // The clock fires a timer on its next advance; a deadline it passed
      // while the timer was being armed (the wait was already listed, so
      // another thread may have moved the clock on) has run out now.
      if (deadline <= machineTime()) {
        unlinkWait(thread);
        wait.status = STATUS_TIMEOUT;
      }
    } else {
      cancelClockTimer(id);
    }
  }
  // If the wait has already ended, the condition holds and the thread does not sleep, so a
  // notification sent before this point is not lost.
  wait.wake.wait(guard, [&] { return !wait.waiting || wait.generation != generation; });
  return wait.status;
}

}  // namespace

// Empties the wait list without taking the lock, so it is only for an object that no thread is
// using or waiting for.
void initializeDispatcherHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
  header->Type = type;
  header->Absolute = 0;
  header->Size = 0;
  header->Inserted = 0;
  header->SignalState = signalState;
  InitializeListHead(&header->WaitListHead);
}

void signalObject(DISPATCHER_HEADER* header) {
  std::lock_guard guard(dispatcherLock);
  header->SignalState = 1;
  wakeWaiters(header);
}

void signalTimerObject(DISPATCHER_HEADER* header) { signalObject(header); }

void resetObject(DISPATCHER_HEADER* header) {
  std::lock_guard guard(dispatcherLock);
  header->SignalState = 0;
}

size_t waiterCount(const void* object) {
  std::lock_guard guard(dispatcherLock);
  auto* header = static_cast<const DISPATCHER_HEADER*>(object);
  size_t count = 0;
  for (const LIST_ENTRY* e = header->WaitListHead.Flink; e != &header->WaitListHead; e = e->Flink) ++count;
  return count;
}

// With the clock at 1000, a time-out of -50 gives 1050. An absolute 5200 at system time 5000 gives
// 1200, and one already past gives 1000. The conversion happens once, so later changes of the
// system time do not move the deadline.
bool deadlineOf(const LARGE_INTEGER* timeout, uint64_t* deadline) {
  if (timeout == nullptr) return false;
  uint64_t now = machineTime();
  if (timeout->QuadPart <= 0) {
    *deadline = now + static_cast<uint64_t>(-timeout->QuadPart);
  } else {
    int64_t relative = timeout->QuadPart - systemTime();
    *deadline = relative <= 0 ? now : now + static_cast<uint64_t>(relative);
  }
  return true;
}

}  // namespace nt

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  nt::initializeDispatcherHeader(
      &event->Header,
      type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
      state ? 1 : 0);
}

// Returns the state before the call. A synchronization event that satisfies a waiter is back at 0
// on return. increment and wait have no effect.
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) {
  std::lock_guard guard(nt::dispatcherLock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  nt::wakeWaiters(&event->Header);
  return previous;
}

LONG KeResetEvent(KEVENT* event) {
  std::lock_guard guard(nt::dispatcherLock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KePulseEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait) {
  std::lock_guard guard(nt::dispatcherLock);
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  nt::wakeWaiters(&event->Header);
  // Still under the same lock, so only threads already waiting can profit from the pulse; one that
  // arrives later finds the event reset.
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard guard(nt::dispatcherLock);
  return event->Header.SignalState;
}

void KeInitializeMutex(KMUTEX* mutex, ULONG level) {
  nt::initializeDispatcherHeader(&mutex->Header, MutantObject, 1);
  InitializeListHead(&mutex->MutantListEntry);
  mutex->OwnerThread = nullptr;
  mutex->Abandoned = FALSE;
  mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait) {
  ETHREAD* thread = PsGetCurrentThread();
  std::unique_lock guard(nt::dispatcherLock);
  if (mutex->OwnerThread != thread || mutex->Header.SignalState > 0) {
    // Unlocks before raising, so that the raise does not run under the dispatcher lock.
    guard.unlock();
    ExRaiseStatus(STATUS_MUTANT_NOT_OWNED);
  }
  LONG previous = mutex->Header.SignalState;
  // After two acquisitions the state is -1: the first release gives 0 and keeps the owner, the
  // second gives 1 and frees the mutex. The owner must be cleared before wakeWaiters, which may
  // install the next one.
  if (++mutex->Header.SignalState == 1) {
    mutex->OwnerThread = nullptr;
    --thread->ownedMutexes;
    nt::wakeWaiters(&mutex->Header);
  }
  return previous;
}

LONG KeReadStateMutex(KMUTEX* mutex) {
  std::lock_guard guard(nt::dispatcherLock);
  return mutex->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit) {
  nt::initializeDispatcherHeader(&semaphore->Header, SemaphoreObject, count);
  semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait) {
  std::unique_lock guard(nt::dispatcherLock);
  LONG previous = semaphore->Header.SignalState;
  // Subtracting from the limit avoids overflow in previous + adjustment. With limit 5 and count 4,
  // an adjustment of 2 fails because 4 > 3, and the count stays 4.
  if (adjustment <= 0 || previous > semaphore->Limit - adjustment) {
    guard.unlock();
    ExRaiseStatus(STATUS_SEMAPHORE_LIMIT_EXCEEDED);
  }
  semaphore->Header.SignalState = previous + adjustment;
  nt::wakeWaiters(&semaphore->Header);
  return previous;
}

LONG KeReadStateSemaphore(KSEMAPHORE* semaphore) {
  std::lock_guard guard(nt::dispatcherLock);
  return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, const LARGE_INTEGER* timeout) {
  PVOID objects[1] = {object};
  return nt::waitFor(1, objects, WaitAny, timeout, PsGetCurrentThread()->wait.builtin);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  const LARGE_INTEGER* timeout, KWAIT_BLOCK* waitBlockArray) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    KeBugCheckEx(ntStatus(0x0C), count, MAXIMUM_WAIT_OBJECTS, 0, 0);  // MAXIMUM_WAIT_OBJECTS_EXCEEDED
  }
  if (count > THREAD_WAIT_OBJECTS && waitBlockArray == nullptr) {
    KeBugCheckEx(ntStatus(0x0C), count, THREAD_WAIT_OBJECTS, 0, 0);
  }
  // A caller's array needs count entries and must live until the wait returns, as its blocks are
  // linked into the objects' lists.
  KWAIT_BLOCK* blocks = waitBlockArray != nullptr ? waitBlockArray : PsGetCurrentThread()->wait.builtin;
  return nt::waitFor(count, objects, waitType, timeout, blocks);
}

NTSTATUS ZwYieldExecution() {
  std::this_thread::yield();
  return STATUS_SUCCESS;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable,
                                const LARGE_INTEGER* interval) {
  // A wait for an object that is never signalled, bounded by the interval.
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  NTSTATUS status = KeWaitForSingleObject(&never, DelayExecution, mode, alertable, interval);
  // Running out of time is the normal end of a delay and is reported as success. A null interval
  // sets no limit, so the wait would not end.
  if (status != STATUS_TIMEOUT) return status;
  // A delay stands for time in which hardware moves on: one that ends while a
  // simulated processor still runs its start-up waits for it.
  nt::waitOutClockHolds();
  return STATUS_SUCCESS;
}
