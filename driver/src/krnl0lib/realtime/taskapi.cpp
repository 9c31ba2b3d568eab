/*
 * Carries out the driver's task calls: creating, ending, suspending, waiting for, prioritising and
 * listing tasks, and keeping the defaults that new tasks take from their creator. A typical call
 * traces itself, checks its arguments, turns the handle into a held object with _lookup and then
 * acts on the Task behind it. Work that needs a calling task goes through _atTaskLevel, which runs
 * it directly in a task or inside the proxy task of a Windows thread. Target processor, stack size
 * and process are kept in the task itself at task level, and in maps keyed by thread id for
 * Windows threads, so the setters must come before the creation they are meant for. Results are
 * error codes with 0 for success, and a quiet flag in the flags or handle word suppresses most
 * reports without lifting the checks that protect the scheduler.
 */
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/peroutineentry.h"

#include "cpl/errorreport.h"
#include "hw/cpus.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kernel/krnlprioritized.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "krnl0lib/realtime/callbacksvc.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/frame/process.h"
#include "machine/instructions.h"
#include "nt/mm.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

// Function pointers through which QX_createKernelTask reaches kernel DLL and shared memory
// objects. Each one is tested for null before use: without getFunction the call ends in
// QXERROR_NOT_SUPPORTED, while the others fall back to 0 or a null argument address.
KernelTaskLinks _kernelTaskLinks;

namespace {

constexpr const char* kSource = "src/krnl0lib/realtime/taskapi";

constexpr int32_t kNotRealTimeCapable = qxErrorCode(QXERROR_NO_REALTIME, 1);
constexpr int32_t kDedicatedLimit = qxErrorCode(QXERROR_TOO_MANY, 0xD);
constexpr int32_t kSupportedCpus = 64;
constexpr uint32_t kTaskOnCpu = 4;
constexpr uint32_t kTaskRunnable = 2;
// Counts the terminator, so the longest name is 255 characters. QX_enumTasks also copies this
// whole size to its caller, which makes it part of the interface and not just a local buffer size.
constexpr int32_t kNameBufferSize = 256;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint32_t kKernelDllLoadedFlag = 0x4;

// ---- argument checks and reports ---------------------------------------------------

bool _isQuiet(int32_t word) { return (word & QX_FLAG_QUIET) != 0; }
// Calls without a flags parameter carry the quiet bit in the handle word. It has to be removed
// before the handle is compared with QX_INVALID_HANDLE or looked up, or a valid handle would not
// be found.
int32_t _withoutQuiet(int32_t word) { return word & ~QX_FLAG_QUIET; }
bool _traced(bool quiet) { return _tracingOn != 0 && !quiet; }

int32_t _badCode(int position) { return qxErrorCode(QXERROR_BAD_PARAMETER, position); }
int32_t _invalidHandleCode(int position) { return qxErrorCode(QXERROR_INVALID_HANDLE, position); }

// position indexes the table directly and must lie in 0 to 7. The calls here pass at most 6, for
// the priority of QX_createKernelTask.
const char* _position(int position) {
  static const char* const kNames[] = {"0th", "1st", "2nd", "3rd", "4th", "5th", "6th", "7th"};
  return kNames[position];
}

// The caller hands in its own __LINE__ so that the report points at the failed check and not at
// this helper. The parameter position goes into the returned code as well, so a program can tell
// which argument was refused.
int32_t _bad(int position, const char* text, int line) {
  return _reportError(_badCode(position), "%s", kSource, line, text);
}

// Both limits are themselves valid priorities. Loud calls use this test to report, and quiet calls
// repeat it later so that a bad value is still refused.
bool _priorityOutside(int32_t priority) {
  return priority < QX_TASK_PRIORITY_MIN || priority > QX_TASK_PRIORITY_MAX;
}

int32_t _badPriority(int position, int line) {
  return _reportError(_badCode(position),
                      "Bad value for %s parameter 'priority' (priority < QX_TASK_PRIORITY_MIN || priority > "
                      "QX_TASK_PRIORITY_MAX)",
                      kSource, line, _position(position));
}

// A non-zero result of function, reported unless quiet.
int32_t _failed(const char* function, int32_t result, bool quiet, int line) {
  if (result != 0 && !quiet) _reportError(result, "%s returned an error", kSource, line, function);
  return result;
}

// The live object of handle when it has type (0: any type); otherwise null
// after the report of the parameter's invalid handle, made in quiet calls
// too. The handle table refuses objects of another process.
// The object stays held while the call uses it.
_Held<KrnlObject> _lookup(int32_t handle, int32_t type, int position, const char* parameter, int32_t* result) {
  // The reference is taken before the type is looked at, so the object cannot go away between the
  // test and its use by the caller.
  _HandleRef held = _referenceHandle(handle);
  KrnlObject* object = held.get();
  // *result is written only when the lookup fails. Callers therefore start it at 0 and may return
  // it as it stands once they get null, since the report has already been made.
  if (object != nullptr && (type == 0 || object->getType() == type))
    return _Held<KrnlObject>(static_cast<_HandleRef&&>(held), object);
  *result = _reportError(_invalidHandleCode(position), "Invalid handle for %s parameter '%s'", kSource, __LINE__,
                         _position(position), parameter);
  return {};
}

// The cast is sound because _lookup returns either null or an object whose type is kTypeTask. The
// hold moves over to the typed pointer, so the task object is held without a gap.
_Held<KrnlTask> _lookupTask(int32_t handle, int position, const char* parameter, int32_t* result) {
  _Held<KrnlObject> found = _lookup(handle, kTypeTask, position, parameter, result);
  auto* task = static_cast<KrnlTask*>(found.get());
  return static_cast<_Held<KrnlObject>&&>(found).as(task);
}

// The task handle of the first parameter: 0 means the calling task where
// zeroIsCaller, otherwise it is refused unless quiet; any other handle must
// be a live task object of the caller. False when the call ends with *result.
bool _taskArgument(int32_t hTask, bool quiet, bool zeroIsCaller, _Held<KrnlTask>* object, int32_t* result) {
  *object = {};
  // True with a null object is how the calling task is expressed; _onTask and QX_exitTask read it
  // that way. So QX_suspendTask(0) passes here and suspends its caller, while QX_resumeTask(0)
  // goes on to the refusal.
  if (hTask == QX_INVALID_HANDLE && zeroIsCaller) return true;
  // A quiet call with handle 0 is not stopped here. It goes on to _lookupTask, which then decides
  // the outcome and sets *result.
  if (!quiet && hTask == QX_INVALID_HANDLE) {
    *result = _bad(1, "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
    return false;
  }
  *object = _lookupTask(hTask, 1, "hTask", result);
  return *object != nullptr;
}

// Writes one result to the caller's memory. A bad address comes back as QXERROR_INVALID_ADDRESS,
// so callers can pass the pointer on without probing it first.
template <typename T>
int32_t _store(T* user, const T& value) {
  return nt::copyToUser(user, &value, sizeof value) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

// Up to 255 bytes of a caller's text, for traces; an unreadable text reads
// as empty.
struct _UserText {
  explicit _UserText(const char* user) {
    text[0] = 0;
    if (user == nullptr) return;
    // Copying one byte at a time lets a short text be read that ends just before an unreadable
    // page, where a block copy of 256 bytes would fail. If the fourth byte is unreadable, the
    // three before it are kept and terminated.
    for (int i = 0; i < kNameBufferSize - 1; ++i) {
      if (nt::copyFromUser(&text[i], user + i, 1) != 0) {
        text[i] = 0;
        return;
      }
      if (text[i] == 0) return;
    }
    // Reached only when 255 bytes were copied without meeting a terminator; the text is then cut
    // off here.
    text[kNameBufferSize - 1] = 0;
  }
  char text[kNameBufferSize];
};

// ---- the context rule ----------------------------------------------------------

int32_t _notHere(const char* function, int line) {
  // Takes no quiet argument, so a call from a wrong context is reported even when the caller asked
  // for silence.
  return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, line, function);
}

// The proxy task through which the calling Windows thread already runs as an
// application task, or null.
UserThreadTask* _existingProxy() {
  // Each step may come up empty: no kernel, no record for this thread, or no proxy in the record.
  // A proxy that exists but does not hold the dispatcher lock also counts as none, because the
  // thread is then not running as a task at this moment.
  Kernel* kernel = _kernel();
  ThreadRecord* record = kernel != nullptr ? kernel->findThread(uint64_t(PsGetCurrentThreadId())) : nullptr;
  auto* proxy = record != nullptr ? static_cast<UserThreadTask*>(record->userTask) : nullptr;
  return proxy != nullptr && proxy->holdsDispatcherLock ? proxy : nullptr;
}

// Runs body at task level: at once in a task; from a Windows thread inside
// its proxy task (proxyRequired: only when the thread already runs as an
// application task; otherwise the proxy is made on first use); anywhere
// else QXERROR_WRONG_CONTEXT. The body finds the calling task with Task::current().
template <typename Body>
int32_t _atTaskLevel(const char* function, bool proxyRequired, const Body& body) {
  // The test for a current task sits inside the closure because it must be made where the body
  // runs. Made earlier, on the Windows thread, it would look at the wrong context.
  auto guarded = [&body, function]() -> int32_t {
    // Without a running dispatcher a Windows thread has no task level.
    if (Task::current() == nullptr) return _notHere(function, __LINE__);
    return body();
  };
  // The closure refers to guarded, and through it to body, both of which live in the frames of
  // this call. It must not be kept or run after _atTaskLevel has returned.
  _LambdaClosure<decltype(guarded), decltype(&decltype(guarded)::operator())> call(guarded);
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return call.invoke();
  if (level != kLevelWindows) return _notHere(function, __LINE__);
  // QX_waitForTask passes false and may come from a thread that has never been a task;
  // QX_sleepTask passes true and is refused there with QXERROR_WRONG_CONTEXT.
  if (!proxyRequired) return _runAtTaskLevel(function, call);
  UserThreadTask* proxy = _existingProxy();
  if (proxy == nullptr) return _notHere(function, __LINE__);
  return proxy->run(call);
}

// The task of hTask, or with hTask 0 the calling task at task level (proxy
// required from a Windows thread), for one operation on it.
template <typename Operation>
int32_t _onTask(const char* function, KrnlTask* object, const Operation& operation) {
  // With an object the operation runs right here at the caller's own level, without a proxy. Only
  // the form for the calling task has to move to task level, since Task::current() has to name
  // that task.
  if (object != nullptr) {
    Task* task = object->getTask();
    return task != nullptr ? operation(task) : QXERROR_NOT_SUPPORTED;
  }
  return _atTaskLevel(function, true, [&operation]() -> int32_t { return operation(Task::current()); });
}

// ---- per-context settings ---------------------------------------------------------

struct _ThreadSettings {
  // Guards all three maps below. Their key is a Windows thread id; tasks do not appear in them, as
  // they carry the same settings in their own fields.
  SpinLock lock;
  _Map<uint64_t, int32_t> targetProcessors;
  _Map<uint64_t, int32_t> stackSizes;
  // Entered through _setThreadTaskProcess for a thread that the caller names, unlike the two maps
  // above, which are filled for the calling thread.
  _Map<uint64_t, Process*> taskProcesses;
};

_ThreadSettings& _settings() {
  static _ThreadSettings settings;
  return settings;
}

uint64_t _threadId() { return uint64_t(PsGetCurrentThreadId()); }

// Copies the calling thread's entry while the lock is held. *value stays untouched when there is
// no entry, which is why callers load it with the default beforehand. The lock is released only if
// request() says that this call took it.
template <typename V>
bool _lookupSetting(_Map<uint64_t, V>& map, V* value) {
  _ThreadSettings& s = _settings();
  const bool held = s.lock.request();
  auto it = map.find(_threadId());
  const bool found = it != map.end();
  if (found) *value = it->value;
  if (held) s.lock.release();
  return found;
}

// Replaces an existing entry for the thread, so the last setting wins. The thread id is a
// parameter because _setThreadTaskProcess may set it for a thread other than its own.
template <typename V>
void _enterSetting(_Map<uint64_t, V>& map, uint64_t threadId, V value) {
  _ThreadSettings& s = _settings();
  const bool held = s.lock.request();
  map[threadId] = value;
  if (held) s.lock.release();
}

// The task of the calling Windows thread's proxy, when it has one.
Task* _proxyTaskOfThread() {
  // Unlike _existingProxy, this also returns the task of a proxy that is not running at the
  // moment: a new setting must reach it before the thread next uses it.
  Kernel* kernel = _kernel();
  ThreadRecord* record = kernel != nullptr ? kernel->findThread(_threadId()) : nullptr;
  auto* proxy = record != nullptr ? static_cast<UserThreadTask*>(record->userTask) : nullptr;
  return proxy != nullptr ? proxy->task : nullptr;
}

Cpus* _cpus() { return Cpus::_current; }

int32_t _cpuCount() {
  Cpus* cpus = _cpus();
  return cpus != nullptr ? cpus->cpuCount() : 0;
}

// A negative default counts from the end, so -1 on a machine with 8 CPUs gives index 7. Without a
// CPU table the answer is 0.
int32_t _defaultCpuIndex() {
  Cpus* cpus = _cpus();
  if (cpus == nullptr) return 0;
  return cpus->defaultCpu < 0 ? cpus->cpuCount() + cpus->defaultCpu : cpus->defaultCpu;
}

int32_t _realTimeError() { return HwComponent::_realTimeError; }

}  // namespace

// The answer may still be kDefaultRealTimeCpu, which _getTargetDispatcher resolves. At levels
// other than task and Windows thread the default is returned without touching the settings lock.
int32_t _getTargetProcessor() {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    Task* task = Task::current();
    return task != nullptr ? task->targetProcessor : kDefaultRealTimeCpu;
  }
  int32_t value = kDefaultRealTimeCpu;
  if (level == kLevelWindows) _lookupSetting(_settings().targetProcessors, &value);
  return value;
}

// Follows the same order as _getTargetProcessor. The value matters to a new task only when it is
// created with kTaskCallerStackSize; otherwise _createTask uses the default size.
int32_t _getTaskStackSize() {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    Task* task = Task::current();
    return task != nullptr ? task->defaultStackSize : kDefaultTaskStackSize;
  }
  int32_t value = kDefaultTaskStackSize;
  if (level == kLevelWindows) _lookupSetting(_settings().stackSizes, &value);
  return value;
}

// In a task the owner is returned as it is, null included, because a task of the driver itself
// belongs to no process. A thread gets the process entered for it, and only without an entry the
// process it runs in.
Process* _getTaskProcess() {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    Task* task = Task::current();
    if (task != nullptr) return static_cast<Process*>(task->owner);
  }
  Process* value = nullptr;
  if (level == kLevelWindows && _lookupSetting(_settings().taskProcesses, &value)) return value;
  return Process::current();
}

// The default constant is tested before the sign, so it is not mistaken for a count from the end.
// Other negative numbers are such counts: with 8 CPUs, -9 becomes -1 and yields null.
RealTimeDispatcher* _getTargetDispatcher(int32_t processor) {
  int32_t index = processor;
  if (processor == kDefaultRealTimeCpu) {
    index = _defaultCpuIndex();
  } else if (processor < 0) {
    index = _cpuCount() + processor;
  }
  return index >= 0 ? RealTimeDispatcher::_forCpu(index) : nullptr;
}

// All checks and a needed start of the CPU come before the setting is stored, so a failed call
// leaves the earlier target in force. What is stored is the resolved index, which no longer
// follows later changes of the default CPU.
int32_t _setTargetProcessor(int32_t processor) {
  const int32_t count = _cpuCount();
  int32_t index = processor;
  if (processor == kDefaultRealTimeCpu) {
    index = _defaultCpuIndex();
  } else if (processor < 0) {
    index = count + processor;
  }
  // This also covers a missing CPU table: the count is then 0, no index passes, and cpus is not
  // null in the lines that follow.
  if (index < 0 || index >= count) return _reportError(QXERROR_NOT_FOUND, "Cpu number invalid", kSource, __LINE__);
  Cpus* cpus = _cpus();
  Cpu* cpu = cpus->cpu(index);
  if (!cpu->isRealTimeCapable()) {
    return _reportError(kNotRealTimeCapable | index, "Cpu %d is not real-time capable", kSource, __LINE__,
                        processor);
  }
  // A dedicated CPU has to be booted before it can run tasks, so choosing it as target may start
  // it here. CPUs that are not dedicated go straight to the storing of the setting.
  if (cpu->isDedicated()) {
    int32_t result = 0;
    if (index >= kSupportedCpus) {
      result = _reportError(QXERROR_UNSUPPORTED_DEVICE | index, "Number of CPUs exceeds supported CPU count", kSource,
                            __LINE__);
    } else if (!cpu->isBooted()) {
      // The limit is looked at only for a CPU that still has to be booted. Choosing one that
      // already runs succeeds even when the maximum number is reached.
      const int32_t running = __atomic_load_n(&cpus->bootedCount, __ATOMIC_SEQ_CST);
      if (running < _maxDedicatedCpus()) {
        result = cpus->boot(index);
      } else {
        result = _reportError(kDedicatedLimit | running, "Maximum number of dedicated cpus exceeded", kSource,
                              __LINE__);
      }
    }
    // Gives the context to whatever failed above, and is the only report made here for a failing
    // boot().
    if (result != 0) return _reportError(result, "Cpu checking/booting failed", kSource, __LINE__);
  }
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    Task* task = Task::current();
    if (task != nullptr) task->targetProcessor = index;
    return 0;
  }
  if (level == kLevelWindows) {
    _enterSetting(_settings().targetProcessors, _threadId(), index);
    // While the thread runs through its proxy, _getTargetProcessor sees task level and reads the
    // proxy's field instead of the map. Both have to change, or the setting would depend on how
    // the thread happens to run.
    if (Task* proxy = _proxyTaskOfThread()) proxy->targetProcessor = index;
    return 0;
  }
  return _reportError(QXERROR_WRONG_CONTEXT, "It is only allowed to set target processor from a thread or a task",
                      kSource, __LINE__);
}

// Stores the size as given for later creations; stacks of existing tasks are not touched.
int32_t _setTaskStackSize(int32_t size) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) {
    Task* task = Task::current();
    if (task != nullptr) task->defaultStackSize = size;
    return 0;
  }
  if (level == kLevelWindows) {
    _enterSetting(_settings().stackSizes, _threadId(), size);
    // The proxy gets the same value for the reason that holds for the target processor: at task
    // level its field is read and not the map.
    if (Task* proxy = _proxyTaskOfThread()) proxy->defaultStackSize = size;
    return 0;
  }
  return _reportError(QXERROR_WRONG_CONTEXT, "It is only allowed to set the task stack size from a thread or a task",
                      kSource, __LINE__);
}

// _getTaskProcess returns this process when it is later called on the named thread at Windows
// level. At task level the task's owner takes precedence.
void _setThreadTaskProcess(uint64_t threadId, Process* process) {
  _enterSetting(_settings().taskProcesses, threadId, process);
}

// Empties the maps for all threads under one hold of the lock. Values already copied into proxy
// tasks stay as they are.
void _clearTaskSettings() {
  _ThreadSettings& s = _settings();
  const bool held = s.lock.request();
  s.targetProcessors.clear();
  s.stackSizes.clear();
  s.taskProcesses.clear();
  if (held) s.lock.release();
}

// Gives the calling thread the defaults of a task, so that what it creates afterwards is set up as
// that task's creations would be. The default processor is resolved to an index at this point; the
// process entry is left alone.
void _adoptTaskSettings(const Task* task) {
  const int32_t processor = task->targetProcessor == kDefaultRealTimeCpu ? _defaultCpuIndex() : task->targetProcessor;
  _enterSetting(_settings().targetProcessors, _threadId(), processor);
  _enterSetting(_settings().stackSizes, _threadId(), task->defaultStackSize);
}

// This is the effective priority, which can differ from the base priority that QX_getTaskPriority
// reports. Outside a task the answer is 0.
int32_t _currentTaskPriority() {
  Task* task = Task::current();
  return task != nullptr ? task->effectivePriority : 0;
}

// ---- creation ------------------------------------------------------------------------

namespace {

// The common end of the creation functions: the stack size, the object and
// its init, the start, and the handle written through phTask.
template <typename... A>
int32_t _createTask(int32_t* phTask, int32_t flags, int32_t priority, A... callBackArguments) {
  // Both defaults are read from the caller's context, so a task created by another task inherits
  // that task's target processor, and its stack size if the flag asks for it.
  const int32_t stackSize = (flags & kTaskCallerStackSize) != 0 ? _getTaskStackSize() : kDefaultTaskStackSize;
  RealTimeDispatcher* dispatcher = _getTargetDispatcher(_getTargetProcessor());
  KrnlTask* object = nullptr;
  // The argument pack is the part in which the creation functions differ: QX_createTask passes a
  // callback object, the other two pass a routine, its argument and the callback flags.
  int32_t result = _allocHandle(&object, _string<char>(""), uint32_t(_withoutQuiet(flags)), callBackArguments...,
                                priority, stackSize, dispatcher);
  if (result == 0 && (flags & kTaskCreateDormant) == 0) {
    // The task is triggered before its handle is stored, so it may already be running, or have
    // ended, when the creator first sees the handle. A routine that needs *phTask must be created
    // dormant and triggered afterwards.
    if (Task* task = object->getTask()) task->trigger();
  }
  if (phTask != nullptr) {
    // A failed creation stores handle 0, so the caller is not left with an old value. If the store
    // fails too, the creation's error is the one that is kept.
    const int32_t handle = result == 0 ? object->getHandle() : 0;
    if (_store(phTask, handle) != 0 && result == 0) result = QXERROR_INVALID_ADDRESS;
  }
  return result;
}

bool _isCallBack(KrnlObject* object) {
  return object->getType() == kTypeRing0CallBack || object->getType() == kTypeRing3CallBack;
}

// A ring-0 routine must not come from an application: user mode names no
// routine inside the driver until kernel DLLs are loaded for it.
bool _ring0FromUserMode(int32_t flags) {
  return (flags & kTaskFromKernelDllFirstAddress) == 0 && KeGetPreviousMode() == UserMode;
}

}  // namespace

int QX_createTask(int32_t* phTask, int32_t hCallBack, int32_t priority, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_createTask(phTask=%p, hCallBack=%04x, priority=%d, flags=%08X)",
            static_cast<void*>(phTask), hCallBack, priority, flags);
  }
  if (!quiet) {
    // This block only decides what gets reported early. Quiet calls skip it and may pass a null
    // phTask, so the code below tests the pointer again before writing.
    if (phTask == nullptr) return _bad(1, "Bad value for 1st parameter 'phTask' (phTask == null)", __LINE__);
    if (hCallBack == QX_INVALID_HANDLE) {
      return _bad(2, "Bad value for 2nd parameter 'hCallBack' (hCallBack == QX_INVALID_HANDLE)", __LINE__);
    }
    if (_priorityOutside(priority)) return _badPriority(3, __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlObject> heldCallBack = _lookup(hCallBack, 0, 2, "hCallBack", &result);
  KrnlObject* object = heldCallBack;
  // _lookup can ask for one type only, while ring-0 and ring-3 callbacks are two. It is therefore
  // called with type 0, and a wrong object gets the same error here as an invalid handle.
  if (object != nullptr && !_isCallBack(object)) {
    object = nullptr;
    result = _reportError(_invalidHandleCode(2), "Invalid handle for 2nd parameter 'hCallBack'", kSource, __LINE__);
  }
  if (object == nullptr) {
    if (phTask != nullptr) _store(phTask, 0);
    return result;
  }
  // Priorities outside the range never reach the scheduler, quiet or not.
  if (_priorityOutside(priority)) result = _badCode(3);
  if (result == 0) result = _createTask(phTask, flags, priority, static_cast<KrnlCallBack*>(object));
  return _failed("QX_createTask", result, quiet, __LINE__);
}

int QX_createTaskDirect(int32_t* phTask, const char* name, void* routine, void* pArgs, int32_t priority,
                        int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _UserText text(name);
    _logApi(kMsgIdApi, "QX_createTaskDirect(phTask=%p, name=\"%s\", routine=%p, pArgs=%p, priority=%d, flags=%08X)",
            static_cast<void*>(phTask), text.text, routine, pArgs, priority, flags);
  }
  if (!quiet) {
    if (phTask == nullptr) return _bad(1, "Bad value for 1st parameter 'phTask' (phTask == null)", __LINE__);
    if (routine == nullptr) return _bad(3, "Bad value for 3rd parameter 'routine' (routine == null)", __LINE__);
    if (_priorityOutside(priority)) return _badPriority(5, __LINE__);
  }
  int32_t result = 0;
  // A routine inside a kernel DLL is called through its stub into the
  // Microsoft convention.
  bool inImage = false;
  // inImage tells whether the routine lies in a kernel DLL of the process, which the user-mode
  // test below relies on. entry is the address the task will call, and not necessarily the routine
  // itself.
  const uint64_t entry = _driverEntryOf(reinterpret_cast<uint64_t>(routine), &inImage);
  // The order of these tests picks the error code. Null comes first so that it is reported as a
  // bad third parameter and not as the lack of memory that an entry of 0 stands for.
  if (routine == nullptr) {
    result = _badCode(3);
  } else if (entry == 0) {
    result = QXERROR_NO_MEMORY;
  } else if (_ring0FromUserMode(flags) && !inImage) {
    result = quiet ? _badCode(3)
                   : _bad(3, "Bad value for 3rd parameter 'routine' (no kernel DLL of the process holds it)",
                          __LINE__);
  } else if (_priorityOutside(priority)) {
    result = _badCode(5);
  }
  if (result == 0) {
    // The flags go in twice: once for the task object and once, as the last argument, for the
    // callback made around the routine. The quiet bit belongs to this call alone and is removed
    // from both.
    result = _createTask(phTask, flags, priority, reinterpret_cast<void*>(entry), pArgs,
                         uint32_t(_withoutQuiet(flags)));
  } else if (phTask != nullptr) {
    _store(phTask, 0);
  }
  return _failed("QX_createTaskDirect", result, quiet, __LINE__);
}

int QX_createKernelTask(int32_t* phTask, const char* name, int32_t hKernel, const char* functionName, int32_t hArgs,
                        int32_t priority, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  // Copied in any case and not just for the trace, because this copy is what is checked and looked
  // up below. The caller cannot change the name between those steps. Names are cut at 255 bytes.
  _UserText function(functionName);
  if (_traced(quiet)) {
    _UserText text(name);
    _logApi(kMsgIdApi,
            "QX_createKernelTask(phTask=%p, name=\"%s\", hKernel=%04x, functionName=\"%s\", hArgs=%04x, priority=%d, "
            "flags=%08X)",
            static_cast<void*>(phTask), text.text, hKernel, function.text, hArgs, priority, flags);
  }
  if (!quiet) {
    if (phTask == nullptr) return _bad(1, "Bad value for 1st parameter 'phTask' (phTask == null)", __LINE__);
    if (hKernel == QX_INVALID_HANDLE) {
      return _bad(3, "Bad value for 3rd parameter 'hKernel' (hKernel == QX_INVALID_HANDLE)", __LINE__);
    }
    if (functionName == nullptr || function.text[0] == 0) {
      return _bad(4, "Bad value for 4th parameter 'functionName' (functionName == null || *functionName == '",
                  __LINE__);
    }
    if (_priorityOutside(priority)) return _badPriority(6, __LINE__);
  }
  int32_t result = 0;
  // Error exit for everything after the handles are resolved: it clears the caller's handle, then
  // reports unless quiet. The lookups return directly, as they have made their report already.
  auto fail = [&](int32_t code) {
    if (phTask != nullptr) _store(phTask, 0);
    return _failed("QX_createKernelTask", code, quiet, __LINE__);
  };
  _Held<KrnlObject> heldDll = _lookup(hKernel, kTypeExeFile, 3, "hKernel", &result);
  KrnlObject* dll = heldDll;
  if (dll == nullptr) return result;
  KrnlObject* arguments = nullptr;
  _Held<KrnlObject> heldArguments;
  // Arguments are optional: handle 0 leaves arguments null and the routine receives a null pArgs.
  if (hArgs != QX_INVALID_HANDLE) {
    heldArguments = _lookup(hArgs, kTypeSharedMem, 5, "hArgs", &result);
    arguments = heldArguments;
    if (arguments == nullptr) return result;
  }
  // Repeats for quiet calls what the loud block refused. A null functionName is covered too,
  // because _UserText turns it into an empty text.
  if (function.text[0] == 0) return fail(_badCode(4));
  if (_priorityOutside(priority)) return fail(_badCode(6));
  void* routine = nullptr;
  result = _kernelTaskLinks.getFunction != nullptr ? _kernelTaskLinks.getFunction(dll, function.text, &routine)
                                                   : QXERROR_NOT_SUPPORTED;
  if (result != 0) return fail(_reportError(result, "Unable to find function.", kSource, __LINE__));
  int32_t taskFlags = _withoutQuiet(flags);
  const uint16_t machine = _kernelTaskLinks.imageMachine != nullptr ? _kernelTaskLinks.imageMachine(dll) : 0;
  Process* dllOwner = dll->getOwner();
  // Marks a 64-bit image that belongs to a 32-bit process. Both conditions are needed: a 64-bit
  // DLL in a 64-bit process gets no mark, nor does a DLL without an owner.
  if (machine == kMachineAmd64 && dllOwner != nullptr && dllOwner->is32Bit) taskFlags |= kTaskKernelDll64On32;
  const uint32_t dllFlags = _kernelTaskLinks.dllFlags != nullptr ? _kernelTaskLinks.dllFlags(dll) : 0;
  // The flag stands for a DLL whose loaded bit is clear, and it must be settled before the
  // argument address is chosen, since argumentAddress is told by it which of its addresses to
  // return.
  if ((dllFlags & kKernelDllLoadedFlag) == 0) taskFlags |= kTaskFromKernelDllFirstAddress;
  void* pArgs = nullptr;
  if (arguments != nullptr && _kernelTaskLinks.argumentAddress != nullptr) {
    pArgs = _kernelTaskLinks.argumentAddress(arguments, (taskFlags & kTaskFromKernelDllFirstAddress) != 0);
  }
  // An application's first task-level request may be this task: the
  // processor it runs on is started here, or the task would never run.
  if (const int32_t code = _bootCpuOf(_getTargetDispatcher(_getTargetProcessor()))) return fail(code);
  // The function lies in a loaded kernel DLL: a ring-0 routine any caller may
  // name. Flag 0x80 here chooses the argument address, not a ring-3 callback.
  result = _createTask(phTask, taskFlags, priority, routine, pArgs, uint32_t(taskFlags & ~kTaskFromKernelDllFirstAddress));
  return _failed("QX_createKernelTask", result, quiet, __LINE__);
}

// ---- ending ---------------------------------------------------------------------------

int QX_removeTask(int32_t hTask) {
  const bool quiet = _isQuiet(hTask);
  // There is no flags parameter, so the quiet bit travels in hTask. From here on hTask is the
  // plain handle, in the trace as well.
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_removeTask(hTask=%04x)", hTask);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, false, &object, &result)) return result;
  Task* self = Task::current();
  // A task cannot remove itself, as terminate() would work on the very task that is executing it.
  // QX_exitTask is the call for ending oneself. From a plain Windows thread self is null and the
  // test does not apply.
  if (self != nullptr && object->getTask() == self) {
    return _failed("QX_removeTask", _notHere("QX_removeTask", __LINE__), quiet, __LINE__);
  }
  object->terminate();
  return 0;
}

int QX_exitTask(int32_t hTask, int32_t exitCode) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_exitTask(hTask=%04x, exitCode=%d)", hTask, exitCode);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, true, &object, &result)) return result;
  // Handle 0 ends the calling task. Task::exitCurrent does not come back, which is why the lambda
  // has no return statement.
  if (object == nullptr) {
    result = _atTaskLevel("QX_exitTask", true, [exitCode]() -> int32_t {
      Task::exitCurrent(uint32_t(exitCode));
    });
  } else {
    result = _onTask("QX_exitTask", object, [exitCode](Task* task) -> int32_t {
      // The code is stored before the exit is asked for, so whoever sees the task ended and calls
      // QX_getTaskState finds the right value.
      task->exitCode = uint32_t(exitCode);
      task->exit(true);
      return 0;
    });
  }
  return _failed("QX_exitTask", result, quiet, __LINE__);
}

int QX_killTask(int32_t hTask, int32_t exitCode) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_killTask(hTask=%04x, exitCode=%d)", hTask, exitCode);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, true, &object, &result)) return result;
  // Handle 0 reaches this with a null object, and _onTask then kills the calling task. A Windows
  // thread can do that only while it already runs as a task.
  result = _onTask("QX_killTask", object, [exitCode](Task* task) -> int32_t {
    task->kill(uint32_t(exitCode));
    return 0;
  });
  return _failed("QX_killTask", result, quiet, __LINE__);
}

int QX_terminateTask(int32_t hTask, int32_t timeout, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_terminateTask(hTask=%04x, timeout=%d, flags=%08X)", hTask, timeout, flags);
  }
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, false, &object, &result)) return result;
  Task* task = object->getTask();
  if (task == nullptr) return _failed("QX_terminateTask", QXERROR_NOT_SUPPORTED, quiet, __LINE__);
  // This only asks the task to end. After QXERROR_TIMEOUT the request still stands and the task
  // may be running, so its resources must not be freed on that result.
  task->requestAbort();
  // Timeout 0 returns at once without looking whether the task has stopped.
  if (timeout != 0 && !task->pollStopped(timeout)) result = QXERROR_TIMEOUT;
  return _failed("QX_terminateTask", result, quiet, __LINE__);
}

// ---- state changes ---------------------------------------------------------------------

int QX_suspendTask(int32_t hTask) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_suspendTask(hTask=%04x)", hTask);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, true, &object, &result)) return result;
  result = _onTask("QX_suspendTask", object, [](Task* task) -> int32_t {
    // Suspension is one bit and not a counter: after two suspends a single resume lets the task go
    // on. The update is atomic because other bits of the same word may change at the same time,
    // and it comes first so that reschedule() sees it.
    __atomic_fetch_or(&task->state, TASK_SUSPENDED, __ATOMIC_SEQ_CST);
    task->reschedule();
    return 0;
  });
  return _failed("QX_suspendTask", result, quiet, __LINE__);
}

int QX_resumeTask(int32_t hTask) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_resumeTask(hTask=%04x)", hTask);
  int32_t result = 0;
  _Held<KrnlTask> object;
  // Handle 0 is refused here, unlike in QX_suspendTask: a suspended task does not run and so
  // cannot resume itself.
  if (!_taskArgument(hTask, quiet, false, &object, &result)) return result;
  result = _onTask("QX_resumeTask", object, [](Task* task) -> int32_t {
    // Clears the suspend bit alone. A task that is also held back for another reason keeps that
    // bit and stays not runnable.
    __atomic_fetch_and(&task->state, ~TASK_SUSPENDED, __ATOMIC_SEQ_CST);
    task->reschedule();
    return 0;
  });
  return _failed("QX_resumeTask", result, quiet, __LINE__);
}

int QX_triggerTask(int32_t hTask) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_triggerTask(hTask=%04x)", hTask);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, true, &object, &result)) return result;
  result = _onTask("QX_triggerTask", object, [](Task* task) -> int32_t {
    task->trigger();
    return 0;
  });
  return _failed("QX_triggerTask", result, quiet, __LINE__);
}

int QX_yieldTask() {
  if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_yieldTask()");
  const int32_t result = _atTaskLevel("QX_yieldTask", true, []() -> int32_t {
    Task* task = Task::current();
    // Set before reschedule(), so that the request to queue the task again is in place when the
    // scheduler makes its choice.
    task->requeue = 1;
    task->reschedule();
    return 0;
  });
  return _failed("QX_yieldTask", result, false, __LINE__);
}

int QX_sleepTask(int32_t delay) {
  if (_tracingOn != 0) _logApi(kMsgIdApi, "QX_sleepTask(delay=%d)", delay);
  if (delay < 0) return _bad(1, "Bad value for 1st parameter 'delay' (delay < 0)", __LINE__);
  const int32_t result = _atTaskLevel("QX_sleepTask", true, [delay]() -> int32_t {
    // A wait that runs out is the normal end of a sleep. Only the upper half of the result is
    // compared, so a timeout counts as success whatever its lower 16 bits hold. An early wake-up
    // with result 0 is success too, and other errors are passed on.
    const int32_t woken = Task::current()->waitForWakeup(delay);
    // The end of the delay is the success of a sleep.
    return (woken & 0xFFFF0000) == QXERROR_TIMEOUT ? 0 : woken;
  });
  return _failed("QX_sleepTask", result, false, __LINE__);
}

int QX_waitForTask(int32_t hTask, int32_t timeout, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_waitForTask(hTask=%04x, timeout=%d, flags=%d)", hTask, timeout, flags);
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, false, &object, &result)) return result;
  Task* task = object->getTask();
  if (task == nullptr) return _failed("QX_waitForTask", QXERROR_NOT_SUPPORTED, quiet, __LINE__);
  // join() needs a calling task to block, so a Windows thread gets a proxy here if it has none.
  // The object stays held in this frame for the whole wait.
  result = _atTaskLevel("QX_waitForTask", false, [task, timeout]() -> int32_t { return task->join(timeout); });
  return _failed("QX_waitForTask", result, quiet, __LINE__);
}

// ---- priorities ------------------------------------------------------------------------

namespace {

// The task whose priority an object stands for: hObject 0 the calling task,
// a task object its task, an object with a priority task that task. Other
// objects name no task.
Task* _priorityTarget(KrnlObject* object) {
  if (object == nullptr) return Task::current();
  if (object->getType() == kTypeTask) return static_cast<KrnlTask*>(object)->getTask();
  // Objects of other types take part through the _KrnlPrioritized interface, which only a
  // dynamic_cast can find from KrnlObject. A null result here or below ends in
  // QXERROR_NOT_SUPPORTED in the callers.
  if (auto* prioritized = dynamic_cast<_KrnlPrioritized*>(object)) return prioritized->getPriorityTask();
  return nullptr;
}

template <typename Operation>
int32_t _withPriorityTargets(const char* function, bool quiet, const Operation& operation) {
  const uint8_t level = _executionLevel();
  if (level == kLevelTask) return _failed(function, operation(), quiet, __LINE__);
  if (level == kLevelWindows) {
    // Checked only for Windows threads, before a proxy is made for them. A caller at task level is
    // itself proof that the dispatcher runs.
    if (int32_t code = _realTimeError()) return _reportError(code, "Real-Time not available", kSource, __LINE__);
    return _failed(function, _atTaskLevel(function, false, operation), quiet, __LINE__);
  }
  return _notHere(function, __LINE__);
}

}  // namespace

int QX_setTaskPriority(int32_t hObject, int32_t priority, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_setTaskPriority(hObject=%04x, priority=%d, flags=%08X)", hObject, priority, flags);
  }
  if (!quiet && _priorityOutside(priority)) return _badPriority(2, __LINE__);
  int32_t result = 0;
  KrnlObject* object = nullptr;
  _Held<KrnlObject> heldObject;
  // Handle 0 skips the lookup and leaves object null, which _priorityTarget takes as the calling
  // task. Null after a lookup is a failure instead, so the two cases have to be separated here.
  if (hObject != QX_INVALID_HANDLE && (object = (heldObject = _lookup(hObject, 0, 1, "hObject", &result)).get()) == nullptr)
    return result;
  if (_priorityOutside(priority)) return _badCode(2);
  return _withPriorityTargets("QX_setTaskPriority", quiet, [object, priority]() -> int32_t {
    // Resolved inside the lambda on purpose: with a null object it reads Task::current(), which on
    // a Windows thread names the proxy only once the body runs at task level.
    Task* task = _priorityTarget(object);
    return task != nullptr ? task->setPriority(priority) : QXERROR_NOT_SUPPORTED;
  });
}

int QX_setTaskPriorityRelative(int32_t hObject, int32_t hRelative, int32_t distance, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_setTaskPriorityRelative(hObject=%04x, hRelative=%04x, distance=%d, flags=%08X)", hObject,
            hRelative, distance, flags);
  }
  // A distance of 0 is allowed, and so is QX_TASK_PRIORITY_MAX - 1. It is computed once, since
  // loud calls report it and quiet calls return the plain code further down.
  const bool distanceOutside = distance < 0 || distance > QX_TASK_PRIORITY_MAX - 1;
  if (!quiet) {
    if (hRelative == QX_INVALID_HANDLE) {
      return _bad(2, "Bad value for 2nd parameter 'hRelative' (hRelative == QX_INVALID_HANDLE)", __LINE__);
    }
    if (distanceOutside) {
      return _bad(3, "Bad value for 3rd parameter 'distance' (distance < 0 || distance > 253)", __LINE__);
    }
  }
  int32_t result = 0;
  KrnlObject* object = nullptr;
  _Held<KrnlObject> heldObject;
  if (hObject != QX_INVALID_HANDLE && (object = (heldObject = _lookup(hObject, 0, 1, "hObject", &result)).get()) == nullptr)
    return result;
  // hRelative has no meaning for 0. A quiet call that passes 0 gets here and is left to the
  // lookup.
  _Held<KrnlObject> heldRelative = _lookup(hRelative, 0, 2, "hRelative", &result);
  KrnlObject* relative = heldRelative;
  if (relative == nullptr) return result;
  if (distanceOutside) return _badCode(3);
  return _withPriorityTargets("QX_setTaskPriorityRelative", quiet, [object, relative, distance]() -> int32_t {
    Task* task = _priorityTarget(object);
    Task* reference = _priorityTarget(relative);
    // Both objects must lead to a task; one that does not ends the call before any priority is
    // changed.
    if (task == nullptr || reference == nullptr) return QXERROR_NOT_SUPPORTED;
    return task->setPriorityRelative(reference, distance);
  });
}

int QX_getTaskPriority(int32_t hObject, int32_t* pPriority, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_getTaskPriority(hObject=%04x, pPriority=%p, flags=%08X)", hObject,
            static_cast<void*>(pPriority), flags);
  }
  if (!quiet && pPriority == nullptr) {
    return _bad(2, "Bad value for 2nd parameter 'pPriority' (pPriority == null)", __LINE__);
  }
  int32_t result = 0;
  KrnlObject* object = nullptr;
  _Held<KrnlObject> heldObject;
  if (hObject != QX_INVALID_HANDLE && (object = (heldObject = _lookup(hObject, 0, 1, "hObject", &result)).get()) == nullptr)
    return result;
  if (pPriority == nullptr) return _badCode(2);
  int32_t priority = 0;
  result = _withPriorityTargets("QX_getTaskPriority", quiet, [object, &priority]() -> int32_t {
    Task* task = _priorityTarget(object);
    if (task == nullptr) return QXERROR_NOT_SUPPORTED;
    // Reports the base priority. QX_getCurrentContext gives the effective one, so the two may
    // differ for the same task.
    priority = task->basePriority;
    return 0;
  });
  // The value is first put into a local variable and copied out here, after the task-level part
  // has ended, so that the caller's memory is written at the caller's own level.
  return result != 0 ? result : _store(pPriority, priority);
}

int QX_setTaskPrio(int32_t hTask, int32_t newPrio, int32_t* pOldPrio) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (!quiet) {
    _logWarning("QX_setTaskPrio is obsolete, do not use it anymore");
    if (_tracingOn != 0) {
      _logApi(kMsgIdApi, "QX_setTaskPrio(hTask=%04x, newPrio=%d, pOldPrio=%p)", hTask, newPrio,
              static_cast<void*>(pOldPrio));
    }
    if (hTask == QX_INVALID_HANDLE) {
      return _bad(1, "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pOldPrio == nullptr) return _bad(3, "Bad value for 3rd parameter 'pOldPrio' (pOldPrio == null)", __LINE__);
  }
  _logWarning("Do not use obsolete function 'QX_setTaskPrio'!");
  int32_t result = 0;
  _Held<KrnlTask> object = _lookupTask(hTask, 1, "hTask", &result);
  if (object == nullptr) return result;
  Task* task = object->getTask();
  if (task == nullptr) return _failed("QX_setTaskPrio", QXERROR_NOT_SUPPORTED, quiet, __LINE__);
  // The old interface never checked the new priority; one outside the range
  // must still not reach the scheduler.
  if (_priorityOutside(newPrio)) {
    return quiet ? _badCode(2) : _badPriority(2, __LINE__);
  }
  if (pOldPrio == nullptr) return _badCode(3);
  // Must be read before setPriority() replaces it. The old value is handed out only when the
  // change succeeded.
  const int32_t old = task->relativePriority;
  result = task->setPriority(newPrio);
  if (result == 0) result = _store(pOldPrio, old);
  return _failed("QX_setTaskPrio", result, quiet, __LINE__);
}

// ---- state and enumeration --------------------------------------------------------------

namespace {

uint32_t _taskState(Task* task) {
  // A task on a CPU answers 4, whatever its state word says. Otherwise the word is loaded once, so
  // that the test and the result come from the same value: no blocking bit gives 2, and set bits
  // are returned as they are.
  if (task->isActive()) return kTaskOnCpu;
  const uint32_t state = __atomic_load_n(&task->state, __ATOMIC_SEQ_CST);
  return (state & kTaskNotRunnable) == 0 ? kTaskRunnable : (state & kTaskNotRunnable);
}

}  // namespace

int QX_getTaskState(int32_t hTask, uint32_t* pTaskState, int32_t* pExitCode) {
  const bool quiet = _isQuiet(hTask);
  hTask = _withoutQuiet(hTask);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_getTaskState(hTask=%04x, pTaskState=%p, pExitCode=%p)", hTask,
            static_cast<void*>(pTaskState), static_cast<void*>(pExitCode));
  }
  if (!quiet && pTaskState == nullptr) {
    return _bad(2, "Bad value for 2nd parameter 'pTaskState' (pTaskState == null)", __LINE__);
  }
  int32_t result = 0;
  _Held<KrnlTask> object;
  if (!_taskArgument(hTask, quiet, true, &object, &result)) return result;
  if (pTaskState == nullptr) return _badCode(2);
  uint32_t state = 0;
  int32_t exitCode = 0;
  result = _onTask("QX_getTaskState", object, [&state, &exitCode](Task* task) -> int32_t {
    state = _taskState(task);
    exitCode = int32_t(task->exitCode);
    return 0;
  });
  if (result == 0) result = _store(pTaskState, state);
  // The exit code is optional. It is read together with the state, and for a task that has not
  // ended it is just the current content of the field.
  if (result == 0 && pExitCode != nullptr) result = _store(pExitCode, exitCode);
  return _failed("QX_getTaskState", result, quiet, __LINE__);
}

namespace {

struct _TaskEntry {
  int32_t handle;
  int32_t taskId;
  _string<char> name;
};

// Every task object of the calling process, in handle-table order. Names
// and ids are taken while the table is held: an object that goes after the
// lock is let go leaves the copy intact.
_Vector<_TaskEntry> _collectProcessTasks() {
  _Vector<_TaskEntry> tasks;
  HandleSvc* service = _handleSvc();
  if (service == nullptr) return tasks;
  Process* caller = Process::current();
  // Held over the whole walk, so that neither the table nor the objects in it change between the
  // test of a slot and the copy of its name.
  const bool held = service->lock.request();
  const HandleTable* table = __atomic_load_n(&service->current, __ATOMIC_SEQ_CST);
  // Starts at 1, as handle 0 is the invalid handle and slot 0 is not looked at.
  for (int32_t i = 1; i < table->count; ++i) {
    KrnlHandle* object = table->slots[i];
    if (object == nullptr || object->type != kTypeTask || object->owner != caller || object->terminated) continue;
    // The cast down to KrnlTask is valid only after the type test above. An object without a task
    // is still listed, with task id 0.
    Task* task = static_cast<KrnlTask*>(static_cast<KrnlObject*>(object))->getTask();
    tasks.append(_TaskEntry{object->handle, task != nullptr ? task->id : 0, object->name});
  }
  if (held) service->lock.release();
  return tasks;
}

}  // namespace

int QX_enumTasks(int32_t index, char* pNameBuf, int32_t* pTaskId, int32_t* pHandle, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_enumTasks(index=%d, pNameBuf=%p, pTaskId=%p, pHandle=%p, flags=%08X)", index,
            static_cast<void*>(pNameBuf), static_cast<void*>(pTaskId), static_cast<void*>(pHandle), flags);
  }
  if (!quiet) {
    if (pNameBuf == nullptr) return _bad(2, "Bad value for 2nd parameter 'pNameBuf' (pNameBuf == null)", __LINE__);
    if (pTaskId == nullptr) return _bad(3, "Bad value for 3rd parameter 'pTaskId' (pTaskId == null)", __LINE__);
    if (pHandle == nullptr) return _bad(4, "Bad value for 4th parameter 'pHandle' (pHandle == null)", __LINE__);
  }
  if (pNameBuf == nullptr) return _badCode(2);
  if (pTaskId == nullptr) return _badCode(3);
  if (pHandle == nullptr) return _badCode(4);
  // Each call takes a new snapshot. Between two calls tasks may come or go and shift the rest, so
  // a caller counting index upwards can miss one or see one twice. It can stop at
  // QXERROR_NOT_FOUND.
  _Vector<_TaskEntry> tasks = _collectProcessTasks();
  const int32_t count = tasks.size();
  // Negative indexes count from the end: with three tasks -1 becomes 2, the last one, while -4
  // becomes -1 and is not found.
  if (index < 0) index += count;
  int32_t result = 0;
  // The range test has to come first, because the length test after it reads tasks[index].
  if (index < 0 || index >= count) {
    result = QXERROR_NOT_FOUND;
  } else if (tasks[index].name.length() > kNameBufferSize - 1) {
    result = QXERROR_NAME_TOO_LONG;
  }
  if (result != 0) {
    _store(pHandle, 0);
    return _failed("QX_enumTasks", result, quiet, __LINE__);
  }
  const _TaskEntry& entry = tasks[index];
  // Zeroing the buffer supplies the terminator that memcpy leaves out, and keeps leftover stack
  // content from reaching the caller.
  char name[kNameBufferSize] = {};
  std::memcpy(name, entry.name.c_str(), size_t(entry.name.length()));
  // All 256 bytes are written even for a short name, so the caller's buffer must have that size.
  if (nt::copyToUser(pNameBuf, name, sizeof name) != 0) result = QXERROR_INVALID_ADDRESS;
  if (result == 0) result = _store(pTaskId, entry.taskId);
  if (result == 0) result = _store(pHandle, entry.handle);
  return _failed("QX_enumTasks", result, quiet, __LINE__);
}

int QX_getTaskContext(int32_t hTask, ::QXDebugMonitorContext* pTaskContext, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_getTaskContext(hTask=%04x, pTaskContext=%p, flags=%08X)", hTask,
            static_cast<void*>(pTaskContext), flags);
  }
  if (!quiet) {
    if (hTask == QX_INVALID_HANDLE) {
      return _bad(1, "Bad value for 1st parameter 'hTask' (hTask == QX_INVALID_HANDLE)", __LINE__);
    }
    if (pTaskContext == nullptr) {
      return _bad(2, "Bad value for 2nd parameter 'pTaskContext' (pTaskContext == null)", __LINE__);
    }
    // Reads just the leading size field, which tells whether caller and driver agree on the
    // layout. Quiet calls skip this test, and the full record is written for them all the same.
    uint32_t structSize = 0;
    if (nt::copyFromUser(&structSize, pTaskContext, sizeof structSize) != 0 ||
        structSize != sizeof(::QXDebugMonitorContext)) {
      return _bad(2,
                  "Member 'structSize' in QXDebugMonitorContext must be set correctly for 2nd parameter "
                  "'pTaskContext' or kernel version too old",
                  __LINE__);
    }
  }
  int32_t result = 0;
  _Held<KrnlTask> object = _lookupTask(hTask, 1, "hTask", &result);
  if (object == nullptr) return result;
  if (pTaskContext == nullptr) return _badCode(2);
  // Once more through its own handle: the object may have left the table.
  // The hold taken by the lookup keeps it alive either way.
  if (_referenceHandle(object->getHandle()).get() != object) {
    return _failed("QX_getTaskContext", QXERROR_INVALID_HANDLE, quiet, __LINE__);
  }
  // Starts zeroed, so fields that getContext() does not fill reach the caller as 0.
  QXDebugMonitorContext record{};
  object->getContext(&record);
  result = nt::copyToUser(pTaskContext, &record, sizeof record) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  return _failed("QX_getTaskContext", result, quiet, __LINE__);
}

// ---- processors and the calling context ---------------------------------------------

int QX_setTargetProcessor(int32_t processor, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_setTargetProcessor(processor=%d, flags=%08X)", processor, flags);
  // Without real-time support there is nothing to choose from. The call ends here, before a CPU
  // could be booted for it.
  if (int32_t code = _realTimeError()) return _reportError(code, "Real-time could not be aquired", kSource, __LINE__);
  // The default flag overrides the processor argument, which is then ignored.
  const int32_t result = _setTargetProcessor((flags & kTargetDefaultFlag) != 0 ? kDefaultRealTimeCpu : processor);
  return _failed("QX_setTargetProcessor", result, quiet, __LINE__);
}

int QX_getCurrentProcessor(int32_t* pProcessor, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_getCurrentProcessor(pProcessor=%p, flags=%08X)", static_cast<void*>(pProcessor), flags);
  }
  if (pProcessor == nullptr) {
    return quiet ? _badCode(1) : _bad(1, "Bad value for 1st parameter 'pProcessor' (pProcessor == null)", __LINE__);
  }
  // One call answers two questions: with the count flag it stores the number of CPUs, otherwise
  // the index of the CPU executing this line. A thread may have moved by the time it reads that
  // index.
  const int32_t value = (flags & kCurrentProcessorCount) != 0 ? _cpuCount() : machine::currentCpuIndex();
  return _failed("QX_getCurrentProcessor", _store(pProcessor, value), quiet, __LINE__);
}

namespace {

// Translates internal levels into the numbers callers see: 0 for a Windows thread, 1 and 2 for
// dispatch level and above, 3 for a task, 4 for the four levels grouped last, and -1 for a level
// not listed.
int32_t _contextLevel(uint8_t level) {
  switch (level) {
    case kLevelWindows:
      return 0;
    case kLevelDispatch:
      return 1;
    case kLevelAboveDispatch:
      return 2;
    case kLevelTask:
      return 3;
    case 6:
    case kLevelDispatcher:
    case kLevelIpi:
    case 9:
      return 4;
    default:
      return -1;
  }
}

}  // namespace

int QX_getCurrentContext(QXContextInformation* pContextInfo, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) {
    _logApi(kMsgIdApi, "QX_getCurrentContext(pContextInfo=%p, flags=%08X)", static_cast<void*>(pContextInfo), flags);
  }
  uint32_t structSize = 0;
  const bool readable =
      pContextInfo != nullptr && nt::copyFromUser(&structSize, pContextInfo, sizeof structSize) == 0;
  constexpr uint32_t kLong = sizeof(QXContextInformation);
  // The short layout ends just before stackSize. Loud calls must pass the long size, whereas quiet
  // calls may pass either.
  constexpr uint32_t kShort = offsetof(QXContextInformation, stackSize);
  if (!quiet) {
    if (pContextInfo == nullptr) {
      return _bad(1, "Bad value for 1st parameter 'pContextInfo' (pContextInfo == null)", __LINE__);
    }
    if (!readable || structSize != kLong) {
      return _bad(1,
                  "Member 'structSize' in QXContextInformation must be set correctly for 1st parameter "
                  "'pContextInfo' or kernel version too old",
                  __LINE__);
    }
  }
  if (!readable || (structSize != kLong && structSize != kShort)) {
    return _failed("QX_getCurrentContext", _badCode(1), quiet, __LINE__);
  }
  QXContextInformation record{};
  record.structSize = structSize;
  record.contextLevel = _contextLevel(_executionLevel());
  record.processor = uint32_t(machine::currentCpuIndex());
  // Outside a task the handle, priority and stack fields keep the zeros of the initialisation.
  if (Task* task = Task::current()) {
    // A task without a handle object, such as one the driver made for itself, is shown with hTask
    // 0 but with its real priority and stack use.
    auto* object = static_cast<KrnlTask*>(task->handleObject);
    record.hTask = object != nullptr ? uint32_t(object->getHandle()) : 0;
    record.priority = task->effectivePriority;
    record.stackSize = task->stackSize();
    record.stackUsed = task->stackUsed();
  }
  // Copies just as many bytes as the caller declared. With the short layout the stack fields are
  // left off, so nothing is written past the end of the caller's structure.
  const int32_t result = nt::copyToUser(pContextInfo, &record, structSize) == 0 ? 0 : QXERROR_INVALID_ADDRESS;
  return _failed("QX_getCurrentContext", result, quiet, __LINE__);
}

int QX_setTaskStackSize(int32_t size, int32_t flags) {
  const bool quiet = _isQuiet(flags);
  if (_traced(quiet)) _logApi(kMsgIdApi, "QX_setTaskStackSize(size=%d, flags=%08X)", size, flags);
  return _failed("QX_setTaskStackSize", _setTaskStackSize(size), quiet, __LINE__);
}

}  // namespace QXC
