// Kernel objects: construction, the close and delete path, handler slots and
// the real-time-mode listeners.
#include "kernel/krnlobject.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "krnl0lib/frame/process.h"

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\krnlobject";
constexpr const char* kHeaderSource = "hdr\\kernel\\krnlobject";

}  // namespace

// While its signal function is set, SignalSlot::signal hands every installed receiver to it and
// never reaches KrnlSignal::signal itself.
SignalReceiver _signalReceiver;

// ---- KrnlResource / KrnlObject / KrnlHandle --------------------------------------

KrnlResource::KrnlResource(const _string<char>& name) : name(name), realTime(_executionLevel() == kLevelTask) {}

KrnlResource::~KrnlResource() = default;

// The owner is the process current at construction and may be null. insertObject receives the
// object while only its KrnlObject part exists, so nothing of a derived class may be relied on at
// that point.
KrnlObject::KrnlObject(int32_t type, const _string<char>& name, uint32_t flags)
    : KrnlResource(name), type(type), owner(Process::current()), flags(flags) {
  if (owner != nullptr) owner->insertObject(this);
}

KrnlObject::~KrnlObject() {
  if (owner != nullptr) owner->eraseObject(this);
}

// clearError takes back the aborted mark but not the disabled flag; that takes a separate
// enable().
void KrnlObject::abort() {
  aborted = 1;
  disable();
}

// The atomic operation returns the flags as they were, so the result is true only for the call
// that really changed the state. disable() works the same way.
bool KrnlObject::enable() {
  uint32_t old = __atomic_fetch_and(&flags, ~kObjectDisabled, __ATOMIC_SEQ_CST);
  return (old & kObjectDisabled) != 0;
}

bool KrnlObject::disable() {
  uint32_t old = __atomic_fetch_or(&flags, kObjectDisabled, __ATOMIC_SEQ_CST);
  return (old & kObjectDisabled) == 0;
}

void KrnlObject::clearError() {
  aborted = 0;
  error = 0;
}

// The first nonzero code sticks. After setError(5), setError(7) still reports 7 but returns 5, and
// setError(0) just returns the stored code.
int32_t KrnlObject::setError(int32_t code) {
  if (code != 0) {
    _reportError(code, "Kernel object terminated", kHeaderSource, __LINE__);
    aborted = 1;
  }
  if (error == 0) {
    error = code;
    return code;
  }
  return error;
}

void KrnlObject::shutdown() {
  abort();
  shuttingDown = 0;
  shutDown = 1;
}

// Task level may not close an object that was created outside it, so such an object goes to its
// owner's cleaner. Any other case tries the close at once and queues the object only if that
// fails.
void KrnlObject::terminate() {
  __atomic_store_n(&terminated, uint8_t(1), __ATOMIC_SEQ_CST);
  if (_executionLevel() == kLevelTask && !realTime) {
    if (owner != nullptr) owner->queueForCleaner(this);
    return;
  }
  // The order of the operands matters: after a successful close the object may already be deleted,
  // so owner is read only when the close failed.
  if (!_terminateNow(this, false) && owner != nullptr) owner->queueForCleaner(this);
}

// Without a handle table the handle is 0, which the destructor and _retire take as "no slot to
// release".
KrnlHandle::KrnlHandle(int32_t type, const _string<char>& name, uint32_t flags) : KrnlObject(type, name, flags) {
  HandleSvc* table = _handleSvc();
  handle = table != nullptr ? table->allocSlot(this) : 0;
}

KrnlHandle::~KrnlHandle() {
  HandleSvc* table = _handleSvc();
  if (table != nullptr && handle != 0) {
    table->releaseSlot(this);
    // A lookup that found the object in its slot may still take a hold.
    table->_awaitReaders();
  }
  // An object deleted directly (not through its close) lets the holds of
  // lookups in flight go first: they are given back right after the check.
  while ((__atomic_load_n(&holds, __ATOMIC_SEQ_CST) & ~kDeletePending) != 0) __builtin_ia32_pause();
}

// Decides who destroys the object. The slot goes first and readers are awaited, so no new hold can
// appear once the count is judged. With no holds the result is true and the caller destroys. With
// two holds it is false, and the second releaseHold finds the count at exactly kDeletePending and
// destroys instead.
bool KrnlHandle::_retire() {
  HandleSvc* table = _handleSvc();
  if (table != nullptr && handle != 0) {
    table->releaseSlot(this);
    table->_awaitReaders();
  }
  const uint32_t before = __atomic_fetch_or(&holds, kDeletePending, __ATOMIC_SEQ_CST);
  return (before & ~kDeletePending) == 0;
}

void KrnlHandle::releaseHold() {
  if (__atomic_sub_fetch(&holds, 1, __ATOMIC_SEQ_CST) != kDeletePending) return;
  // The last hold of a deleted object: the deletion it held back runs now,
  // in the context the deletion would have chosen.
  int32_t result;
  // Only a real-time object released at Windows level needs the switch to a task. _destroyResource
  // is called directly because _doDeleteResource has already marked the object closed and retired
  // it.
  if (_executionLevel() == kLevelTask || !realTime || _executionLevel() != kLevelWindows) {
    result = _destroyResource(this);
  } else {
    result = _switchToTask<KrnlResource*>(&_destroyResource, this);
  }
  if (result != 0) _reportError(result, "_doDeleteResource failed", "krnl0lib\\resource", __LINE__);
}

// ---- close and delete ---------------------------------------------------------------

int32_t _close(KrnlObject* object, bool force) {
  // Shutdown comes before the use check, so an object refused as still in use stays disabled and
  // aborted until a later close succeeds. useCount makes an unforced close fail, whereas holds
  // only postpone the deletion and the close still returns 0.
  object->shutdown();
  if (__atomic_load_n(&object->useCount, __ATOMIC_SEQ_CST) == 0 || force) {
    object->cleanup();
    _deleteResource(object);
    return 0;
  }
  auto* handleObject = dynamic_cast<KrnlHandle*>(object);
  return _reportError(QXERROR_PENDING, "Object[%04x] still in use", kSource, __LINE__,
                      unsigned(handleObject != nullptr ? handleObject->handle : 0));
}

namespace {

int32_t _closeEntry(KrnlObject* object, bool force) { return _close(object, force); }

}  // namespace

// After a true result the caller must not touch the object again.
bool _terminateNow(KrnlObject* object, bool force) {
  int32_t result;
  if (_executionLevel() == kLevelTask || !object->realTime || _executionLevel() != kLevelWindows) {
    result = _close(object, force);
  } else {
    result = _switchToTask<KrnlObject*, bool>(&_closeEntry, object, force);
  }
  return result == 0;
}

void _deleteResource(KrnlResource* resource) {
  int32_t result;
  if (_executionLevel() == kLevelTask || !resource->realTime || _executionLevel() != kLevelWindows) {
    result = _doDeleteResource(resource);
  } else {
    result = _switchToTask<KrnlResource*>(&_doDeleteResource, resource);
  }
  if (result != 0) _reportError(result, "_doDeleteResource failed", "krnl0lib\\resource", __LINE__);
}

// A deletion left to the last hold also returns 0, so success does not mean the memory is already
// gone.
int32_t _doDeleteResource(KrnlResource* resource) {
  resource->isClosed(true);
  auto* handleObject = dynamic_cast<KrnlHandle*>(resource);
  if (handleObject != nullptr && !handleObject->_retire()) return 0;
  return _destroyResource(resource);
}

int32_t _destroyResource(KrnlResource* resource) {
  if (!resource->deleter.isDefault()) {
    resource->deleter(resource);
  } else {
    delete resource;
  }
  return 0;
}

// ---- signal objects --------------------------------------------------------------------

bool KrnlSignal::isTarget32Bit() { return owner != nullptr && owner->is32Bit != 0; }

int32_t KrnlSignal::uninstall(KrnlSignal* signal) { return _uninstallSignal(signal); }

// ---- handler slots --------------------------------------------------------------------

int32_t _uninstallSignal(KrnlObject* signal) {
  // A compare-and-swap loop rather than a plain decrement keeps the count from dropping below
  // zero. A count of 2 becomes 1 and 1 is returned; a count of 0 stays 0. A failed exchange
  // reloads count for the next round.
  int32_t count = __atomic_load_n(&signal->useCount, __ATOMIC_SEQ_CST);
  while (count != 0) {
    if (__atomic_compare_exchange_n(&signal->useCount, &count, count - 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return count - 1;
    }
  }
  return 0;
}

// Installs and uninstalls: a null signal empties the slot, and does nothing if it is already
// empty. A filled slot refuses another signal, even the same one.
int32_t SignalSlot::install(OwnedCallContext* context, KrnlObject* signal) {
  ExclusiveGuard guard(&context->lock);
  if (context->signal == nullptr) {
    if (signal != nullptr) {
      // Errors from an earlier use are dropped before the count goes up. The raised count makes an
      // unforced _close refuse the object while it is installed.
      signal->clearError();
      __atomic_add_fetch(&signal->useCount, 1, __ATOMIC_SEQ_CST);
    }
    context->signal = signal;
    return 0;
  }
  if (signal != nullptr) {
    return _reportError(QXERROR_ALREADY_IN_USE, "Signal has already been installed. Uninstall first.", kSource,
                        __LINE__);
  }
  _uninstallSignal(context->signal);
  context->signal = nullptr;
  return 0;
}

// Takes a shared hold without ever waiting: a negative lock value or a waiting exclusive owner
// ends the call with 0. A value of 2 becomes 3, and 3 is passed on. The hold is still in place
// when the receiver is called; only the path without a receiver unlocks here.
int32_t SignalSlot::signal(OwnedCallContext* context) {
  int32_t value = __atomic_load_n(&context->lock.value, __ATOMIC_SEQ_CST);
  for (;;) {
    if (value < 0 || (value & _SharedLock::ExclusiveWaiting) != 0) return 0;
    if (__atomic_compare_exchange_n(&context->lock.value, &value, value + 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      break;
    }
  }
  KrnlObject* receiver = context->signal;
  if (receiver != nullptr && _signalReceiver.signal != nullptr) {
    return _signalReceiver.signal(receiver, context, value + 1);
  }
  // An empty slot and an object that is not a KrnlSignal both give null here and fall through to
  // the unlock.
  auto* target = dynamic_cast<KrnlSignal*>(receiver);
  if (target != nullptr) return target->signal(context, value + 1);
  context->lock.unlock();
  return 0;
}

OwnedCallContext::~OwnedCallContext() {
  // The exclusive lock waits out signals still holding the shared lock before the use count is
  // given back.
  ExclusiveGuard guard(&lock);
  if (signal != nullptr) _uninstallSignal(signal);
  signal = nullptr;
}

// ---- real-time mode listeners -----------------------------------------------------------

namespace {

// Null until the first listener is added, and again after clearing, so a later add starts a new
// list.
_Vector<_Delegate<void(bool, bool)>*>* _listeners = nullptr;
bool _realTimeMode = false;

}  // namespace

void _addRealTimeModeListener(const _Delegate<void(bool, bool)>& listener) {
  if (_listeners == nullptr) _listeners = new _Vector<_Delegate<void(bool, bool)>*>(true);
  // The list frees its elements as plain blocks, so they come from blocks.
  using Listener = _Delegate<void(bool, bool)>;
  _listeners->append(new (_allocBlock(sizeof(Listener))) Listener(listener));
}

void _notifyRealTimeModeListeners(bool mode, bool alive) {
  if (_listeners != nullptr) {
    for (auto* listener : *_listeners) (*listener)(mode, alive);
  }
  // Stored after the calls, so a listener asking _currentRealTimeMode() during the notification
  // still gets the previous mode.
  _realTimeMode = mode;
}

bool _currentRealTimeMode() { return _realTimeMode; }

void _clearRealTimeModeListeners() {
  // A load that was never activated told nobody the kernel is gone; the
  // listeners keep type-wide state in this load's memory and must drop it
  // before that memory goes. Telling them twice is harmless.
  if (_listeners != nullptr) {
    for (auto* listener : *_listeners) (*listener)(false, false);
  }
  _realTimeMode = false;
  delete _listeners;
  _listeners = nullptr;
}

}  // namespace QXC
