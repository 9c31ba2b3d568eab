// Kernel objects: the three bases of everything an interface call creates
// for an application (KrnlResource, KrnlObject, KrnlHandle), their way from
// construction to deletion, the call contexts through which an object hands
// event data to a callback or event, and the list of real-time-mode
// listeners.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/string.h"
#include "kclosure.h"
#include "klock.h"

#include <cstdint>

namespace QXC {

class Process;
class KrnlObject;

// Object type codes; also the order in which a process's leftovers are closed
// (highest first).
enum : int32_t {
  kTypeUserHandle = 1,
  kTypeSharedMem = 6,
  kTypeExeFile = 32,
  kTypeFile = 36,
  kTypeXmlFile = 37,
  kTypeQuickMutex = 48,
  kTypeSemaphore = 49,
  kTypeTaskEvent = 50,
  kTypeTaskMutex = 51,
  kTypeTaskSemaphore = 52,
  kTypeEvent = 65,
  kTypeRing3CallBack = 66,
  kTypeRing0CallBack = 67,
  kTypeTask = 68,
  kTypeTimer = 81,
  kTypeParcelHandler = 84,
  kTypeDebugMonitor = 85,
  kTypeUartPort = 96,
  kTypeNetworkAdapter = 112,
  kTypeNetworkVlan = 121,
  kTypeSocket = 256,
  kTypeCameraStream = 512,
  kTypeCameraDevice = 513,
  kTypeCameraInterface = 514,
};

// The disabled bit of an object's creation flags.
constexpr uint32_t kObjectDisabled = 0x10000000;

class KrnlResource {
 public:
  explicit KrnlResource(const _string<char>& name);
  virtual ~KrnlResource();
  virtual const _string<char>& getName() const { return name; }
  virtual void abort() {}
  virtual bool isClosed(bool set) {
    if (set) closed = 1;
    return closed != 0;
  }

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* resource) { _freeBlock(resource); }

  // Takes the resource over when set: deleting hands it here instead.
  _Delegate<void(KrnlResource*)> deleter;
  uint8_t closed = 0;
  _string<char> name;
  uint8_t realTime = 0;  // constructed by a real-time task
};

class KrnlObject : public KrnlResource {
 public:
  KrnlObject(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlObject() override;

  void abort() override;
  virtual int32_t getType() const { return type; }
  virtual uint32_t getFlags() const { return flags; }
  virtual Process* getOwner() const { return owner; }
  virtual void terminate();
  virtual bool enable();
  virtual bool disable();
  virtual void clearError();
  virtual int32_t setError(int32_t code);
  virtual int32_t init() { return 0; }
  virtual void shutdown();
  virtual void cleanup() {}

  int32_t error = 0;
  volatile int32_t useCount = 0;
  int32_t type;
  Process* owner;
  volatile uint32_t flags;
  volatile uint8_t terminated = 0;
  volatile uint8_t shuttingDown = 0;
  volatile uint8_t shutDown = 0;
  volatile uint8_t aborted = 0;
};

class KrnlHandle : public KrnlObject {
 public:
  // Reserves the object's slot in the handle table, where lookups reach it
  // once it is published complete; its handle never changes.
  KrnlHandle(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlHandle() override;
  virtual int32_t getHandle() const { return handle; }

  // An interface call that validated the handle holds the object until it
  // is done with it; a deletion meanwhile waits for the last hold.
  void hold() { __atomic_add_fetch(&holds, 1, __ATOMIC_SEQ_CST); }
  void releaseHold();
  // The deletion's side: empties the handle's slot and waits out the
  // readers that may have found the object there; false when a hold still
  // runs (its release then completes the deletion).
  bool _retire();

  int32_t handle = 0;
  static constexpr uint32_t kDeletePending = 0x80000000u;
  // Holds (low bits) and the pending deletion.
  volatile uint32_t holds = 0;
};

// Closes the object now: shutdown, then cleanup and delete unless still in
// use (force closes anyway). True when it is gone.
bool _terminateNow(KrnlObject* object, bool force);
int32_t _close(KrnlObject* object, bool force);
void _deleteResource(KrnlResource* resource);
int32_t _doDeleteResource(KrnlResource* resource);
// The disposal itself: the deleter, else the destructor and the free.
int32_t _destroyResource(KrnlResource* resource);

// Runs call at task level: at once in a real-time task; in a Windows thread
// as a call of the thread's proxy task while the thread waits; at other
// levels it answers QXERROR_WRONG_CONTEXT with name followed by " not executeable in
// this context". Where no real-time dispatcher runs, a Windows thread has no
// task level to reach and runs call itself.
int32_t _runAtTaskLevel(const char* name, const _Closure<int32_t()>& call);

template <typename... A>
int32_t _switchToTask(const char* name, int32_t (*function)(A...), A... arguments) {
  auto body = [&]() -> int32_t { return function(arguments...); };
  _LambdaClosure<decltype(body), decltype(&decltype(body)::operator())> call(body);
  return _runAtTaskLevel(name, call);
}

template <typename... A>
int32_t _switchToTask(int32_t (*function)(A...), A... arguments) {
  return _switchToTask<A...>("_switchToTask", function, arguments...);
}

// ---- call contexts -------------------------------------------------------------

class CallContext {
 public:
  virtual ~CallContext() = default;
  virtual void* getContext(void* out) = 0;
  virtual void release() = 0;
};

// A call context embedded in the object that produces the events, with the
// handler slot (signal and lock) of that object.
class OwnedCallContext : public CallContext {
 public:
  OwnedCallContext(int32_t eventType, KrnlObject* object) : eventType(eventType), object(object) {}
  ~OwnedCallContext() override;
  void release() override { lock.unlock(); }

  int32_t eventType;
  KrnlObject* object;
  KrnlObject* signal = nullptr;
  _SharedLock lock;
};

// The handler-slot role of an owned call context.
struct SignalSlot {
  // Installs signal into an empty slot, or uninstalls with null.
  static int32_t install(OwnedCallContext* context, KrnlObject* signal);
  // One signal through the slot; dropped (0) while the slot is held
  // exclusively or disabled.
  static int32_t signal(OwnedCallContext* context);
};

// The objects a handler slot can signal: callbacks, tasks and events. The
// install count is the object's useCount: every SignalSlot::install that
// takes the object raises it, every uninstall takes one off.
class KrnlSignal : public KrnlHandle {
 public:
  using KrnlHandle::KrnlHandle;
  // Whether the receiving side is a 32-bit process: callers that lay out an
  // event record for it pick the layout by this. By default the answer of
  // the owner process.
  virtual bool isTarget32Bit();
  // One call of the receiver with context; count is the slot's signal count
  // (callbacks ignore it). The context has been queued or released when it
  // returns; the result is the receiver's first stored error (0 normally).
  virtual int32_t signal(CallContext* context, int32_t count) = 0;

  // Drops one installation: when the install count is not 0 it is taken
  // down atomically; returns the new count (0 stays 0).
  static int32_t uninstall(KrnlSignal* signal);
};

// How a signal object is reached from a slot: a KrnlSignal's signal
// operation, unless a receiver is set here (tests put a recorder in place).
struct SignalReceiver {
  // Queues or runs one call of the receiver; returns a result code.
  int32_t (*signal)(KrnlObject* receiver, CallContext* context, int32_t count) = nullptr;
};
extern SignalReceiver _signalReceiver;

// Takes 1 from a signal's use count when it is not 0; returns the new count.
int32_t _uninstallSignal(KrnlObject* signal);

// ---- real-time mode listeners ------------------------------------------------------

void _addRealTimeModeListener(const _Delegate<void(bool, bool)>& listener);
void _notifyRealTimeModeListeners(bool mode, bool alive);
bool _currentRealTimeMode();
// Forgets every listener (driver unload).
void _clearRealTimeModeListeners();

}  // namespace QXC
