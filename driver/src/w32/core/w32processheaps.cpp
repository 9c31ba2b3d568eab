#include "w32/core/w32processheaps.h"

#include "w32/core/w32heap.h"

#include "cpl/blockalloc.h"
#include "kernel/task.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/realtime/tasksvc.h"

namespace QXC {
namespace {

// Until the Win32 process state exists, each process's heap state is kept
// here by its record, together with the process id, so that a new record at
// the address of an ended one never finds the ended one's heaps.
struct _Entry {
  uint64_t processId;
  W32ProcessHeaps* heaps;
};
SpinLock _statesLock;
_Map<Process*, _Entry>* _states = nullptr;

// Clears slot index in every real-time task of process.
void _clearSlotOfProcess(Process* process, uint32_t index) {
  TaskSvc* service = _taskSvc();
  if (service == nullptr) return;
  _SpinGuard guard(service->taskIdsLock);
  for (auto& item : service->taskIds) {
    auto* task = dynamic_cast<RealTimeTask*>(item.value);
    if (task != nullptr && task->owner == process) task->tlsSlots[index] = nullptr;
  }
}

}  // namespace

uint32_t W32TlsIndexPool::alloc() {
  uint32_t index = kNoIndex;
  {
    _SpinGuard guard(lock_);
    if (bitmap_ != ~0ull) {
      index = uint32_t(__builtin_ctzll(~bitmap_));
      bitmap_ |= 1ull << index;
    }
  }
  if (index != kNoIndex) _clearSlotOfProcess(owner_, index);
  return index;
}

bool W32TlsIndexPool::free(uint32_t index) {
  _SpinGuard guard(lock_);
  if (index >= kSlots || (bitmap_ & (1ull << index)) == 0) return false;
  bitmap_ &= ~(1ull << index);
  return true;
}

void* W32ProcessHeaps::operator new(size_t size) { return _allocBlock(size); }
void W32ProcessHeaps::operator delete(void* state) { _freeBlock(state); }

W32ProcessHeaps::~W32ProcessHeaps() {
  tearingDown = 1;
  processHeapSeen = nullptr;
  processHeap.reset();
  heapList.clear();
}

W32ProcessHeaps* W32ProcessHeaps::current() {
  Process* process = Process::current();
  if (process == nullptr) return nullptr;
  W32ProcessHeaps* stale = nullptr;
  W32ProcessHeaps* found = nullptr;
  {
    _SpinGuard guard(_statesLock);
    if (_states == nullptr) _states = new _Map<Process*, _Entry>();
    auto it = _states->find(process);
    if (it != _states->end() && it->value.processId == process->processId) {
      found = it->value.heaps;
    } else {
      if (it != _states->end()) {
        stale = it->value.heaps;
        _states->erase(it);
      }
      found = new W32ProcessHeaps(process);
      (*_states)[process] = _Entry{process->processId, found};
    }
  }
  delete stale;
  return found;
}

void _dropAllProcessHeaps() {
  _Map<Process*, _Entry>* states;
  {
    _SpinGuard guard(_statesLock);
    states = _states;
    _states = nullptr;
  }
  if (states == nullptr) return;
  for (auto& item : *states) delete item.value.heaps;
  delete states;
}

void** _currentTlsSlots() {
  auto* task = dynamic_cast<RealTimeTask*>(Task::current());
  return task != nullptr ? task->tlsSlots : nullptr;
}

}  // namespace QXC
