#include "w32/core/w32processheaps.h"

#include "w32/core/w32heap.h"
#include "w32/core/w32process.h"

#include "cpl/blockalloc.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/tasksvc.h"

namespace QXC {
namespace {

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

W32ProcessHeaps::W32ProcessHeaps(Process* owner) : process(owner), tlsIndexes(owner) {}

W32ProcessHeaps::~W32ProcessHeaps() {
  tearingDown = 1;
  processHeapSeen = nullptr;
  processHeap.reset();
  heapList.clear();
}

W32ProcessHeaps* W32ProcessHeaps::current() {
  W32Process* process = W32Process::current();
  return process != nullptr ? &process->heaps : nullptr;
}

void** _currentTlsSlots() {
  auto* task = dynamic_cast<RealTimeTask*>(Task::current());
  return task != nullptr ? task->tlsSlots : nullptr;
}

}  // namespace QXC
