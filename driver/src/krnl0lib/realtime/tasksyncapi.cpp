// The task synchronisation API: thin QX_ functions that check their
// arguments, find the handle object of the right type, and run one operation
// of it at the level it needs.
#include "krnl0lib/realtime/tasksyncapi.h"

#include "cpl/errorreport.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/applicationtime.h"
#include "krnl0lib/realtime/krnltask.h"
#include "nt/mm.h"

namespace QXC {

namespace {

// Handed to the report calls in this code together with a line number, so a report can be traced
// to the check that raised it. Helpers that report for a caller therefore take the caller's
// __LINE__ as an argument.
constexpr const char* kSource = "src/krnl0lib/realtime/tasksyncapi";

// Quiet calls write no API trace and skip the failure summary of _failed. In many functions they
// also skip the reported parameter checks. The obsolete semaphore functions without a flags
// parameter pass their handle here, because the bit travels inside it.
bool _quiet(int32_t flags) { return (flags & QX_FLAG_QUIET) != 0; }
// Tracing needs both the global switch and a call that is not quiet. Callers test this before
// _logApi, so the trace arguments, among them the copy of a user string, are not even evaluated
// when tracing is off.
bool _tracing(bool quiet) { return _tracingOn != 0 && !quiet; }

// The text goes through "%s" and is never used as a format itself, so a percent sign in a
// parameter message could not be taken for a conversion.
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

// The failure report of an operation: its function's name and " returned an
// error".
int32_t _failed(int32_t code, bool quiet, const char* name, int line) {
  // Success and quiet calls pass through untouched. Any other code is reported, which includes a
  // wait that merely ran out of time: a take that ends in QXERROR_TIMEOUT produces a report unless
  // the caller asked for quiet.
  if (code == 0 || quiet) return code;
  return _reportError(code, "%s returned an error", kSource, line, name);
}

// The object behind handle when it is of type; the lookup's own report names
// what is wrong with the handle, the caller names the parameter.
// It stays held while the call uses it.
_Held<KrnlObject> _lookup(int32_t handle, int32_t type, int32_t otherType = -1) {
  // The reference is taken before the type is read, so the object cannot go away between the two.
  // On a match the reference moves into the result; on a mismatch the caller gets an empty result
  // and must report the parameter itself.
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  if (object == nullptr) return {};
  const int32_t found = object->getType();
  // otherType serves callers that accept two kinds of object, such as the ring-0 and ring-3
  // callbacks. With its default of -1 only type is meant to match.
  if (found != type && found != otherType) return {};
  return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
}

// Made also in quiet calls.
int32_t _invalidHandle(int32_t code, const char* text, int line) { return _bad(code, text, line); }

// The cast is valid only for an object that _lookup has matched against kTypeTask. The result is
// null both for a null object and for a task handle whose getTask() gives null, so callers need a
// single test for the two cases.
Task* _taskOf(KrnlObject* object) { return object != nullptr ? static_cast<KrnlTask*>(object)->getTask() : nullptr; }

// An operation that needs the calling task: directly in a task, from a
// Windows thread inside its proxy task, refused at every other level. The
// operation itself refuses a Windows thread that has no proxy task.
template <typename... A>
int32_t _atTaskLevel(const char* name, bool quiet, int32_t (*operation)(A...), A... arguments) {
  // The level decides the path: kLevelTask calls the operation directly, kLevelWindows hands the
  // same function and arguments to _switchToTask, and anything else ends in QXERROR_WRONG_CONTEXT.
  // Callers spell out the argument types so that a held object converts to the raw pointer the
  // operation expects; the caller's own hold must last until this returns.
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return operation(arguments...);
  if (level == kLevelWindows) return _switchToTask<A...>(name, operation, arguments...);
  if (quiet) return QXERROR_WRONG_CONTEXT;
  return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
}

// The name argument of a creation, for its trace only: a user string read
// through the checked copy, cut at 255 bytes.
struct _TracedName {
  // A null name leaves the text empty. The object lives until the end of the full expression it is
  // created in, so its text may be passed to _logApi directly but must not be kept.
  explicit _TracedName(const char* name) {
    if (name == nullptr) return;
    // One byte at a time, so nothing behind the terminator is read, where the memory may no longer
    // be mapped. The index stops at 254, which leaves text[255] at its initial 0 and ends an
    // overlong name. A byte that cannot be read ends the name at that point.
    for (size_t i = 0; i + 1 < sizeof text; ++i) {
      if (nt::copyFromUser(&text[i], name + i, 1) != 0 || text[i] == 0) {
        text[i] = 0;
        return;
      }
    }
  }
  char text[256] = {};
};

// Writes a new object's handle (0 when there is none) through the caller's
// pointer; an object whose handle cannot be written is dropped again.
template <typename T>
int32_t _writeHandle(int32_t* out, T* object, int32_t code) {
  // The handle is written even when the creation failed: object is null then, the caller's word
  // gets 0, and code is passed on unchanged.
  const int32_t handle = object != nullptr ? object->handle : 0;
  // The pointer belongs to the application and may be bad, so the write can fail after the object
  // already exists. Nobody would then know the handle to remove it with, which is why the object
  // is terminated here and the address error replaces the creation's code.
  if (nt::copyToUser(out, &handle, sizeof handle) != 0) {
    if (object != nullptr && code == 0) {
      object->terminated = 1;
      object->terminate();
    }
    return QXERROR_INVALID_ADDRESS;
  }
  return code;
}

// A creation that fails leaves handle 0 behind, whatever the caller's word
// held before.
void _clearHandle(int32_t* out) {
  // Runs before the parameter checks, so a refused creation leaves 0 behind too. The result of the
  // copy is ignored because _writeHandle meets the same pointer again and reports a bad address
  // there.
  const int32_t none = 0;
  if (out != nullptr) nt::copyToUser(out, &none, sizeof none);
}

void _remove(KrnlObject* object) {
  // The flag is set before terminate() so that it already reads 1 while the teardown runs.
  // _writeHandle uses the same two steps in the same order to drop an object.
  object->terminated = 1;
  object->terminate();
}

// -1 is the lowest value accepted: -1, 0 and 500 pass, -2 does not.
bool _timeoutValid(int32_t timeout) { return timeout >= -1; }

// The object of a function's first parameter, after the check of handle 0
// (skipped when quiet); the lookup is reported also in quiet calls.
template <typename T>
_Held<T> _first(int32_t handle, bool quiet, int32_t* code, const char* nullText, const char* invalidText) {
  // Handle 0 gets its own message and a bad-parameter code instead of the invalid-handle code. A
  // quiet call goes on to the lookup with 0 and gets the invalid-handle result. Callers that have
  // already made this check themselves pass quiet as true, so it is not made twice.
  if (!quiet && handle == QX_INVALID_HANDLE) {
    *code = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), nullText, __LINE__);
    return {};
  }
  // T::kType names the expected type, and the cast below is valid only because the lookup has
  // matched it. The 1 in the error code is the number of the parameter, since this helper serves
  // first parameters only.
  _Held<KrnlObject> found = _lookup(handle, T::kType);
  auto* object = static_cast<T*>(found.get());
  if (object == nullptr) *code = _invalidHandle(qxErrorCode(QXERROR_INVALID_HANDLE, 1), invalidText, __LINE__);
  // Moves the hold over to the typed pointer, so the reference is passed on rather than dropped
  // and taken again. After a failed lookup the pointer is null, which is what callers test before
  // they read code.
  return static_cast<_Held<KrnlObject>&&>(found).as(object);
}

// A function that checks nothing but its handle and runs one operation of
// the object at any level: trace "name(parameter=..., flags=...)", lookup,
// operation, 0.
template <typename T, typename Operation>
int32_t _handleCall(const char* name, const char* parameter, int32_t handle, int32_t flags,
                    _Held<T> (*find)(int32_t, bool, int32_t*), Operation operation) {
  // The find function brings the message texts for its own parameter, and operation is a small
  // lambda on the object. Whatever operation does, the call returns 0 once the handle was good, so
  // this suits only operations that have no result to pass on.
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "%s(%s=%04x, flags=%d)", name, parameter, unsigned(handle), int(flags));
  int32_t code = 0;
  _Held<T> object = find(handle, quiet, &code);
  if (object == nullptr) return code;
  // The hold in object lasts until the return, so a removal through this path works on an object
  // that is still referenced while it is being terminated.
  operation(object.get());
  return 0;
}

// ---- ring-0 halves ------------------------------------------------------------------

int32_t _waitForTaskEvent_R0(KrnlTaskEvent* object, int32_t timeout) {
  // A Windows thread can arrive here through _switchToTask without a proxy task, and there is then
  // no task that could be put to wait.
  if (Task::current() == nullptr) return QXERROR_WRONG_CONTEXT;
  return object->event.wait(timeout);
}

int32_t _requestTaskMutex_R0(KrnlTaskMutex* object, int32_t timeout, bool shared) {
  return object->request(timeout, shared);
}

// The functions with this ending are plain functions because _atTaskLevel takes a function pointer
// whose parameter types match its argument list exactly; a member function would not fit.
int32_t _releaseTaskMutex_R0(KrnlTaskMutex* object) { return object->release(); }

int32_t _requestTaskSemaphore_R0(KrnlTaskSemaphore* object, int32_t units, int32_t timeout) {
  return object->request(units, timeout);
}

int32_t _releaseTaskSemaphore_R0(KrnlTaskSemaphore* object, int32_t units) { return object->release(units); }

int32_t _giveTaskSemaphore_R0(KrnlTaskSemaphore* object, Task* target, int32_t units) {
  return object->give(target, units);
}

int32_t _takeTaskSemaphore_R0(KrnlTaskSemaphore* object, int32_t units, int32_t timeout) {
  return object->take(units, timeout);
}

int32_t _waitForTaskSignal_R0(int32_t timeout) {
  Task* caller = Task::current();
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  // Waits on the calling task itself, so no handle is needed. The counterpart is QX_signalTask,
  // which sets woken on the target and reschedules it.
  return caller->waitForWakeup(timeout);
}

}  // namespace

// ---- TaskReadWriteLock --------------------------------------------------------------

int32_t TaskReadWriteLock::request(bool shared, int32_t timeout) {
  // Readers and writers share one semaphore: a shared request takes 1 unit, an exclusive one takes
  // kReadWriteUnits in one go. One reader inside is therefore enough to keep a writer waiting, and
  // a writer inside leaves no unit for a reader.
  Task* caller = Task::current();
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  if (shared) return semaphore.request(1, timeout);
  // Only a task that got all units stores its own pointer in writer, so this comparison can be
  // true only for the present owner. It needs no lock, and a nested exclusive request returns at
  // once instead of waiting for units the caller itself holds.
  if (writer == caller) {
    ++writerRecursion;
    return 0;
  }
  const int32_t result = semaphore.request(kReadWriteUnits, timeout);
  // The owner fields are written only after the units were obtained, while no other task can be a
  // writer. A request that timed out or was aborted leaves them as they were.
  if (result == 0) {
    writer = caller;
    writerRecursion = 1;
  }
  return result;
}

int32_t TaskReadWriteLock::release() {
  Task* caller = Task::current();
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  // count is the number of free units. A writer has taken all of them, so a value other than 0
  // means no writer is inside and the caller returns one shared unit. With 0 the call goes on as
  // an exclusive release and the owner is checked.
  if (__atomic_load_n(&semaphore.count, __ATOMIC_ACQUIRE) != 0) return semaphore.release(1);
  if (writer != caller) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskReadWriteLock not owned by this task", kSource, __LINE__);
  }
  // Each nested request needs its own release. After two requests writerRecursion is 2: the first
  // release brings it to 1 and returns, the second brings it to 0 and gives the units back.
  if (--writerRecursion > 0) return 0;
  // Must come before the units are returned. Once they are free another task can take them and
  // store itself in writer, and clearing the field afterwards would wipe out the new owner.
  writer = nullptr;
  return semaphore.release(kReadWriteUnits);
}

// ---- handle objects --------------------------------------------------------------------

void KrnlTaskEvent::shutdown() {
  // The handle part is shut down first and the event closed after it. The same order is kept in
  // the mutex and semaphore classes below.
  KrnlHandle::shutdown();
  event.close();
}

void KrnlTaskMutex::shutdown() {
  KrnlHandle::shutdown();
  // The constructor creates just one of the two objects, so each pointer is tested. The read-write
  // lock has no close of its own here; its waiters all wait on its semaphore, so that is what gets
  // closed.
  if (mutex != nullptr) mutex->close();
  if (readWriteLock != nullptr) readWriteLock->semaphore.close();
}

void KrnlTaskSemaphore::shutdown() {
  KrnlHandle::shutdown();
  if (semaphore != nullptr) semaphore->close();
  if (simple != nullptr) simple->close();
}

KrnlTaskMutex::KrnlTaskMutex(int32_t type, const _string<char>& name, uint32_t flags)
    : KrnlHandle(type, name, flags) {
  // The kind is fixed for the life of the object. request() and release() choose by whether mutex
  // is null, so exactly one of the two pointers must be set when the constructor ends.
  if ((flags & kTaskMutexReadWrite) != 0) {
    readWriteLock = new TaskReadWriteLock;
    ownsReadWriteLock = 1;
  } else {
    mutex = new TaskMutex;
    ownsMutex = 1;
  }
}

KrnlTaskMutex::~KrnlTaskMutex() {
  // Deletion follows the owns flags and not the pointers, so only an object created by the
  // constructor is deleted. Code that puts another object into one of these pointers must keep the
  // flag in step.
  if (ownsMutex) delete mutex;
  if (ownsReadWriteLock) delete readWriteLock;
}

int32_t KrnlTaskMutex::request(int32_t timeout, bool shared) {
  if (Task::current() == nullptr) return QXERROR_WRONG_CONTEXT;
  // shared matters only for the read-write kind. A plain mutex ignores it, and a shared request on
  // one is an ordinary exclusive request.
  return mutex != nullptr ? mutex->request(timeout) : readWriteLock->request(shared, timeout);
}

int32_t KrnlTaskMutex::release() {
  if (Task::current() == nullptr) return QXERROR_WRONG_CONTEXT;
  // No shared argument is needed: TaskReadWriteLock::release() works out from the free units
  // whether a reader or the writer is leaving.
  return mutex != nullptr ? mutex->release() : readWriteLock->release();
}

KrnlTaskSemaphore::KrnlTaskSemaphore(int32_t type, const _string<char>& name, uint32_t flags, int32_t maximum,
                                     int32_t initial)
    : KrnlHandle(type, name, flags) {
  // A negative start would leave the count below zero, where no release
  // could ever make a request fit again.
  if (initial < 0) initial = 0;
  // The old and the new semaphore type select the simple kind by different flag constants, so the
  // type has to be looked at before flags can be tested.
  const uint32_t simpleFlag = type == kTypeSemaphore ? kSemaphoreOldSimple : kTaskSemaphoreSimple;
  // The simple kind keeps no record here of which task holds units. That decides what works later:
  // give() and take() need the full kind, and release() checks the holder only there.
  if ((flags & simpleFlag) != 0) {
    simple = new SimpleTaskSemaphore(maximum, initial);
    ownsSimple = 1;
  } else {
    semaphore = new TaskSemaphore(maximum, initial);
    ownsSemaphore = 1;
  }
}

KrnlTaskSemaphore::~KrnlTaskSemaphore() {
  // As with the mutex, the owns flags decide what is deleted, and one of the two was set by the
  // constructor.
  if (ownsSemaphore) delete semaphore;
  if (ownsSimple) delete simple;
}

int32_t KrnlTaskSemaphore::request(int32_t units, int32_t timeout) {
  if (Task::current() == nullptr) return QXERROR_WRONG_CONTEXT;
  // More units than the maximum could never be free at once, so such a request would wait in vain.
  // With a maximum of 4, requests for 1 to 4 units pass and 0 or 5 are refused. The API functions
  // rely on this check and do not test count themselves.
  if (units < 1 || units > _maximum()) {
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid semaphore units %d", kSource, __LINE__, int(units));
  }
  return semaphore != nullptr ? semaphore->request(units, timeout) : simple->request(units, timeout);
}

int32_t KrnlTaskSemaphore::release(int32_t units) {
  Task* caller = Task::current();
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  // A negative release would take units away from the count and, on a
  // holder entry, add held units that were never taken.
  if (units < 1)
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid semaphore units %d", kSource, __LINE__, int(units));
  // There is no holder to compare with in the simple kind, so a task may release units that
  // another task requested, as when one task signals work to another.
  if (simple != nullptr) {
    simple->release(units);
    return 0;
  }
  // Only the caller changes what it holds downwards, so the check stays true
  // until its own release. Releasing more than is held would create units.
  if (semaphore->heldBy(caller) < units) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskSemaphore not owned by this task", kSource, __LINE__);
  }
  return semaphore->release(units);
}

int32_t KrnlTaskSemaphore::give(Task* target, int32_t units) {
  Task* caller = Task::current();
  if (caller == nullptr) return QXERROR_WRONG_CONTEXT;
  // Handing units over means moving them from one holder entry to another, and the simple kind has
  // none.
  if (semaphore == nullptr) return QXERROR_NOT_SUPPORTED;
  if (units < 1)
    return _reportError(QXERROR_BAD_PARAMETER, "Invalid semaphore units %d", kSource, __LINE__, int(units));
  // The lock covers the check and both changes, so no other user of the lock sees the units
  // missing from the caller and not yet entered for the target.
  _SpinGuard guard(semaphore->semaphoreLock);
  if (semaphore->heldBy(caller) < units) {
    return _reportError(QXERROR_WRONG_CONTEXT, "TaskSemaphore not owned by this task", kSource, __LINE__);
  }
  // A caller that holds 3 and gives 2 ends up with 1, and the target's entry grows by 2. The
  // semaphore itself is not released, so the units never become free for a third task in between.
  // The channel then gets 2 units for the target's take() to collect.
  semaphore->_removeHolder(caller, units);
  semaphore->_addHolder(target, units);
  semaphore->channel.release(units);
  return 0;
}

int32_t KrnlTaskSemaphore::take(int32_t units, int32_t timeout) {
  if (Task::current() == nullptr) return QXERROR_WRONG_CONTEXT;
  if (semaphore == nullptr) return QXERROR_NOT_SUPPORTED;
  // A request beyond the channel's maximum could never be served.
  if (units < 1 || units > semaphore->maximum) return QXERROR_TIMEOUT;
  // Waits on the channel that give() fills, not on the semaphore's free units. No holder entry is
  // made here because give() has already entered the target. Whatever goes wrong in the wait, the
  // caller sees QXERROR_TIMEOUT.
  return semaphore->channel.request(units, timeout) == 0 ? 0 : QXERROR_TIMEOUT;
}

// ---- task events --------------------------------------------------------------------

int QX_createTaskEvent(int32_t* phEvent, const char* name, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_createTaskEvent(phEvent=%p, name=\"%s\", flags=%08X)", static_cast<void*>(phEvent),
            _TracedName(name).text, unsigned(flags));
  }
  _clearHandle(phEvent);
  if (phEvent == nullptr) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'phEvent' (phEvent == null)", __LINE__);
  }
  KrnlTaskEvent* object = nullptr;
  // The quiet bit concerns this one call, so it is taken out before flags are stored with the
  // object. The name is not handed on; it has served its purpose in the trace.
  const int32_t code = _allocHandle<KrnlTaskEvent>(&object, _string<char>(), uint32_t(flags & ~QX_FLAG_QUIET));
  return _failed(_writeHandle(phEvent, object, code), quiet, "QX_createTaskEvent", __LINE__);
}

namespace {

// The lookup of the event functions' first parameter, after its check.
_Held<KrnlTaskEvent> _taskEvent(int32_t hEvent, bool quiet, int32_t* code) {
  // Has the signature _handleCall expects of its find argument, so the event functions can pass it
  // by address and the message texts stand in one place.
  return _first<KrnlTaskEvent>(hEvent, quiet, code,
                               "Bad value for 1st parameter 'hEvent' (hEvent == QX_INVALID_HANDLE)",
                               "Invalid handle for 1st parameter 'hEvent'");
}

}  // namespace

int QX_removeTaskEvent(int32_t hEvent, int32_t flags) {
  return _handleCall("QX_removeTaskEvent", "hEvent", hEvent, flags, &_taskEvent, [](auto* object) { _remove(object); });
}

int QX_setTaskEvent(int32_t hEvent, int32_t flags) {
  // Needs no task level: setting the event does not wait and no calling task is involved, so it
  // goes through _handleCall instead of _atTaskLevel. The same goes for reset and pulse.
  return _handleCall("QX_setTaskEvent", "hEvent", hEvent, flags, &_taskEvent,
                     [](auto* object) { object->event.set(); });
}

int QX_resetTaskEvent(int32_t hEvent, int32_t flags) {
  return _handleCall("QX_resetTaskEvent", "hEvent", hEvent, flags, &_taskEvent,
                     [](auto* object) { object->event.reset(); });
}

int QX_pulseTaskEvent(int32_t hEvent, int32_t flags) {
  return _handleCall("QX_pulseTaskEvent", "hEvent", hEvent, flags, &_taskEvent,
                     [](auto* object) { object->event.pulse(); });
}

int QX_waitForTaskEvent(int32_t hEvent, int32_t timeout, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_waitForTaskEvent(hEvent=%04x, timeout=%d, flags=%d)", unsigned(hEvent), int(timeout),
            int(flags));
  }
  // Both parameters are checked before the handle is looked up, so a bad timeout is reported even
  // when the handle is invalid as well. The lookup below is then told to be quiet, because the
  // check for handle 0 is already done.
  if (!quiet) {
    if (hEvent == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hEvent' (hEvent == QX_INVALID_HANDLE)", __LINE__);
    if (!_timeoutValid(timeout))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'timeout' (timeout < -1)",
                  __LINE__);
  }
  int32_t code = 0;
  auto object = _taskEvent(hEvent, true, &code);
  if (object == nullptr) return code;
  // Held across the wait: a removal aborts the wait, and the object goes
  // only after this call has let it go.
  code = _atTaskLevel<KrnlTaskEvent*, int32_t>("QX_waitForTaskEvent", quiet, &_waitForTaskEvent_R0, object, timeout);
  return _failed(code, quiet, "QX_waitForTaskEvent", __LINE__);
}

// ---- task mutexes ---------------------------------------------------------------------

int QX_createTaskMutex(int32_t* phMutex, const char* name, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_createTaskMutex(phMutex=%p, name=\"%s\", flags=%08X)", static_cast<void*>(phMutex),
            _TracedName(name).text, unsigned(flags));
  }
  // Cleared before the null check below; _clearHandle skips a null pointer itself.
  _clearHandle(phMutex);
  if (phMutex == nullptr) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'phMutex' (phMutex == null)", __LINE__);
  }
  KrnlTaskMutex* object = nullptr;
  // flags goes to the KrnlTaskMutex constructor, where kTaskMutexReadWrite decides between a plain
  // mutex and a read-write lock.
  const int32_t code = _allocHandle<KrnlTaskMutex>(&object, _string<char>(), uint32_t(flags & ~QX_FLAG_QUIET));
  return _failed(_writeHandle(phMutex, object, code), quiet, "QX_createTaskMutex", __LINE__);
}

namespace {

_Held<KrnlTaskMutex> _taskMutex(int32_t hMutex, bool quiet, int32_t* code) {
  return _first<KrnlTaskMutex>(hMutex, quiet, code,
                               "Bad value for 1st parameter 'hMutex' (hMutex == QX_INVALID_HANDLE)",
                               "Invalid handle for 1st parameter 'hMutex'");
}

}  // namespace

int QX_removeTaskMutex(int32_t hMutex, int32_t flags) {
  return _handleCall("QX_removeTaskMutex", "hMutex", hMutex, flags, &_taskMutex, [](auto* object) { _remove(object); });
}

int QX_requestTaskMutex(int32_t hMutex, int32_t timeout, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_requestTaskMutex(hMutex=%04x, timeout=%d, flags=%d)", unsigned(hMutex), int(timeout),
            int(flags));
  }
  if (!quiet) {
    if (hMutex == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hMutex' (hMutex == QX_INVALID_HANDLE)", __LINE__);
    if (!_timeoutValid(timeout))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'timeout' (timeout < -1)",
                  __LINE__);
  }
  int32_t code = 0;
  auto object = _taskMutex(hMutex, true, &code);
  if (object == nullptr) return code;
  // Read from the flags of each request, not from the object, so one read-write mutex serves
  // readers and writers alike.
  const bool shared = (uint32_t(flags) & kTaskMutexShared) != 0;
  // Held across the wait: a removal aborts the wait, and the object goes
  // only after this call has let it go.
  code = _atTaskLevel<KrnlTaskMutex*, int32_t, bool>("QX_requestTaskMutex", quiet, &_requestTaskMutex_R0, object,
                                                     timeout, shared);
  return _failed(code, quiet, "QX_requestTaskMutex", __LINE__);
}

int QX_releaseTaskMutex(int32_t hMutex, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_releaseTaskMutex(hMutex=%04x, flags=%d)", unsigned(hMutex), int(flags));
  int32_t code = 0;
  auto object = _taskMutex(hMutex, quiet, &code);
  if (object == nullptr) return code;
  // Runs at task level although it does not wait, because the release has to know the calling task
  // to compare it with the owner.
  code = _atTaskLevel<KrnlTaskMutex*>("QX_releaseTaskMutex", quiet, &_releaseTaskMutex_R0, object);
  return _failed(code, quiet, "QX_releaseTaskMutex", __LINE__);
}

// ---- task semaphores ------------------------------------------------------------------

int QX_createTaskSemaphore(int32_t* phSemaphore, const char* name, int32_t maximumCount, int32_t initialCount,
                           int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi,
            "QX_createTaskSemaphore(phSemaphore=%p, name=\"%s\", maximumCount=%d, initialCount=%d, flags=%08X)",
            static_cast<void*>(phSemaphore), _TracedName(name).text, int(maximumCount), int(initialCount),
            unsigned(flags));
  }
  _clearHandle(phSemaphore);
  // These checks add messages for callers that are not quiet. A negative initialCount passes them
  // and is raised to 0 by the KrnlTaskSemaphore constructor, so -3 starts the semaphore with no
  // free unit.
  if (!quiet) {
    if (phSemaphore == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'phSemaphore' (phSemaphore == null)", __LINE__);
    if (maximumCount < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'maximumCount' (maximumCount <= 0)", __LINE__);
    if (initialCount > maximumCount)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 4),
                  "Bad value for 4th parameter 'initialCount' (initialCount > maximumCount)", __LINE__);
  }
  // Without checks a semaphore still needs a place for the handle and room
  // for one unit.
  if (phSemaphore == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (maximumCount < 1) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  KrnlTaskSemaphore* object = nullptr;
  const int32_t code = _allocHandle<KrnlTaskSemaphore>(&object, _string<char>(), uint32_t(flags & ~QX_FLAG_QUIET),
                                                       maximumCount, initialCount);
  return _failed(_writeHandle(phSemaphore, object, code), quiet, "QX_createTaskSemaphore", __LINE__);
}

namespace {

_Held<KrnlTaskSemaphore> _taskSemaphore(int32_t hSemaphore, bool quiet, int32_t* code) {
  return _first<KrnlTaskSemaphore>(hSemaphore, quiet, code,
                                   "Bad value for 1st parameter 'hSemaphore' (hSemaphore == QX_INVALID_HANDLE)",
                                   "Invalid handle for 1st parameter 'hSemaphore'");
}

// Shared by the request and take functions, which both have the timeout as third parameter; the 3
// in the error code depends on that position. Returns 0 when both values are acceptable, so
// callers can test and return in one statement.
int32_t _checkSemaphoreTimeout(int32_t hSemaphore, int32_t timeout) {
  if (hSemaphore == QX_INVALID_HANDLE)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                "Bad value for 1st parameter 'hSemaphore' (hSemaphore == QX_INVALID_HANDLE)", __LINE__);
  if (!_timeoutValid(timeout))
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'timeout' (timeout < -1)",
                __LINE__);
  return 0;
}

}  // namespace

int QX_removeTaskSemaphore(int32_t hSemaphore, int32_t flags) {
  return _handleCall("QX_removeTaskSemaphore", "hSemaphore", hSemaphore, flags, &_taskSemaphore,
                     [](auto* object) { _remove(object); });
}

int QX_requestTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_requestTaskSemaphore(hSemaphore=%04x, count=%d, timeout=%d, flags=%d)",
            unsigned(hSemaphore), int(count), int(timeout), int(flags));
  }
  if (!quiet) {
    if (int32_t code = _checkSemaphoreTimeout(hSemaphore, timeout)) return code;
  }
  // count is not tested here. KrnlTaskSemaphore::request() compares it with the maximum, which is
  // known only once the object has been found, and its report is made in quiet calls too.
  int32_t code = 0;
  auto object = _taskSemaphore(hSemaphore, true, &code);
  if (object == nullptr) return code;
  // Held across the wait: a removal aborts the wait, and the object goes
  // only after this call has let it go.
  code = _atTaskLevel<KrnlTaskSemaphore*, int32_t, int32_t>("QX_requestTaskSemaphore", quiet,
                                                            &_requestTaskSemaphore_R0, object, count, timeout);
  return _failed(code, quiet, "QX_requestTaskSemaphore", __LINE__);
}

int QX_releaseTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_releaseTaskSemaphore(hSemaphore=%04x, count=%d, flags=%d)", unsigned(hSemaphore),
            int(count), int(flags));
  }
  int32_t code = 0;
  auto object = _taskSemaphore(hSemaphore, quiet, &code);
  if (object == nullptr) return code;
  // The calling task is the one whose holdings are checked, so a Windows thread releases units as
  // its proxy task and can return only what that proxy task holds.
  code = _atTaskLevel<KrnlTaskSemaphore*, int32_t>("QX_releaseTaskSemaphore", quiet, &_releaseTaskSemaphore_R0,
                                                   object, count);
  return _failed(code, quiet, "QX_releaseTaskSemaphore", __LINE__);
}

int QX_giveTaskSemaphore(int32_t hSemaphore, int32_t hTask, int32_t count, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_giveTaskSemaphore(hSemaphore=%04x, hTask=%04x, count=%d, flags=%d)", unsigned(hSemaphore),
            unsigned(hTask), int(count), int(flags));
  }
  if (!quiet) {
    if (hSemaphore == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hSemaphore' (hSemaphore == QX_INVALID_HANDLE)", __LINE__);
    if (hTask == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
  }
  int32_t code = 0;
  auto object = _taskSemaphore(hSemaphore, true, &code);
  if (object == nullptr) return code;
  // This second hold lasts to the end of the function, so the target's handle object stays
  // referenced while units are entered for its task. The semaphore is looked up first, so with two
  // bad handles the error names parameter 1.
  _Held<KrnlObject> targetObject = _lookup(hTask, kTypeTask);
  Task* target = _taskOf(targetObject);
  if (target == nullptr)
    return _invalidHandle(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hTask'", __LINE__);
  code = _atTaskLevel<KrnlTaskSemaphore*, Task*, int32_t>("QX_giveTaskSemaphore", quiet, &_giveTaskSemaphore_R0,
                                                          object, target, count);
  return _failed(code, quiet, "QX_giveTaskSemaphore", __LINE__);
}

int QX_takeTaskSemaphore(int32_t hSemaphore, int32_t count, int32_t timeout, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_takeTaskSemaphore(hSemaphore=%04x, count=%d, timeout=%d, flags=%d)", unsigned(hSemaphore),
            int(count), int(timeout), int(flags));
  }
  if (!quiet) {
    if (int32_t code = _checkSemaphoreTimeout(hSemaphore, timeout)) return code;
  }
  int32_t code = 0;
  auto object = _taskSemaphore(hSemaphore, true, &code);
  if (object == nullptr) return code;
  // Held across the wait: a removal aborts the wait, and the object goes
  // only after this call has let it go.
  code = _atTaskLevel<KrnlTaskSemaphore*, int32_t, int32_t>("QX_takeTaskSemaphore", quiet, &_takeTaskSemaphore_R0,
                                                            object, count, timeout);
  return _failed(code, quiet, "QX_takeTaskSemaphore", __LINE__);
}

// ---- obsolete semaphores --------------------------------------------------------------

namespace {


_Held<KrnlSemaphore> _semaphoreOld(int32_t hSemaphoreOld, int32_t* code) {
  // Passes quiet as true, so the branch that would use the text for handle 0 is not entered and
  // null can stand in its place. Callers that are not quiet make that check with
  // _checkSemaphoreOld first.
  return _first<KrnlSemaphore>(hSemaphoreOld, true, code, nullptr, "Invalid handle for 1st parameter 'hSemaphoreOld'");
}

int32_t _checkSemaphoreOld(int32_t hSemaphoreOld) {
  if (hSemaphoreOld != QX_INVALID_HANDLE) return 0;
  return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
              "Bad value for 1st parameter 'hSemaphoreOld' (hSemaphoreOld == QX_INVALID_HANDLE)", __LINE__);
}

}  // namespace

int QX_createSemaphore(int32_t* phSemaphoreOld, int32_t maxCount, int32_t initCount, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_createSemaphore(phSemaphoreOld=%p, maxCount=%d, initCount=%d, flags=%08X)",
            static_cast<void*>(phSemaphoreOld), int(maxCount), int(initCount), unsigned(flags));
  }
  _clearHandle(phSemaphoreOld);
  if (!quiet) {
    // A call that is not quiet logs two warnings when its parameters are good: this one and the
    // one after the checks. A quiet call logs only the second.
    _logWarning("QX_createSemaphore is obsolete, do not use it anymore");
    if (phSemaphoreOld == nullptr)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'phSemaphoreOld' (phSemaphoreOld == null)", __LINE__);
    if (maxCount < 1)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'maxCount' (maxCount <= 0)",
                  __LINE__);
    if (initCount > maxCount)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'initCount' (initCount > maxCount)", __LINE__);
  }
  _logWarning("Do not use obsolete function 'QX_createSemaphore'!");
  if (phSemaphoreOld == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (maxCount < 1) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  KrnlSemaphore* object = nullptr;
  // KrnlSemaphore runs on the same request and release code as the task semaphore. Its type makes
  // the constructor test kSemaphoreOldSimple for the simple kind.
  const int32_t code = _allocHandle<KrnlSemaphore>(&object, _string<char>(), uint32_t(flags & ~QX_FLAG_QUIET),
                                                   maxCount, initCount);
  return _failed(_writeHandle(phSemaphoreOld, object, code), quiet, "QX_createSemaphore", __LINE__);
}

int QX_removeSemaphore(int32_t hSemaphoreOld) {
  // The function has no flags parameter, so the quiet bit is carried in the handle. It must be
  // masked out before the trace and the lookup, or the value would not match any handle the
  // creation gave out. The request and release functions do the same.
  const bool quiet = _quiet(hSemaphoreOld);
  const int32_t handle = hSemaphoreOld & ~QX_FLAG_QUIET;
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_removeSemaphore(hSemaphoreOld=%04x)", unsigned(handle));
  if (!quiet) {
    _logWarning("QX_removeSemaphore is obsolete, do not use it anymore");
    if (int32_t code = _checkSemaphoreOld(handle)) return code;
  }
  _logWarning("Do not use obsolete function 'QX_removeSemaphore'!");
  int32_t code = 0;
  auto object = _semaphoreOld(handle, &code);
  if (object == nullptr) return code;
  _remove(object);
  return 0;
}

int QX_requestSemaphore(int32_t hSemaphoreOld, int32_t timeout) {
  const bool quiet = _quiet(hSemaphoreOld);
  const int32_t handle = hSemaphoreOld & ~QX_FLAG_QUIET;
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_requestSemaphore(hSemaphoreOld=%04x, timeout=%d)", unsigned(handle), int(timeout));
  }
  if (!quiet) _logWarning("QX_requestSemaphore is obsolete, do not use it anymore");
  _logWarning("Do not use obsolete function 'QX_requestSemaphore'!");
  if (!quiet) {
    if (int32_t code = _checkSemaphoreOld(handle)) return code;
  }
  // From here on the call follows the path of QX_requestTaskSemaphore with a fixed count of 1. The
  // cast gives _requestTaskSemaphore_R0 the base type it takes.
  int32_t code = 0;
  auto object = _semaphoreOld(handle, &code);
  if (object == nullptr) return code;
  // Held across the wait: a removal aborts the wait, and the object goes
  // only after this call has let it go.
  code = _atTaskLevel<KrnlTaskSemaphore*, int32_t, int32_t>("QX_requestSemaphore", quiet, &_requestTaskSemaphore_R0,
                                                            static_cast<KrnlTaskSemaphore*>(object), 1, timeout);
  return _failed(code, quiet, "QX_requestSemaphore", __LINE__);
}

int QX_releaseSemaphore(int32_t hSemaphoreOld) {
  const bool quiet = _quiet(hSemaphoreOld);
  const int32_t handle = hSemaphoreOld & ~QX_FLAG_QUIET;
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_releaseSemaphore(hSemaphoreOld=%04x)", unsigned(handle));
  if (!quiet) _logWarning("QX_releaseSemaphore is obsolete, do not use it anymore");
  _logWarning("Do not use obsolete function 'QX_releaseSemaphore'!");
  if (!quiet) {
    if (int32_t code = _checkSemaphoreOld(handle)) return code;
  }
  int32_t code = 0;
  auto object = _semaphoreOld(handle, &code);
  if (object == nullptr) return code;
  // Exactly one unit, the counterpart of the single unit that QX_requestSemaphore takes. On the
  // full kind the caller must therefore have made a request of its own that is still open.
  code = _atTaskLevel<KrnlTaskSemaphore*, int32_t>("QX_releaseSemaphore", quiet, &_releaseTaskSemaphore_R0, object,
                                                   1);
  return _failed(code, quiet, "QX_releaseSemaphore", __LINE__);
}

// ---- task signal and task timer ------------------------------------------------------

int QX_waitForTaskSignal(int32_t timeout, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_waitForTaskSignal(timeout=%d, flags=%d)", int(timeout), int(flags));
  // There is no handle to look up and no separate timeout check, so the level test in _atTaskLevel
  // is the first thing that can refuse the call.
  const int32_t code = _atTaskLevel<int32_t>("QX_waitForTaskSignal", quiet, &_waitForTaskSignal_R0, timeout);
  return _failed(code, quiet, "QX_waitForTaskSignal", __LINE__);
}

namespace {

// _first cannot be used for tasks because the wanted pointer is the Task behind the handle object,
// not the object itself. The result points to the Task while the hold it carries is the one on the
// KrnlTask.
_Held<Task> _taskOfFirst(int32_t hTask, bool quiet, int32_t* code) {
  if (!quiet && hTask == QX_INVALID_HANDLE) {
    *code = _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                 "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
    return {};
  }
  _Held<KrnlObject> found = _lookup(hTask, kTypeTask);
  Task* task = _taskOf(found);
  if (task == nullptr)
    *code =
        _invalidHandle(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Invalid handle for 1st parameter 'hTask'", __LINE__);
  return static_cast<_Held<KrnlObject>&&>(found).as(task);
}

}  // namespace

int QX_signalTask(int32_t hTask, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_signalTask(hTask=%04x, flags=%d)", unsigned(hTask), int(flags));
  int32_t code = 0;
  auto task = _taskOfFirst(hTask, quiet, &code);
  if (task == nullptr) return code;
  // The result is stored before the flag, and the flag with release order, so a task that sees
  // woken set through an acquiring read also sees wakeResult as 0. Rescheduling comes last, when
  // both values are in place for the target to find.
  task->wakeResult = 0;
  __atomic_store_n(&task->woken, uint8_t(1), __ATOMIC_RELEASE);
  task->reschedule();
  return 0;
}

int QX_startTaskTimer(int32_t hTask, const int64_t* startTime, int32_t period, int32_t flags) {
  const bool quiet = _quiet(flags);
  int64_t start = 0;
  // The start time is copied once, and everything below works on the copy, so the application
  // changing its variable meanwhile has no effect on the checks. The copy comes before the trace
  // because the trace prints the value, 0 when it could not be read.
  const bool readable = startTime != nullptr && nt::copyFromUser(&start, startTime, sizeof start) == 0;
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_startTaskTimer(hTask=%04x, startTime=%ld, period=%d, flags=%d)", unsigned(hTask),
            long(start), int(period), int(flags));
  }
  if (!quiet) {
    if (hTask == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                  "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
  }
  // Placed between the two groups of checks: the handle is judged first, but the tests of the
  // start time must not run on a value that was never read.
  if (!readable) return QXERROR_INVALID_ADDRESS;
  if (!quiet) {
    // With neither a start time nor a period there is no moment at which the timer could expire. A
    // start of 0 with a period of 1000 passes, and so does a period of 0 with a start time other
    // than 0.
    if (start == 0 && period == 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3),
                  "Bad value for 3rd parameter 'period' (startTime == 0 && period == 0)", __LINE__);
    if (period < 0)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'period' (period < 0)", __LINE__);
    if (!_applicationTimeInRange(start))
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'startTime' (startTime out of range)", __LINE__);
  }
  // A negative period would put every later expiry in the past.
  if (period < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  // Repeated without a message for quiet calls, which skipped the block above. For all others the
  // condition is already known to be false here.
  if (!_applicationTimeInRange(start)) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  int32_t code = 0;
  auto task = _taskOfFirst(hTask, true, &code);
  if (task == nullptr) return code;
  task->startTimer(start, period);
  return 0;
}

int QX_stopTaskTimer(int32_t hTask, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) _logApi(kMsgIdApi, "QX_stopTaskTimer(hTask=%04x, flags=%d)", unsigned(hTask), int(flags));
  int32_t code = 0;
  auto task = _taskOfFirst(hTask, quiet, &code);
  if (task == nullptr) return code;
  // Does not depend on whether a timer was started through this API; the call returns 0 once the
  // task was found.
  task->stopTimer();
  return 0;
}

int QX_createSpeedLoopTimer(int32_t cpu, int32_t hCallBack, int32_t period, int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(quiet)) {
    _logApi(kMsgIdApi, "QX_createSpeedLoopTimer(cpu=%d, hCallBack=%04x, period=%d, flags=%08X)", int(cpu),
            unsigned(hCallBack), int(period), unsigned(flags));
  }
  if (!quiet) {
    _logWarning("QX_createSpeedLoopTimer is obsolete, do not use it anymore");
    if (hCallBack == QX_INVALID_HANDLE)
      return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2),
                  "Bad value for 2nd parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)", __LINE__);
  }
  _logWarning("Do not use obsolete function 'QX_createSpeedLoopTimer'!");
  // Either callback type is accepted. The result of the lookup is only compared with null, so its
  // hold ends with this condition and nothing is kept for later.
  if (_lookup(hCallBack, kTypeRing0CallBack, kTypeRing3CallBack) == nullptr) {
    return _invalidHandle(qxErrorCode(QXERROR_INVALID_HANDLE, 2), "Invalid handle for 2nd parameter 'hCallBack'",
                          __LINE__);
  }
  // No timer is created on any path: cpu and period are only traced, and a call with a good
  // callback handle still ends in QXERROR_NOT_IMPLEMENTED. Callers must not expect a success code.
  return _failed(QXERROR_NOT_IMPLEMENTED, quiet, "QX_createSpeedLoopTimer", __LINE__);
}

}  // namespace QXC
