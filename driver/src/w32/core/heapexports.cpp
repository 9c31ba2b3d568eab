#include "w32/core/heapexports.h"

#include "w32/core/w32heap.h"

#include "hw/debuglog.h"
#include "hw/percpu.h"

#include <cstring>

namespace QXC::W32 {
namespace {

constexpr uint32_t kHeapZeroMemory = 8;

// Sizes reach the heap as signed 32-bit counts; a larger request is refused
// instead of being cut down to its low bits.
bool _fits(uint64_t bytes) { return bytes <= uint64_t(kW32LargestRequest); }

}  // namespace

_Ptr<W32GlobalMtHeap> _heapOfHandle(void* handle) {
  W32ProcessHeaps* process = W32ProcessHeaps::current();
  _Ptr<W32GlobalMtHeap> heap = process != nullptr ? process->lookup(handle) : _Ptr<W32GlobalMtHeap>();
  // A live heap of the process still carries its validation word.
  if (heap.get() != nullptr &&
      heap->validation != (reinterpret_cast<uint64_t>(handle) ^ kW32HandleValidationTag)) {
    return _Ptr<W32GlobalMtHeap>();
  }
  return heap;
}

QXC_W32_MS void* ApiCoreHeap::GetProcessHeap() {
  W32ProcessHeaps* process = W32ProcessHeaps::current();
  if (process == nullptr) return nullptr;
  W32Heap* heap = W32GlobalMtHeap::processHeap(*process);
  return static_cast<W32ValidatedObject*>(heap);
}

QXC_W32_MS void* ApiCoreHeap::HeapCreate(uint32_t, uint64_t, uint64_t) {
  W32ProcessHeaps* process = W32ProcessHeaps::current();
  if (process == nullptr) return nullptr;
  W32Heap* heap = W32GlobalMtHeap::create(*process);
  return static_cast<W32ValidatedObject*>(heap);
}

QXC_W32_MS int32_t ApiCoreHeap::HeapDestroy(void* handle) {
  _Ptr<W32GlobalMtHeap> heap = _heapOfHandle(handle);
  W32ProcessHeaps* process = W32ProcessHeaps::current();
  if (heap.get() == nullptr || process == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapDestroy; wrong heap handle, return 0");
    return 0;
  }
  if (_executionLevel() != kLevelTask || process->heapListMutex.request(0) != 0) return 0;
  bool found = false;
  for (auto it = process->heapList.begin(); it != process->heapList.end(); ++it) {
    if (it->get() == heap.get()) {
      // The last reference may go here: the heap is destroyed under the
      // mutex, as its TLS index goes back to the pool.
      process->heapList.erase(it);
      found = true;
      break;
    }
  }
  process->heapListMutex.release();
  if (!found) {
    _logWarning("W32::ApiCoreHeap::HeapDestroy; unknown heap handle, return 0");
    return 0;
  }
  return 1;
}

QXC_W32_MS void* ApiCoreHeap::HeapAlloc(void* handle, uint32_t flags, uint64_t bytes) {
  _Ptr<W32GlobalMtHeap> heap = _heapOfHandle(handle);
  if (heap.get() == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapAlloc; wrong heap handle, return null");
    return nullptr;
  }
  void* block = _fits(bytes) ? heap->alloc(int32_t(bytes)) : nullptr;
  if (block == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapAlloc; allocation failed, return null");
    return nullptr;
  }
  if (flags == kHeapZeroMemory) std::memset(block, 0, size_t(bytes));
  return block;
}

QXC_W32_MS int32_t ApiCoreHeap::HeapFree(void* handle, uint32_t, void* pointer) {
  _Ptr<W32GlobalMtHeap> heap = _heapOfHandle(handle);
  if (heap.get() == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapFree; wrong heap handle, return 0");
    return 0;
  }
  if (!heap->free(pointer)) {
    _logWarning("W32::ApiCoreHeap::HeapFree; %p not allocated , return 0", pointer);
    return 0;
  }
  return 1;
}

QXC_W32_MS void* ApiCoreHeap::HeapReAlloc(void* handle, uint32_t, void* pointer, uint64_t bytes) {
  _Ptr<W32GlobalMtHeap> heap = _heapOfHandle(handle);
  if (heap.get() == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapReAlloc; wrong heap handle, return null");
    return nullptr;
  }
  // The source is checked before anything is copied out of it: a freed or
  // foreign block must not be read as if it were this heap's.
  if (pointer == nullptr || !heap->owns(pointer)) {
    _logWarning("W32::ApiCoreHeap::HeapReAlloc; source memory unknown, return null");
    return nullptr;
  }
  void* block = _fits(bytes) ? heap->alloc(int32_t(bytes)) : nullptr;
  if (block == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapReAlloc; allocation failed, return null");
    return nullptr;
  }
  const uint64_t old = heap->size(pointer);
  std::memcpy(block, pointer, size_t(old < bytes ? old : bytes));
  if (!heap->free(pointer)) {
    heap->free(block);
    _logWarning("W32::ApiCoreHeap::HeapReAlloc; source memory unknown, return null");
    return nullptr;
  }
  return block;
}

QXC_W32_MS uint64_t ApiCoreHeap::HeapSize(void* handle, uint32_t, const void* pointer) {
  _Ptr<W32GlobalMtHeap> heap = _heapOfHandle(handle);
  if (heap.get() == nullptr) {
    _logWarning("W32::ApiCoreHeap::HeapSize; wrong heap handle, return -1");
    return ~0ull;
  }
  // Only a block of this heap has a size to report.
  if (!heap->owns(const_cast<void*>(pointer))) return ~0ull;
  return heap->size(const_cast<void*>(pointer));
}

}  // namespace QXC::W32
