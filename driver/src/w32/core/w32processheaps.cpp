/*
 * Looks up a process's Win32 heaps by handle and releases them with the process. The state is
 * embedded in the W32Process record, so current() may create that record, and _currentTlsSlots()
 * reaches a thread's slots only from a task.
 */
#include "w32/core/w32processheaps.h"

#include "w32/core/w32heap.h"
#include "w32/core/w32process.h"
#include "w32/core/w32thread.h"

#include "cpl/blockalloc.h"
#include "kernel/task.h"

namespace QXC {
void* W32ProcessHeaps::operator new(size_t size) { return _allocBlock(size); }
void W32ProcessHeaps::operator delete(void* state) { _freeBlock(state); }

W32ProcessHeaps::W32ProcessHeaps(Process* owner, W32ThreadMgr* threads) : process(owner), threads(threads) {}

W32ProcessHeaps::~W32ProcessHeaps() {
  tearingDown = 1;
  // Cleared before the reference goes, so that a later reader without the mutex finds null and not
  // a released heap.
  processHeapSeen = nullptr;
  processHeap.reset();
  heapList.clear();
}

_Ptr<W32GlobalMtHeap> W32ProcessHeaps::lookup(const void* handle) {
  _SpinGuard guard(liveLock);
  // A null handle counts as not found.
  auto found = handle != nullptr ? live.find(handle) : live.end();
  if (found == live.end()) return _Ptr<W32GlobalMtHeap>();
  W32GlobalMtHeap* heap = found->value;
  // A heap whose last reference is going is no longer handed out.
  int32_t count = __atomic_load_n(&heap->refCount, __ATOMIC_ACQUIRE);
  if (count <= 0) return _Ptr<W32GlobalMtHeap>();
  return _Ptr<W32GlobalMtHeap>(heap);
}

W32ProcessHeaps* W32ProcessHeaps::current() {
  W32Process* process = W32Process::current();
  return process != nullptr ? &process->heaps : nullptr;
}

void** _currentTlsSlots() {
  if (Task::current() == nullptr) return nullptr;
  W32Thread* thread = W32Thread::current();
  return thread != nullptr ? thread->tlsSlots : nullptr;
}

}  // namespace QXC
