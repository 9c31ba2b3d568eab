// Callbacks: the kernel objects through which the driver calls code of an
// application or of a kernel DLL when something happens. A ring-0 callback
// runs its routine inside the driver, at once in the signaller's context or
// later in a deferred call on a Windows processor; a ring-3 callback queues
// each call for a thread of the owning application that waits in the driver
// for calls, runs the routine in user mode and reports its result with its
// next wait.
//
// Other objects keep a callback in a handler slot (SignalSlot) and signal it
// through KrnlSignal::signal; driver code that runs a call in its own
// context (a task's ring-0 callback) uses _dispatch or _invoke.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"
#include "klock.h"
#include "klockfree.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/kernel.h"
#include "nt/dpc.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class Event;

// The routine of a callback: (pArgs, pContext) -> result code. With flag
// 0x8000 it is called with pArgs alone (the context argument is null).
using CallBackRoutine = QXCallBackRoutine;

// Flags of a callback (the object's flags word; the flags of a call are
// ORed with it).
constexpr uint32_t kCallBackRing0 = 0x4;
constexpr uint32_t kCallBackDirect = 0x8;          // with 0x4: run in the signaller's context
constexpr uint32_t kCallBackContextFlag = 0x40;    // the routine runs with context flag bit 1
constexpr uint32_t kCallBackProxyTask = 0x100;     // QX_execCallBack runs in the thread's proxy task
constexpr uint32_t kCallBackNoContext = 0x8000;    // the routine gets pArgs only
constexpr uint32_t kCallBackClearError = 0x800000; // clear error and aborted state before each call
constexpr uint32_t kCallBackQuiet = 0x40000000;
constexpr uint32_t kSignalObjectCompletion = 0x200;  // QX_signalObject waits until the call ran

constexpr int32_t kCallBackWaitFailed = qxErrorCode(QXERROR_WAIT_FAILED, 3);

// The bytes of call data a routine receives.
constexpr size_t kCallDataBytes = 256;

// Classic dispatch entries of the application's callback thread.
constexpr int32_t kClassicWaitForCall = 59;
constexpr int32_t kClassicUnsupported = 53;

// The call context that carries application data: 256 bytes copied from the
// caller's buffer (zeros without one), and an optional Windows event that is
// set when the call has been released.
class UserContext final : public CallContext {
 public:
  // data: 256 bytes or null; owned: the context deletes itself on release.
  UserContext(const void* data, bool owned, Event* completion);
  // With out null the address of the data; else the data copied to out.
  void* getContext(void* out) override;
  // Sets the completion event when there is one; then deletes an owned
  // context.
  void release() override;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* context) { _freeBlock(context); }

  int32_t word = 0;
  uint8_t owned;
  uint8_t data[kCallDataBytes];
  Event* completion;
};

class KrnlCallBack : public KrnlSignal {
 public:
  KrnlCallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine, void* pArgs);
  // Releases every call still queued.
  ~KrnlCallBack() override;

  bool isTarget32Bit() override = 0;
  // Queues the call (one pending call per context).
  int32_t signal(CallContext* context, int32_t count) override;
  // Runs one call in the caller's context and releases the context.
  virtual int32_t _dispatch(CallContext* context, int32_t flags);
  // Runs the routine in the owner's context.
  virtual int32_t _invoke(void* data, int32_t flags);
  // Calls the routine and records its result.
  virtual int32_t _callRoutine(void* data, int32_t flags);

  // The oldest queued call; false when none.
  bool _pop(CallContext** context);
  // Releases every queued call unexecuted.
  void _releaseQueued();

  CallBackRoutine routine;
  void* pArgs;
  _LockFreeQueue<CallContext*> queue;
  volatile int32_t pending = 0;
};

class Ring0CallBack final : public KrnlCallBack {
 public:
  static constexpr int32_t kType = kTypeRing0CallBack;
  Ring0CallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine, void* pArgs);
  ~Ring0CallBack() override;

  bool isTarget32Bit() override { return false; }
  // Direct mode (0x4 | 0x8): runs the call at once; otherwise queues it and
  // posts a drain to the Windows processors.
  int32_t signal(CallContext* context, int32_t count) override;
  // Runs in a deferred call at DISPATCH_LEVEL: empties the queue under the
  // callback's lock.
  void _drainQueue();

  // Posts a drain to every Windows processor that takes deferred calls.
  void _postDrains();
  void _drainPosted();
  void _drainDone();
  static void _ownDpc(KDPC* dpc, PVOID context, PVOID, PVOID);

  IrqlSpinLock lock;
  // Drains posted and not yet finished, and bit 30 once the object was
  // closed: the last drain deletes it then.
  volatile int32_t drainsInFlight = 0;
  // The drain of a callback signalled before the processor inventory exists.
  KDPC dpc;
};

class Ring3CallBack final : public KrnlCallBack {
 public:
  static constexpr int32_t kType = kTypeRing3CallBack;
  Ring3CallBack(int32_t type, const _string<char>& name, uint32_t flags, CallBackRoutine routine, void* pArgs);
  ~Ring3CallBack() override;

  bool isTarget32Bit() override;
  // Queues the call and wakes the waiting application thread.
  int32_t signal(CallContext* context, int32_t count) override;
  // Creates waitEvent.
  int32_t init() override;
  // Deletes waitEvent.
  void cleanup() override;
  // Wakes the waiting thread, waits until it left, releases every call.
  bool disable() override;
  // The application thread's wait (classic entry 59): completes the call it
  // ran with the routine's result *pResult, then hands it the next call's
  // data in *ppContext (the application's 256-byte buffer). 0 with a call;
  // QXERROR_ABORTED when the callback is aborted, disabled or removed.
  int32_t waitForCall(void** ppContext, int32_t* pResult, void* unused);
  int32_t _waitLocked(void** ppContext, int32_t* pResult);

  Event* waitEvent = nullptr;
  _SharedLock waitLock;
  CallContext* volatile currentCall = nullptr;
  // The thread that waits now; a second waiter is refused.
  volatile int32_t waiters = 0;
};

class CallBackSvc final : public Service, public _SingleInstance<CallBackSvc> {
 public:
  // Registers the callback API in the Kernel's dispatch tables.
  CallBackSvc();
  const char* getName() const override { return "CallBackSvc"; }

  // Classic entry 59: word 1 the handle, words 2 and 3 the addresses of the
  // application's buffer pointer and of its previous result.
  static int _waitForCallEntry(QXCallBlock* block);
  // Classic entry 53.
  static int _unsupportedEntry(QXCallBlock* block);
};

// The API functions (result 0 or a code).
int QX_createCallBack(int32_t* phCallBack, CallBackRoutine routine, void* pArgs, int32_t flags, int32_t prio);
int QX_removeCallBack(int32_t hCallBack);
int QX_execCallBack(int32_t hCallBack, void* pContext, int32_t flags);
int QX_signalObject(int32_t hObject, void* pContext, int32_t flags);
int QX_getObjectType(int32_t hObject, int32_t* pType, int32_t flags);

}  // namespace QXC
