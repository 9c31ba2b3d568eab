// Callbacks: the call queue, ring-0 calls at once or in deferred calls on the
// Windows processors, ring-3 calls handed to the application's waiting
// thread, and the callback API.
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/realtime/peroutineentry.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/ipi.h"
#include "hw/percpu.h"
#include "kksyslib/sysbasics.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/frame/process.h"
#include "nt/dpc.h"
#include "nt/irql.h"
#include "nt/mm.h"
#include "nt/process.h"
#include "nt/seh.h"

#include <cstring>
#include <new>

// Calls routine(a, b) and tells through *moved whether the routine returned
// with another stack pointer than it was called with; the caller's stack
// pointer is put back either way, so such a routine cannot corrupt the frame
// of its caller.
extern "C" int32_t _qxcCallWithStackCheck(void* routine, void* a, void* b, uint8_t* moved);
asm(R"(
  .text
  .p2align 4
  .globl _qxcCallWithStackCheck
  .hidden _qxcCallWithStackCheck
  .type _qxcCallWithStackCheck, @function
_qxcCallWithStackCheck:
  .cfi_startproc
  push %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  push %rbx
  .cfi_def_cfa_offset 24
  .cfi_offset %rbx, -24
  push %r12
  .cfi_def_cfa_offset 32
  .cfi_offset %r12, -32
  mov %rsp, %rbp
  .cfi_def_cfa_register %rbp
  mov %rcx, %rbx
  mov %rdi, %rax
  mov %rsi, %rdi
  mov %rdx, %rsi
  call *%rax
  xor %ecx, %ecx
  cmp %rsp, %rbp
  setne %cl
  mov %cl, (%rbx)
  mov %rbp, %rsp
  .cfi_def_cfa_register %rsp
  pop %r12
  .cfi_def_cfa_offset 24
  pop %rbx
  .cfi_def_cfa_offset 16
  pop %rbp
  .cfi_def_cfa_offset 8
  ret
  .cfi_endproc
  .size _qxcCallWithStackCheck, .-_qxcCallWithStackCheck
)");

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\callbacksvc";

bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

// The object behind handle, held while the call uses it.
_HandleRef _lookup(int32_t handle) { return _referenceHandle(handle); }

// The 256 bytes at a caller's context pointer, when it gives one; false
// when they cannot be read.
bool _copyCallData(uint8_t (&data)[kCallDataBytes], const void* pContext, bool* haveData) {
  *haveData = pContext != nullptr;
  return pContext == nullptr || nt::copyFromUser(data, pContext, sizeof data) == 0;
}

bool _disabled(const KrnlObject* object) { return (object->flags & kObjectDisabled) != 0; }

// The routine's result, or the exception it raised turned into a code after
// the driver's exception filter has seen it.
int32_t _runRoutine(KrnlCallBack* callBack, void* data, uint32_t flags, bool* stackMoved) {
  int32_t result = 0;
  Kernel* kernel = _kernel();
  const bool check = kernel != nullptr && kernel->checkMode;
  NTSTATUS raised = SehGuard(
      [&] {
        void* routine = reinterpret_cast<void*>(callBack->routine);
        void* second = (flags & kCallBackNoContext) != 0 ? nullptr : data;
        if (check) {
          uint8_t moved = 0;
          result = _qxcCallWithStackCheck(routine, callBack->pArgs, second, &moved);
          *stackMoved = moved != 0;
        } else {
          // A routine of one parameter reads pArgs and nothing else.
          result = callBack->routine(callBack->pArgs, second);
        }
      },
      [](NTSTATUS code) { return Kernel::exceptionFilter(code); });
  if (raised != 0) return qxFoldWholeStatus(raised, QXERROR_CPU_EXCEPTION);
  return result;
}

}  // namespace

// ---- UserContext ------------------------------------------------------------------

UserContext::UserContext(const void* source, bool owned, Event* completion)
    : owned(owned ? 1 : 0), completion(completion) {
  if (source != nullptr) {
    std::memcpy(data, source, kCallDataBytes);
  } else {
    std::memset(data, 0, kCallDataBytes);
  }
}

void* UserContext::getContext(void* out) {
  if (out == nullptr) return data;
  std::memcpy(out, data, kCallDataBytes);
  return out;
}

void UserContext::release() {
  // The completion's waiter may free this context's creator's event at once:
  // nothing of the event is touched after the set.
  const bool deleteSelf = owned != 0;
  if (completion != nullptr) completion->set();
  if (deleteSelf) delete this;
}

// ---- KrnlCallBack --------------------------------------------------------------------

KrnlCallBack::KrnlCallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine,
                           void* pArgs)
    : KrnlSignal(type, name, flags & ~kCallBackQuiet), routine(routine), pArgs(pArgs) {}

KrnlCallBack::~KrnlCallBack() { _releaseQueued(); }

bool KrnlCallBack::_pop(CallContext** context) {
  if (!queue.pop(context)) return false;
  __atomic_sub_fetch(&pending, 1, __ATOMIC_SEQ_CST);
  return true;
}

void KrnlCallBack::_releaseQueued() {
  CallContext* context;
  while (_pop(&context)) context->release();
}

int32_t KrnlCallBack::signal(CallContext* context, int32_t) {
  if (aborted) {
    context->release();
    return setError(QXERROR_TERMINATED);
  }
  // A context whose call is the next one pending is carried by that call.
  using Node = _LockFreeQueue<CallContext*>::Node;
  auto* sentinel = static_cast<Node*>(_loadTagged(&queue.head).pointer);
  auto* first = static_cast<Node*>(_loadTagged(&sentinel->next).pointer);
  if (first != nullptr) {
    CallContext* next;
    _atomicCopyWords<sizeof next>(&next, first->value);
    if (next == context) {
      context->release();
      return setError(0);
    }
  }
  queue.push(context);
  __atomic_add_fetch(&pending, 1, __ATOMIC_SEQ_CST);
  return setError(0);
}

int32_t KrnlCallBack::_dispatch(CallContext* context, int32_t flags) {
  const uint32_t all = uint32_t(flags) | this->flags;
  if ((all & kCallBackClearError) != 0) clearError();
  alignas(16) uint8_t buffer[kCallDataBytes];
  void* data = context->getContext(buffer);
  _invoke(data, int32_t(all));
  context->release();
  return setError(0);
}

int32_t KrnlCallBack::_invoke(void* data, int32_t flags) {
  if (_executionLevel() < kLevelDispatch) return _callRoutine(data, flags);
  // Above Windows thread level the routine runs in a context of its own that
  // names the callback's process as the current one.
  _ContextPush scope(_executionLevel(), (uint32_t(flags) & kCallBackContextFlag) != 0 ? 0x2 : 0);
  scope.context().process = owner;
  return _callRoutine(data, flags);
}

int32_t KrnlCallBack::_callRoutine(void* data, int32_t flags) {
  bool stackMoved = false;
  const int32_t result = _runRoutine(this, data, uint32_t(flags), &stackMoved);
  const int32_t stored = setError(result);
  if (stored != 0) {
    _reportError(stored,
                 (uint32_t(flags) & kCallBackNoContext) != 0 ? "Callback with no context returned with an error"
                                                             : "Callback with context returned with an error",
                 kSource, __LINE__);
  }
  if (stackMoved) {
    _reportError(QXERROR_STACK_CORRUPTION, "Stack corruption", kSource, __LINE__);
    setError(QXERROR_STACK_CORRUPTION);
  }
  return result;
}

// ---- Ring0CallBack --------------------------------------------------------------------

namespace {

constexpr int32_t kDeleteRequested = 0x40000000;

}  // namespace

Ring0CallBack::Ring0CallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine,
                             void* pArgs)
    : KrnlCallBack(type, name, flags, routine, pArgs) {
  lock.level = DISPATCH_LEVEL;
  KeInitializeDpc(&dpc, &_ownDpc, this);
  // A deferred drain may still be on its way when the object is closed: the
  // last drain deletes it then.
  deleter = _Delegate<void(KrnlResource*)>([](KrnlResource* resource) {
    auto* self = static_cast<Ring0CallBack*>(resource);
    int32_t before = __atomic_fetch_or(&self->drainsInFlight, kDeleteRequested, __ATOMIC_SEQ_CST);
    if ((before & ~kDeleteRequested) == 0) delete self;
  });
}

Ring0CallBack::~Ring0CallBack() { KeRemoveQueueDpc(&dpc); }

int32_t Ring0CallBack::signal(CallContext* context, int32_t count) {
  const uint32_t mode = flags;
  if ((mode & (kCallBackRing0 | kCallBackDirect)) == (kCallBackRing0 | kCallBackDirect) &&
      (mode & kObjectDisabled) == 0) {
    if (aborted) {
      context->release();
      return error;
    }
    return _dispatch(context, 0);
  }
  // As for ring 3: a posted drain may already have run the call.
  const int32_t result = KrnlCallBack::signal(context, count);
  if (result == 0 && !_disabled(this)) _postDrains();
  return result;
}

void Ring0CallBack::_postDrains() {
  _MethodClosure<Ring0CallBack, void()> drain(this, &Ring0CallBack::_drainPosted);
  bool posted = false;
  if (Cpus* cpus = Cpus::_current) {
    for (int32_t i = 0; i < cpus->cpuCount(); ++i) {
      Cpu* cpu = cpus->cpu(i);
      // Windows processors with an index below 8 take deferred calls.
      if (cpu == nullptr || !cpu->isWindowsCpu() || !cpu->isLogicalBitCpu()) continue;
      auto* call = dynamic_cast<_CpuCall*>(cpu->dpc.get());
      if (call == nullptr) continue;
      __atomic_add_fetch(&drainsInFlight, 1, __ATOMIC_SEQ_CST);
      call->run(drain, false);
      posted = true;
    }
  }
  if (!posted) {
    // Before the processor inventory exists: the callback's own deferred call.
    __atomic_add_fetch(&drainsInFlight, 1, __ATOMIC_SEQ_CST);
    if (!KeInsertQueueDpc(&dpc, nullptr, nullptr)) _drainDone();
  }
}

void Ring0CallBack::_ownDpc(KDPC*, PVOID context, PVOID, PVOID) {
  _ContextPush level(kLevelDispatch);
  static_cast<Ring0CallBack*>(context)->_drainPosted();
}

void Ring0CallBack::_drainPosted() {
  _drainQueue();
  _drainDone();
}

void Ring0CallBack::_drainDone() {
  if (__atomic_sub_fetch(&drainsInFlight, 1, __ATOMIC_SEQ_CST) == kDeleteRequested) delete this;
}

void Ring0CallBack::_drainQueue() {
  for (;;) {
    const bool taken = lock.request();
    CallContext* context;
    if (!_pop(&context)) {
      if (taken) lock.release();
      return;
    }
    if (aborted) {
      context->release();
      setError(QXERROR_TERMINATED);
    } else {
      _dispatch(context, 0);
    }
    if (taken) lock.release();
  }
}

// ---- Ring3CallBack --------------------------------------------------------------------

Ring3CallBack::Ring3CallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine,
                             void* pArgs)
    : KrnlCallBack(type, name, flags, routine, pArgs) {}

Ring3CallBack::~Ring3CallBack() {
  if (currentCall != nullptr) currentCall->release();
  currentCall = nullptr;
  cleanup();
}

bool Ring3CallBack::isTarget32Bit() { return owner != nullptr && owner->is32Bit != 0; }

int32_t Ring3CallBack::init() {
  waitEvent = new (_allocBlock(sizeof(Event))) Event(Event::Notification);
  return 0;
}

void Ring3CallBack::cleanup() {
  Event* event = waitEvent;
  waitEvent = nullptr;
  if (event != nullptr) {
    event->~Event();
    _freeBlock(event);
  }
}

int32_t Ring3CallBack::signal(CallContext* context, int32_t count) {
  // The answer is the state this signal found: once the event is set, the
  // application thread may already have run the call and stored its result.
  const int32_t result = KrnlCallBack::signal(context, count);
  if (result == 0 && !_disabled(this) && waitEvent != nullptr) waitEvent->set();
  return result;
}

bool Ring3CallBack::disable() {
  if (waitEvent != nullptr) waitEvent->set();
  ExclusiveGuard guard(&waitLock);
  CallContext* call = currentCall;
  currentCall = nullptr;
  if (call != nullptr) call->release();
  _releaseQueued();
  return KrnlCallBack::disable();
}

int32_t Ring3CallBack::waitForCall(void** ppContext, int32_t* pResult, void*) {
  if (!waitLock.tryLockShared()) return QXERROR_ABORTED;
  // One application thread serves a callback; currentCall belongs to it.
  int32_t idle = 0;
  if (!__atomic_compare_exchange_n(&waiters, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    waitLock.unlock();
    return _reportError(QXERROR_ALREADY_IN_USE, "A thread already waits for calls of this callback", kSource, __LINE__);
  }
  int32_t code = _waitLocked(ppContext, pResult);
  __atomic_store_n(&waiters, 0, __ATOMIC_SEQ_CST);
  waitLock.unlock();
  return code;
}

int32_t Ring3CallBack::_waitLocked(void** ppContext, int32_t* pResult) {
  // The application's buffer pointer, in its process's width.
  uint64_t buffer = 0;
  const size_t width = isTarget32Bit() ? 4 : 8;
  if (nt::copyFromUser(&buffer, ppContext, width) != 0) return QXERROR_INVALID_ADDRESS;
  int32_t previous = 0;
  if (nt::copyFromUser(&previous, pResult, sizeof previous) != 0) return QXERROR_INVALID_ADDRESS;

  if (CallContext* done = currentCall) {
    currentCall = nullptr;
    done->release();
  }
  setError(previous);
  CallContext* next = nullptr;
  if (_pop(&next)) {
    currentCall = next;
    waitEvent->clear();
  }
  for (;;) {
    // Removal sets the event and then waits for this thread to leave.
    const bool leaving = (__atomic_load_n(&waitLock.value, __ATOMIC_SEQ_CST) & _SharedLock::ExclusiveWaiting) != 0;
    if (aborted || _disabled(this) || leaving) {
      if (CallContext* call = currentCall) {
        currentCall = nullptr;
        call->release();
      }
      _releaseQueued();
      return QXERROR_ABORTED;
    }
    if (currentCall != nullptr) {
      uint8_t data[kCallDataBytes];
      currentCall->getContext(data);
      if (nt::copyToUser(reinterpret_cast<void*>(uintptr_t(buffer)), data, sizeof data) != 0)
        return QXERROR_INVALID_ADDRESS;
      return 0;
    }
    // A refused wait (the caller's level may not block) raises its result
    // code; that ends this wait like any other failure, so the shared hold
    // and the waiter mark are given back on the way out.
    try {
      if (!waitEvent->waitFor(0)) return kCallBackWaitFailed;
    } catch (const nt::RaisedStatus& refused) {
      return refused.status;
    }
    if (_pop(&next)) {
      currentCall = next;
      waitEvent->clear();
    }
  }
}

// ---- CallBackSvc -----------------------------------------------------------------------

CallBackSvc::CallBackSvc() : _SingleInstance<CallBackSvc>(this) {
  Kernel* kernel = _kernel();
  if (kernel == nullptr) return;
  _registerDispatchEntry(QXCODE_QX_createCallBack, &QX_createCallBack);
  _registerDispatchEntry(QXCODE_QX_removeCallBack, &QX_removeCallBack);
  _registerDispatchEntry(QXCODE_QX_execCallBack, &QX_execCallBack);
  _registerDispatchEntry(QXCODE_QX_signalObject, &QX_signalObject);
  _registerDispatchEntry(QXCODE_QX_getObjectType, &QX_getObjectType);
  kernel->registerDispatch(QX_API_CODE_CLASSIC(kClassicWaitForCall), new ClassicDispatchEntry(&_waitForCallEntry));
  kernel->registerDispatch(QX_API_CODE_CLASSIC(kClassicUnsupported), new ClassicDispatchEntry(&_unsupportedEntry));
}

int CallBackSvc::_waitForCallEntry(QXCallBlock* block) {
  const int32_t handle = int32_t(uint32_t(block->words[1]));
  _HandleRef held = _lookup(handle);
  auto* callBack = dynamic_cast<Ring3CallBack*>(held.get());
  if (callBack == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  return callBack->waitForCall(reinterpret_cast<void**>(uintptr_t(block->words[2])),
                               reinterpret_cast<int32_t*>(uintptr_t(block->words[3])),
                               reinterpret_cast<void*>(uintptr_t(block->words[4])));
}

int CallBackSvc::_unsupportedEntry(QXCallBlock* block) {
  const int32_t handle = int32_t(uint32_t(block->words[1]));
  return _lookup(handle).get() != nullptr ? QXERROR_NOT_SUPPORTED : qxErrorCode(QXERROR_INVALID_HANDLE, 1);
}

// ---- API ------------------------------------------------------------------------------

int QX_createCallBack(int32_t* phCallBack, CallBackRoutine routine, void* pArgs, int32_t flags, int32_t prio) {
  const bool quiet = _quiet(flags);
  auto writeHandle = [phCallBack](int32_t handle) {
    return phCallBack != nullptr && nt::copyToUser(phCallBack, &handle, sizeof handle) == 0;
  };
  writeHandle(0);
  if (!quiet) {
    if (_tracingOn != 0) {
      _logApi(kMsgIdApi, "QX_createCallBack(phCallBack=%p, routine=%p, pArgs=%p, flags=%08X, prio=%d)",
              static_cast<void*>(phCallBack), reinterpret_cast<void*>(routine), pArgs, unsigned(flags), prio);
    }
    if (phCallBack == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'phCallBack' (phCallBack == null)", __LINE__);
    if (routine == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'routine' (routine == null)",
                  __LINE__);
  }
  // Even quiet: a callback whose handle nobody receives, or without a
  // routine, could never be used or removed.
  if (phCallBack == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (routine == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  const uint32_t mode = uint32_t(flags) & ~kCallBackQuiet;
  int32_t result;
  KrnlCallBack* created = nullptr;
  // A ring-0 routine inside a kernel DLL is called through its stub into
  // the Microsoft convention; host routines are called as they are.
  bool inImage = false;
  const uint64_t entry =
      (mode & kCallBackRing0) != 0 ? _driverEntryOf(reinterpret_cast<uint64_t>(routine), &inImage) : 0;
  if ((mode & kCallBackRing0) != 0 && KeGetPreviousMode() == UserMode && !inImage) {
    // A ring-0 routine of an application must lie in a kernel DLL that its
    // process loaded.
    result = quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 2)
                   : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                          "Bad value for 2nd parameter 'routine' (routine is not in a kernel DLL)", __LINE__);
  } else if ((mode & kCallBackRing0) != 0 && entry == 0) {
    result = quiet ? QXERROR_NO_MEMORY : _bad(QXERROR_NO_MEMORY, "No memory for the routine's entry", __LINE__);
  } else if ((mode & kCallBackRing0) != 0) {
    Ring0CallBack* object = nullptr;
    result = _allocHandle(&object, _string<char>(), mode, reinterpret_cast<CallBackRoutine>(entry), pArgs);
    created = object;
  } else {
    Ring3CallBack* object = nullptr;
    result = _allocHandle(&object, _string<char>(), mode, routine, pArgs);
    created = object;
  }
  if (result == 0 && created != nullptr && !writeHandle(created->handle)) {
    // Nobody could ever name or remove a callback whose handle did not arrive.
    created->terminate();
    result = QXERROR_INVALID_ADDRESS;
  }
  if (result != 0 && !quiet) _bad(result, "QX_createCallBack returned an error", __LINE__);
  return result;
}

int QX_removeCallBack(int32_t hCallBack) {
  const int32_t handle = hCallBack & ~QX_FLAG_QUIET;
  if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_removeCallBack(hCallBack=%08x)", unsigned(hCallBack));
  if (handle == QX_INVALID_HANDLE) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  _HandleRef held = _lookup(handle);
  auto* callBack = dynamic_cast<KrnlCallBack*>(held.get());
  if (callBack == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  callBack->terminate();
  return 0;
}

int QX_execCallBack(int32_t hCallBack, void* pContext, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (!quiet) {
    if (_tracingOn != 0) {
      _logApi(kMsgIdApi, "QX_execCallBack(hCallBack=%04x, pContext=%p, flags=%08X)", unsigned(hCallBack), pContext,
              unsigned(flags));
    }
    if (hCallBack == QX_INVALID_HANDLE) {
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)", __LINE__);
    }
  }
  // Held for the whole call: the routine may close its own callback.
  _HandleRef held = _lookup(hCallBack);
  auto* callBack = dynamic_cast<KrnlCallBack*>(held.get());
  if (callBack == nullptr)
    return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hCallBack'", __LINE__);
  const int32_t callFlags = int32_t(uint32_t(flags) & ~kCallBackQuiet);
  int32_t result;
  // The caller's 256 bytes, copied once before any routine runs.
  uint8_t data[kCallDataBytes];
  bool haveData = false;
  if (!_copyCallData(data, pContext, &haveData)) return QXERROR_INVALID_ADDRESS;
  if (callBack->type == kTypeRing3CallBack) {
    result = QXERROR_TERMINATED;
  } else {
    callBack->clearError();
    auto call = [callBack, &data, haveData, callFlags]() -> int32_t {
      UserContext context(haveData ? data : nullptr, false, nullptr);
      return callBack->_dispatch(&context, callFlags);
    };
    // 0x100: a Windows thread runs the call in its proxy task; a task runs
    // it itself, and so does a thread while real time does not run.
    UserThreadTask* proxy = nullptr;
    if (((uint32_t(callFlags) | callBack->flags) & kCallBackProxyTask) != 0 && _executionLevel() == kLevelWindows) {
      proxy = _currentUserThreadTask();
    }
    if (proxy != nullptr) {
      _Delegate<int32_t()> inProxy(call);
      result = proxy->run(inProxy.closure());
    } else {
      result = call();
    }
  }
  if (result != 0 && !quiet) _bad(result, "QX_execCallBack returned an error", __LINE__);
  return result;
}

int QX_signalObject(int32_t hObject, void* pContext, int32_t flags) {
  if (_tracingOn != 0) {
    _logApi(kMsgIdApi, "QX_signalObject(hObject=%08x, pContext=%p, flags=%08X)", unsigned(hObject), pContext,
            unsigned(flags));
  }
  const int32_t handle = hObject & ~QX_FLAG_QUIET;
  if (handle == QX_INVALID_HANDLE) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  _HandleRef held = _lookup(handle);
  auto* signal = dynamic_cast<KrnlSignal*>(held.get());
  if (signal == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  uint8_t data[kCallDataBytes];
  bool haveData = false;
  if (!_copyCallData(data, pContext, &haveData)) return QXERROR_INVALID_ADDRESS;
  if ((uint32_t(flags) & kCallBackClearError) != 0) signal->clearError();
  // Only a Windows thread can wait for the completion.
  Event* completion = nullptr;
  if ((uint32_t(flags) & kSignalObjectCompletion) != 0 && _executionLevel() == kLevelWindows) {
    completion = new (_allocBlock(sizeof(Event))) Event(Event::Notification);
  }
  auto* context = new UserContext(haveData ? data : nullptr, true, completion);
  const int32_t result = signal->signal(context, 1);
  if (completion != nullptr) {
    // Until the context has been released: the call ran or was dropped. A
    // Windows thread is never refused the wait; one that ends otherwise (an
    // alert) leaves the event to the context, which may still set it.
    if (completion->waitFor(0)) {
      completion->~Event();
      _freeBlock(completion);
    }
  }
  return result;
}

int QX_getObjectType(int32_t hObject, int32_t* pType, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (!quiet) {
    if (_tracingOn != 0) {
      _logApi(kMsgIdApi, "QX_getObjectType(hObject=%04x, pType=%p, flags=%08X)", unsigned(hObject),
              static_cast<void*>(pType), unsigned(flags));
    }
    if (hObject == QX_INVALID_HANDLE) {
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hObject' (hObject == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pType == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pType' (pType == null)",
                  __LINE__);
  }
  if (pType == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  _HandleRef held = _lookup(hObject);
  KrnlObject* object = held.get();
  if (object == nullptr)
    return _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hObject'", __LINE__);
  auto* handleObject = dynamic_cast<KrnlHandle*>(object);
  if (handleObject == nullptr || _lookup(handleObject->handle).get() != object) {
    return quiet ? qxErrorCode(QXERROR_INVALID_HANDLE, 1)
                 : _bad(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "QX_getObjectType returned an error", __LINE__);
  }
  const int32_t type = object->getType();
  return nt::copyToUser(pType, &type, sizeof type) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace QXC
