// The thread service's classic entries.
#include "krnl0lib/realtime/threadsvc.h"

#include "nt/mm.h"
#include "nt/process.h"
#include "nt/systime.h"
#include "qxapitable.h"

namespace QXC {

ThreadSvc::ThreadSvc() : _SingleInstance<ThreadSvc>(this) {
  if (Kernel* kernel = _kernel()) {
    kernel->registerDispatch(QX_API_CODE_CLASSIC(32), new ClassicDispatchEntry(&_currentThreadEntry));
    kernel->registerDispatch(QX_API_CODE_CLASSIC(39), new ClassicDispatchEntry(&_queryPriorityEntry));
    kernel->registerDispatch(QX_API_CODE_CLASSIC(98), new ClassicDispatchEntry(&_setPriorityEntry));
  }
}

int32_t ThreadSvc::_clampPriority(int32_t priority) {
  if (priority <= kThreadMinPriority) return kThreadMinPriority;
  if (priority >= kThreadMaxPriority) return kThreadMaxPriority;
  return priority;
}

// The identity handed out is the thread id, not the kernel's thread record:
// it reveals no kernel address and can be checked when it comes back.
int ThreadSvc::_currentThreadEntry(QXCallBlock* block) {
  const uint64_t identity = uint64_t(uintptr_t(PsGetCurrentThreadId()));
  void* out = reinterpret_cast<void*>(uintptr_t(block->words[1]));
  return nt::copyToUser(out, &identity, sizeof identity) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int ThreadSvc::_queryPriorityEntry(QXCallBlock* block) {
  const uint32_t priority = uint32_t(KeQueryPriorityThread(KeGetCurrentThread()));
  void* out = reinterpret_cast<void*>(uintptr_t(block->words[1]));
  return nt::copyToUser(out, &priority, sizeof priority) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

int ThreadSvc::_setPriorityEntry(QXCallBlock* block) {
  uint64_t identity = 0;
  const void* in = reinterpret_cast<const void*>(uintptr_t(block->words[1]));
  if (nt::copyFromUser(&identity, in, sizeof identity) != 0) return QXERROR_INVALID_ADDRESS;
  const KPRIORITY priority = _clampPriority(int32_t(uint32_t(block->words[2])));
  if (identity == 0) {
    KeSetPriorityThread(KeGetCurrentThread(), priority);
    return 0;
  }
  PETHREAD thread = nullptr;
  if (PsLookupThreadByThreadId(reinterpret_cast<HANDLE>(uintptr_t(identity)), &thread) != STATUS_SUCCESS ||
      thread == nullptr) {
    return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
  }
  // The lookup takes no reference on the thread here, so none is dropped.
  if (PsGetThreadProcess(thread) != PsGetCurrentProcess()) return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
  KeSetPriorityThread(thread, priority);
  return 0;
}

}  // namespace QXC
