// What a process's Win32 heaps share: the list of its heaps with the mutex
// that guards it, the process heap, and the thread manager from whose
// thread-local slots each heap takes the index of its per-thread local heaps.
#pragma once

#include "kernel/tasksync.h"
#include "klock.h"
#include "kptr.h"
#include "klist.h"
#include "ktree.h"

#include <cstdint>

class W32GlobalMtHeap;

namespace QXC {

class Process;
class W32ThreadMgr;

class W32ProcessHeaps {
 public:
  W32ProcessHeaps(Process* owner, W32ThreadMgr* threads);
  ~W32ProcessHeaps();
  static void* operator new(size_t size);
  static void operator delete(void* state);
  W32ProcessHeaps(const W32ProcessHeaps&) = delete;
  W32ProcessHeaps& operator=(const W32ProcessHeaps&) = delete;

  // The heaps of the calling process's Win32 state, made on first use; null
  // outside any process.
  static W32ProcessHeaps* current();

  // The heap a handle value names, held for the caller; null when the value
  // names no live heap of the process (its memory is never read then).
  _Ptr<W32GlobalMtHeap> lookup(const void* handle);

  Process* process;
  // Every heap of the process that lives; the destructor of a heap leaves.
  SpinLock liveLock;
  // By handle value (the address of the heap's validated object).
  _Map<const void*, W32GlobalMtHeap*> live;
  TaskMutex heapListMutex;
  _List<_Ptr<W32GlobalMtHeap>> heapList;
  _Ptr<W32GlobalMtHeap> processHeap;
  // The same once it exists, read without the mutex.
  W32GlobalMtHeap* volatile processHeapSeen = nullptr;
  W32ThreadMgr* threads;
  // Set first by the destructor: heaps going with the process leave their
  // TLS index where it is.
  volatile uint8_t tearingDown = 0;
};

// The calling Win32 thread's values of the TlsAlloc kind (64), or null when
// the caller has no Win32 thread.
void** _currentTlsSlots();

}  // namespace QXC
