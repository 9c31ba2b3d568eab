/*
 * Implements Win32 events, mutexes, semaphores, their waits and the sleeps on top of the real-time
 * kernel's task primitives. Created objects go into the current process's handle table; a call
 * that gets a handle first takes a counted hold on the object, checks its kind and then works on
 * the primitive inside. Critical sections, SRW locks, condition waits and one-time initialisation
 * are passed on to helpers that work on the caller's own memory. Millisecond times become 100-ns
 * units first, and there 0 stands for no limit, so a Win32 time of zero needs a different value.
 */
#include "w32/core/synchexports.h"

#include "w32/core/w32threadtask.h"

#include "hw/debuglog.h"
#include "kernel/task.h"
#include "w32/core/coreexports.h"
#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"
#include "w32/core/w32sync.h"

namespace QXC::W32 {

namespace {

constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitTimeout = 0x102;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kErrorInvalidHandle = 6;
// Last error of a condition-variable sleep that ends without a wake-up.
constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kEventManualReset = 0x1;   // CREATE_EVENT_MANUAL_RESET
constexpr uint32_t kEventInitialSet = 0x2;    // CREATE_EVENT_INITIAL_SET
constexpr uint32_t kSrwShared = 0x1;          // CONDITION_VARIABLE_LOCKMODE_SHARED
// The largest time an int32_t can carry in 100-ns units, about 214.7 seconds. Longer finite times
// are cut to it, because the task calls take 32-bit times.
constexpr int64_t kMaxWait = 0x7FFFFFFF;
constexpr int32_t kUnitsPerMillisecond = 10000;

// The pseudo-handles for the current process and thread have no entry that could be held here.
// Callers test for them separately so that they fail without the invalid-handle warning.
bool _isPseudo(uint64_t handle) {
  return int64_t(handle) == kW32CurrentProcess || int64_t(handle) == kW32CurrentThread;
}

// The object of a handle value when it has the kind asked for, held for
// the call.
_Ptr<W32CountedObject> _object(uint64_t handle, int32_t kind) {
  // An empty pointer stands for every failure: a pseudo-handle, an unknown handle or an object of
  // another kind.
  if (_isPseudo(handle)) return _Ptr<W32CountedObject>();
  _Ptr<W32CountedObject> object = W32ObjectHandle::hold(handle);
  // The kind check is what makes the callers' static_cast to W32Mutex, W32Semaphore or W32Event
  // valid; a new caller must pass the kind that matches its cast.
  return object.get() != nullptr && object->kind == kind ? object : _Ptr<W32CountedObject>();
}

// Takes over a newly created object. Without a current process there is no table to put it in, so
// it is deleted here and the caller gets the null handle 0; callers must not use the object
// afterwards.
uint64_t _newHandle(W32CountedObject* object) {
  W32Process* process = W32Process::current();
  if (process == nullptr) {
    delete object;
    return 0;
  }
  return process->handles.add(object, false);
}

uint64_t _createEvent(bool manualReset, bool initialState) { return _newHandle(new W32Event(manualReset, initialState)); }

// The mutex is requested before its handle exists, so no other task can own it first. The time 0
// means no limit, but a new mutex is free and the request does not have to wait.
uint64_t _createMutex(bool initialOwner) {
  auto* object = new W32Mutex;
  if (initialOwner) object->mutex.request(0);
  return _newHandle(object);
}

// Takes 64-bit units so that a caller's product cannot wrap before it is cut: 300000 ms is
// 3000000000 units, which becomes 2147483647.
void _sleepUnits(int64_t units) {
  _taskSleep(int32_t(units > kMaxWait ? kMaxWait : units));
}

}  // namespace

// Zero milliseconds becomes 1 unit (100 ns), since 0 would wait without limit; that is kept for
// the infinite time. For example, 5 ms gives 50000, 214748 ms gives 2147480000, and 214749 ms is
// the first value that is cut to the maximum.
int32_t _waitTimeout(uint32_t milliseconds) {
  if (milliseconds == 0) return 1;
  if (milliseconds == kInfinite) return 0;
  const int64_t units = int64_t(milliseconds) * kUnitsPerMillisecond;
  return int32_t(units > kMaxWait ? kMaxWait : units);
}

// Differs from _waitTimeout only for zero milliseconds, which is -1 here instead of 1. The two are
// not interchangeable: this one is for the condition-variable sleeps, the other for handle waits.
int32_t _conditionTimeout(uint32_t milliseconds) {
  if (milliseconds == 0) return -1;
  if (milliseconds == kInfinite) return 0;
  // Beyond 214748 ms the 32-bit product would wrap; the longest wait is
  // taken instead.
  const int64_t units = int64_t(milliseconds) * kUnitsPerMillisecond;
  return int32_t(units > kMaxWait ? kMaxWait : units);
}

// Note the order: the W32Semaphore constructor takes the maximum before the initial count, the
// reverse of the Win32 arguments.
uint64_t _createSemaphore(int32_t initial, int32_t maximum, const _string<char>& name) {
  return _newHandle(new W32Semaphore(maximum, initial, name));
}

// Converts into an over-sized string and then shortens it: the name "AB" gets room for 6 bytes,
// and setLength cuts it to the count the conversion returned. The extra byte in room + 1 is for
// the terminator.
_string<char> _objectName(const char16_t* name) {
  if (name == nullptr) return _string<char>();
  int32_t units = 0;
  while (name[units] != 0) ++units;
  // Up to three bytes per unit (a surrogate pair gives four for two), so
  // the whole name fits: a cut name would open another object.
  const int32_t room = units * 3;
  _string<char> text(room, ' ');
  const int32_t written = _utf16ToUtf8(text._makeUnique(room)->text, name, room + 1);
  text.setLength(written);
  return text;
}

// Searches only the current process's table, by kind and then by exact name, so a semaphore of
// another process is not found.
uint64_t _openSemaphore(const _string<char>& name) {
  W32Process* process = W32Process::current();
  // An unnamed semaphore carries the empty name: it cannot be opened.
  if (process == nullptr || name.isEmpty()) return 0;
  const uint64_t found = process->handles.findIf([&name](W32ObjectHandle* handle) -> bool {
    // The kind has to be tested before the cast, because the table holds objects of every kind and
    // only a W32Semaphore has the name read here.
    W32CountedObject* object = handle->object.get();
    return object != nullptr && object->kind == kW32Semaphore &&
           static_cast<W32Semaphore*>(object)->name == name.c_str();
  });
  if (found == 0) return 0;
  // A handle of its own, so that closing it leaves the creator's handle.
  _Ptr<W32CountedObject> object = process->handles.hold(found);
  // The semaphore can be closed between the search and the hold; the hold is then empty and the
  // result is 0, as for a name that was not found.
  return object.get() != nullptr ? process->handles.add(object.get(), false) : 0;
}

// ---- api-ms-win-core-synch-l1-1-0 -----------------------------------------------------------

void ApiCoreSynchV110::AcquireSRWLockExclusive(uint64_t* lock) { _srwAcquireExclusive(lock); }
void ApiCoreSynchV110::AcquireSRWLockShared(uint64_t* lock) { _srwAcquireShared(lock); }

// Attributes and name are not used, so two calls with the same name give two independent events.
// That is also why the wide form can pass its name on unconverted.
uint64_t ApiCoreSynchV110::CreateEventA(void*, int32_t manualReset, int32_t initialState, const void*) {
  return _createEvent(manualReset != 0, initialState != 0);
}
uint64_t ApiCoreSynchV110::CreateEventW(void* attributes, int32_t manualReset, int32_t initialState,
                                        const void* name) {
  return CreateEventA(attributes, manualReset, initialState, name);
}
// Takes both settings from the flag bits: flags 0x3 creates a manual-reset event that is already
// set, flags 0 an automatic one that is not.
uint64_t ApiCoreSynchV110::CreateEventExA(void*, const void*, uint32_t flags, uint32_t) {
  return _createEvent((flags & kEventManualReset) != 0, (flags & kEventInitialSet) != 0);
}
uint64_t ApiCoreSynchV110::CreateEventExW(void* attributes, const void* name, uint32_t flags, uint32_t access) {
  return CreateEventExA(attributes, name, flags, access);
}

// As with events, the name is ignored and each call creates a mutex of its own.
uint64_t ApiCoreSynchV110::CreateMutexA(void*, int32_t initialOwner, const void*) {
  return _createMutex(initialOwner != 0);
}
uint64_t ApiCoreSynchV110::CreateMutexW(void* attributes, int32_t initialOwner, const void* name) {
  return CreateMutexA(attributes, initialOwner, name);
}

// Unlike events and mutexes, a semaphore keeps its name, converted to UTF-8, so that
// OpenSemaphoreW can find it. Both sides must convert through _objectName or the comparison would
// fail.
uint64_t ApiCoreSynchV110::CreateSemaphoreExW(void*, int32_t initial, int32_t maximum, const char16_t* name,
                                              uint32_t, uint32_t) {
  return _createSemaphore(initial, maximum, _objectName(name));
}

void ApiCoreSynchV110::DeleteCriticalSection(void* section) { _csDelete(section); }
void ApiCoreSynchV110::EnterCriticalSection(void* section) { _csEnter(section, false); }
void ApiCoreSynchV110::InitializeCriticalSection(void* section) { _csInitialize(section, 0); }
int32_t ApiCoreSynchV110::InitializeCriticalSectionAndSpinCount(void* section, uint32_t spinCount) {
  _csInitialize(section, spinCount);
  return 1;
}
int32_t ApiCoreSynchV110::InitializeCriticalSectionEx(void* section, uint32_t spinCount, uint32_t) {
  return InitializeCriticalSectionAndSpinCount(section, spinCount);
}
void ApiCoreSynchV110::LeaveCriticalSection(void* section) { _csLeave(section); }

// Access and inheritance are not used: the process's own handles are all it searches.
uint64_t ApiCoreSynchV110::OpenSemaphoreW(uint32_t, int32_t, const char16_t* name) {
  return _openSemaphore(_objectName(name));
}
// The second argument of _csEnter selects the attempt that reports failure instead of waiting;
// EnterCriticalSection passes false.
int32_t ApiCoreSynchV110::TryEnterCriticalSection(void* section) { return _csEnter(section, true) ? 1 : 0; }

void ApiCoreSynchV110::InitializeSRWLock(uint64_t* lock) {
  // A fresh record whatever the lock held; kept with the process so that it
  // is freed with it.
  auto* record = static_cast<_SharedLock*>(_allocBlock(sizeof(_SharedLock)));
  // The block is raw memory, so the constructor has to run in place before anyone can use the
  // record.
  new (record) _SharedLock();
  // The release store comes after the construction, so a thread that loads the pointer with
  // acquire order sees a complete record.
  __atomic_store_n(lock, reinterpret_cast<uint64_t>(record), __ATOMIC_RELEASE);
  if (W32Process* process = W32Process::current()) process->addSyncRecord(record, true);
}

// The release call carries no mode, so the exclusive and the shared end take the same path.
void ApiCoreSynchV110::ReleaseSRWLockExclusive(uint64_t* lock) { _srwRelease(lock); }
void ApiCoreSynchV110::ReleaseSRWLockShared(uint64_t* lock) { _srwRelease(lock); }
uint8_t ApiCoreSynchV110::TryAcquireSRWLockExclusive(uint64_t* lock) { return _srwTryExclusive(lock) ? 1 : 0; }
uint8_t ApiCoreSynchV110::TryAcquireSRWLockShared(uint64_t* lock) { return _srwTryShared(lock) ? 1 : 0; }

int32_t ApiCoreSynchV110::ReleaseMutex(uint64_t handle) {
  _Ptr<W32CountedObject> held = _object(handle, kW32Mutex);
  auto* object = static_cast<W32Mutex*>(held.get());
  if (object == nullptr) {
    if (!_isPseudo(handle)) _logWarning("W32::ApiCoreSynch::ReleaseMutex; invalid handle %p, return 0", handle);
    return 0;
  }
  // A caller that does not own it changes nothing (the task mutex reports it).
  object->mutex.release();
  return 1;
}

// The loop runs at most maximum times, whatever the caller passes: with a maximum of 4, a count of
// 1000000 makes 4 release calls, not a million.
int32_t ApiCoreSynchV110::ReleaseSemaphore(uint64_t handle, int32_t count, int32_t*) {
  _Ptr<W32CountedObject> held = _object(handle, kW32Semaphore);
  auto* object = static_cast<W32Semaphore*>(held.get());
  if (object == nullptr) {
    if (!_isPseudo(handle)) _logWarning("W32::ApiCoreSynch::ReleaseSemaphore; invalid handle, return 0");
    return 0;
  }
  // The count stops at the maximum: more releases than that change nothing.
  for (int32_t i = 0; i < count && i < object->semaphore.maximum; ++i) object->semaphore.release();
  return 1;
}

int32_t ApiCoreSynchV110::ResetEvent(uint64_t handle) {
  _Ptr<W32CountedObject> held = _object(handle, kW32Event);
  auto* object = static_cast<W32Event*>(held.get());
  if (object == nullptr) {
    _setLastError(kErrorInvalidHandle);
    if (!_isPseudo(handle)) _logWarning("W32::ApiCoreSynch::ResetEvent; invalid handle %p, return 0", handle);
    return 0;
  }
  object->event.reset();
  return 1;
}

int32_t ApiCoreSynchV110::SetEvent(uint64_t handle) {
  _Ptr<W32CountedObject> held = _object(handle, kW32Event);
  auto* object = static_cast<W32Event*>(held.get());
  if (object == nullptr) {
    if (!_isPseudo(handle)) _logWarning("W32::ApiCoreSynch::SetEvent; invalid handle %p, return 0", handle);
    return 0;
  }
  object->event.set();
  return 1;
}

// A zero time sleeps 5 ms here, whereas Sleep raises anything below 10 ms to 10 ms. The loop for
// the infinite time is needed because one task sleep lasts 214.7 seconds at most.
uint32_t ApiCoreSynchV110::SleepEx(uint32_t milliseconds, int32_t) {
  if (milliseconds == 0) {
    _sleepUnits(5 * kUnitsPerMillisecond);
  } else if (milliseconds == kInfinite) {
    // An infinite sleep does not return.
    while (true) _taskSleep(int32_t(kMaxWait));
  } else {
    _sleepUnits(int64_t(milliseconds) * kUnitsPerMillisecond);
  }
  return 0;
}

// Maps the caller's value to a table handle, holds the object and waits on the primitive that
// belongs to its kind. A wait that does not succeed is reported as a time-out; WAIT_FAILED is kept
// for handles that cannot be waited on.
uint32_t ApiCoreSynchV110::WaitForSingleObject(uint64_t value, uint32_t milliseconds) {
  const int32_t timeout = _waitTimeout(milliseconds);
  W32Process* process = W32Process::current();
  const uint64_t handle = process != nullptr ? process->handleFromValue(value) : value;
  if (_isPseudo(handle)) return kWaitFailed;
  // The wait holds the object: a CloseHandle meanwhile does not free it.
  _Ptr<W32CountedObject> held = W32ObjectHandle::hold(handle);
  W32CountedObject* object = held.get();
  if (object == nullptr) {
    _logWarning("W32::ApiCoreSynch::WaitForSingleObject; invalid handle %p, return WAIT_FAILED", value);
    return kWaitFailed;
  }
  bool success = false;
  // The primitives report success differently: the semaphore request and the thread wait return
  // true, while the event wait and the mutex request return 0. A new kind must be reduced to the
  // same bool.
  switch (object->kind) {
    case kW32Semaphore:
      success = static_cast<W32Semaphore*>(object)->semaphore.request(timeout);
      break;
    case kW32Event:
      success = static_cast<W32Event*>(object)->event.wait(timeout) == 0;
      break;
    case kW32Mutex:
      success = static_cast<W32Mutex*>(object)->mutex.request(timeout) == 0;
      break;
    case kW32Thread:
      success = _waitForW32Thread(static_cast<W32Thread*>(object), timeout);
      break;
    // Such a handle counts as signalled at once, and the time-out is not used.
    case kW32WindowsHandle:
      return kWaitObject0;
    default:
      _logWarning("W32::ApiCoreSynch::WaitForSingleObject; not waitable handle, return WAIT_FAILED");
      return kWaitFailed;
  }
  return success ? kWaitObject0 : kWaitTimeout;
}

uint32_t ApiCoreSynchV110::WaitForSingleObjectEx(uint64_t handle, uint32_t milliseconds, int32_t alertable) {
  if (alertable != 0) _logWarning("W32::WaitForSingleObjectEx; alertable not supported, ignoring");
  return WaitForSingleObject(handle, milliseconds);
}

// ---- api-ms-win-core-synch-l1-2-0 -----------------------------------------------------------

int32_t ApiCoreSynchV120::InitOnceBeginInitialize(uint64_t* word, uint32_t flags, int32_t* pending,
                                                  uint64_t* context) {
  return _initOnceBegin(word, flags, pending, context);
}
int32_t ApiCoreSynchV120::InitOnceComplete(uint64_t* word, uint32_t flags, uint64_t context) {
  return _initOnceComplete(word, flags, context);
}
int32_t ApiCoreSynchV120::InitOnceExecuteOnce(uint64_t* word, void* function, void* parameter, uint64_t* context) {
  return _initOnceExecute(word, reinterpret_cast<InitOnceFunction>(function), parameter, context);
}

void ApiCoreSynchV120::InitializeConditionVariable(uint64_t* variable) {
  W32Process* process = W32Process::current();
  const uint64_t address = reinterpret_cast<uint64_t>(variable);
  if (process == nullptr) {
    *variable = 0;
    return;
  }
  // A second initialisation of the same variable replaces the first.
  process->handles.removeAddress(address);
  auto* object = new W32ConditionVariable;
  process->handles.addForAddress(address, object);
  // The variable is published last, once the object is in the table under the variable's address,
  // where the next initialisation finds and removes it.
  __atomic_store_n(variable, reinterpret_cast<uint64_t>(object), __ATOMIC_RELEASE);
}

// Signals first and then waits, as two separate steps. An object that cannot be signalled ends the
// call before the wait; a bad wait handle is noticed only after the signal has been given.
uint32_t ApiCoreSynchV120::SignalObjectAndWait(uint64_t signal, uint64_t wait, uint32_t milliseconds,
                                               int32_t alertable) {
  if (_isPseudo(signal)) return kWaitFailed;
  _Ptr<W32CountedObject> held = W32ObjectHandle::hold(signal);
  W32CountedObject* object = held.get();
  if (object == nullptr) {
    _logWarning("W32::ApiKernel32::SignalObjectAndWait; invalid handle %p, return WAIT_FAILED", signal);
    return kWaitFailed;
  }
  switch (object->kind) {
    case kW32Semaphore:
      // A semaphore is released by exactly one.
      static_cast<W32Semaphore*>(object)->semaphore.release();
      break;
    case kW32Event:
      static_cast<W32Event*>(object)->event.set();
      break;
    case kW32Mutex:
      ReleaseMutex(signal);
      break;
    default:
      _logWarning("W32::ApiCoreSynch::SignalObjectAndWait; object cannot be signalled, return WAIT_FAILED");
      return kWaitFailed;
  }
  if (alertable != 0) _logWarning("W32::WaitForSingleObjectEx; alertable not supported, ignoring");
  return WaitForSingleObject(wait, milliseconds);
}

void ApiCoreSynchV120::Sleep(uint32_t milliseconds) {
  // An infinite sleep does not return; anything shorter than 10 ms sleeps 10 ms.
  if (milliseconds == kInfinite) {
    while (true) _taskSleep(int32_t(kMaxWait));
  }
  // The signed value is compared with 10, and the product is formed in 64 bits: 3 ms becomes
  // 100000 units, 25 ms becomes 250000.
  const int32_t asSigned = int32_t(milliseconds);
  _sleepUnits(int64_t(asSigned < 10 ? 10 : asSigned) * kUnitsPerMillisecond);
}

// The time must come from _conditionTimeout, where a zero time is -1. A sleep that returns false
// is reported as ERROR_TIMEOUT.
int32_t ApiCoreSynchV120::SleepConditionVariableCS(uint64_t* variable, void* section, uint32_t milliseconds) {
  if (_cvSleepCs(variable, section, _conditionTimeout(milliseconds))) return 1;
  _setLastError(kErrorTimeout);
  return 0;
}

int32_t ApiCoreSynchV120::SleepConditionVariableSRW(uint64_t* variable, uint64_t* lock, uint32_t milliseconds,
                                                    uint32_t flags) {
  // The flag tells the helper which mode the lock is held in; without the shared bit it is treated
  // as exclusive.
  if (_cvSleepSrw(variable, lock, _conditionTimeout(milliseconds), (flags & kSrwShared) != 0)) return 1;
  _setLastError(kErrorTimeout);
  return 0;
}

void ApiCoreSynchV120::WakeAllConditionVariable(uint64_t* variable) { _cvWakeAll(variable); }
void ApiCoreSynchV120::WakeConditionVariable(uint64_t* variable) { _cvWakeOne(variable); }

QXC_W32_REGISTER(ApiCoreSynchV110, QXC_W32_API_CORE_SYNCH_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreSynchV120, ApiCoreSynchV110, QXC_W32_API_CORE_SYNCH_V120)

}  // namespace QXC::W32
