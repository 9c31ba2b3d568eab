// What a process's Win32 heaps share: the list of its heaps with the mutex
// that guards it, the process heap, and the pool of thread-local-storage
// indexes of the TlsAlloc kind from which each heap takes the index of its
// per-thread local heaps.
#pragma once

#include "kernel/tasksync.h"
#include "klock.h"
#include "kptr.h"
#include "klist.h"

#include <cstdint>

class W32GlobalMtHeap;

namespace QXC {

class Process;

// The 64 thread-local slots of the TlsAlloc kind.
class W32TlsIndexPool {
 public:
  explicit W32TlsIndexPool(Process* owner) : owner_(owner) {}

  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kNoIndex = 0xFFFFFFFF;

  // The lowest free index, or kNoIndex when all 64 are taken. The slot is
  // cleared in every thread, so no thread sees the value of an earlier user.
  uint32_t alloc();
  bool free(uint32_t index);

 private:
  Process* owner_;
  SpinLock lock_;
  uint64_t bitmap_ = 0;
};

class W32ProcessHeaps {
 public:
  explicit W32ProcessHeaps(Process* owner);
  ~W32ProcessHeaps();
  static void* operator new(size_t size);
  static void operator delete(void* state);
  W32ProcessHeaps(const W32ProcessHeaps&) = delete;
  W32ProcessHeaps& operator=(const W32ProcessHeaps&) = delete;

  // The heaps of the calling process's Win32 state, made on first use; null
  // outside any process.
  static W32ProcessHeaps* current();

  Process* process;
  TaskMutex heapListMutex;
  _List<_Ptr<W32GlobalMtHeap>> heapList;
  _Ptr<W32GlobalMtHeap> processHeap;
  // The same once it exists, read without the mutex.
  W32GlobalMtHeap* volatile processHeapSeen = nullptr;
  W32TlsIndexPool tlsIndexes;
  // Set first by the destructor: heaps going with the process leave their
  // TLS index where it is.
  volatile uint8_t tearingDown = 0;
};

// The calling Win32 thread's values of the TlsAlloc kind (64), or null when
// the caller is no real-time task.
void** _currentTlsSlots();

}  // namespace QXC
