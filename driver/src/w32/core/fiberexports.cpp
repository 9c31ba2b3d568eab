/*
 * Gives kernel DLLs per-thread value slots under process-wide indices. The process's thread
 * manager holds the allocation bitmap and one callback for an index, while each W32Thread holds
 * its own values. FlsAlloc takes an index and publishes its callback; FlsGetValue and FlsSetValue
 * touch only the calling thread's slot. A value meets its callback in FlsFree or in
 * _endFiberLocalStorage, and both clear the slot before the call.
 */
#include "w32/core/fiberexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"
#include "w32/core/w32thread.h"

#include "hw/debuglog.h"
#include "nt/process.h"

namespace QXC::W32 {

namespace {

constexpr uint32_t kErrorInvalidParameter = 87;

// The range test must come first, as the shift is defined only for indices below 64. Index 5 tests
// bit 0x20. The lock is dropped on return, so the answer describes that moment only.
bool _allocated(W32ThreadMgr& manager, uint32_t index) {
  if (index >= W32Thread::kSlots) return false;
  _SpinGuard guard(manager.tlsLock);
  return (manager.flsBitmap & (1ull << index)) != 0;
}

void _callBack(W32ThreadMgr::FlsCallback callback, void* value) {
  nt::KernelModeCall kernelCode;
  callback(value);
}

}  // namespace

QXC_W32_MS uint32_t FiberExports::FlsAlloc(void* callback) {
  W32Process* process = W32Process::current();
  if (process == nullptr) return W32ThreadMgr::kNoIndex;
  const uint32_t index = process->threads.tlsAlloc(W32ThreadMgr::kFls);
  if (index != W32ThreadMgr::kNoIndex) {
    // The release store pairs with the acquiring reads in FlsFree and _endFiberLocalStorage. A
    // null callback is accepted and simply means that values end without a call.
    __atomic_store_n(&process->threads.flsCallbacks[index], reinterpret_cast<W32ThreadMgr::FlsCallback>(callback),
                     __ATOMIC_RELEASE);
  }
  return index;
}

// The calling thread's value gets the callback, as its thread end would
// have given it.
QXC_W32_MS int32_t FiberExports::FlsFree(uint32_t index) {
  W32Process* process = W32Process::current();
  if (process == nullptr || !_allocated(process->threads, index)) {
    _logWarning("W32::ApiCoreFibers::FlsFree; index = %d failed", int32_t(index));
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  // The exchange hands the callback to one caller, so of two racing frees the second gets null.
  const W32ThreadMgr::FlsCallback callback =
      __atomic_exchange_n(&process->threads.flsCallbacks[index], nullptr, __ATOMIC_ACQ_REL);
  W32Thread* thread = W32Thread::current();
  void* value = thread != nullptr ? thread->flsSlots[index] : nullptr;
  if (thread != nullptr) thread->flsSlots[index] = nullptr;
  process->threads.tlsFree(index, W32ThreadMgr::kFls);
  if (callback != nullptr && value != nullptr) _callBack(callback, value);
  return 1;
}

QXC_W32_MS void* FiberExports::FlsGetValue(uint32_t index) {
  W32Thread* thread = W32Thread::current();
  if (index >= W32Thread::kSlots || thread == nullptr) {
    // Null can also be a stored value; only this failure sets the last error.
    _logWarning("W32::ApiCoreFibers::FlsGetValue; index = %d failed", int32_t(index));
    _setLastError(kErrorInvalidParameter);
    return nullptr;
  }
  return thread->flsSlots[index];
}

QXC_W32_MS int32_t FiberExports::FlsSetValue(uint32_t index, void* value) {
  W32Thread* thread = W32Thread::current();
  if (index >= W32Thread::kSlots || thread == nullptr) {
    _logWarning("W32::ApiCoreFibers::FlsSetValue; index = %d failed", int32_t(index));
    _setLastError(kErrorInvalidParameter);
    return 0;
  }
  thread->flsSlots[index] = value;
  return 1;
}

void _endFiberLocalStorage(W32ThreadMgr& manager, W32Thread* thread) {
  if (thread == nullptr) return;
  for (uint32_t index = 0; index < W32Thread::kSlots; ++index) {
    void* value = thread->flsSlots[index];
    if (value == nullptr) continue;
    thread->flsSlots[index] = nullptr;
    // A value can outlive its index, since FlsFree clears the slot of its calling thread alone;
    // such a value is dropped without a callback.
    if (!_allocated(manager, index)) continue;
    const W32ThreadMgr::FlsCallback callback = __atomic_load_n(&manager.flsCallbacks[index], __ATOMIC_ACQUIRE);
    if (callback != nullptr) _callBack(callback, value);
  }
}

}  // namespace QXC::W32
