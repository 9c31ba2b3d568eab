/*
 * Implements thread creation and control, thread-local slots, and identity queries for PE code on
 * top of kernel tasks. Functions that take a thread handle resolve it through _thread, which
 * separates the pseudo handles from records in the process's handle table. CreateThread and
 * OpenThread add handles to that table, and the other functions read them back. State is found
 * through the current W32Process and W32Thread, so a caller without them gets a failure value or,
 * in ExitThread, a plain task exit.
 */
#include "w32/core/processthreadsexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"
#include "w32/core/w32sync.h"
#include "w32/core/w32thread.h"
#include "w32/core/w32threadtask.h"

#include "cpl/errorreport.h"
#include "kclosure.h"
#include "hw/debuglog.h"
#include "kernel/task.h"
#include "krnl0lib/realtime/clocksvc.h"
#include "qxerror.h"

#include <cstring>

namespace QXC::W32 {
namespace {

constexpr const char* kSource = "core_procthreads";
constexpr uint32_t kRealtimePriorityClass = 0x100;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kCreateSuspended = 0x4;

// The thread a handle value names: pseudo handles first, then the
// validation; kind tells which it was.
enum class _Named { processPseudo, threadPseudo, invalid, thread };
// Pseudo handles are fixed values that stand for the caller, not table entries, so they must be
// recognized before validation. The kind check makes the downcast valid, since the table can hold
// other counted objects. The out pointer is set only for the thread result and stays null
// otherwise.
_Named _thread(uint64_t value, W32Thread** thread) {
  *thread = nullptr;
  if (int64_t(value) == kW32CurrentProcess) return _Named::processPseudo;
  if (int64_t(value) == kW32CurrentThread) return _Named::threadPseudo;
  W32CountedObject* object = W32ObjectHandle::validate(value);
  if (object == nullptr || object->kind != kW32Thread) return _Named::invalid;
  *thread = static_cast<W32Thread*>(object);
  return _Named::thread;
}

}  // namespace

// The thread attributes are ignored. The new thread inherits the caller's effective priority, and
// it also takes the caller's stack size when the request is 0 or does not fit a positive int32_t:
// 0x10000 is used as given, 0x80000000 is not.
QXC_W32_MS uint64_t ApiCoreProcessThreads::CreateThread(void*, uint64_t stackSize, void* start, void* parameter,
                                                        uint32_t flags, uint32_t* threadId) {
  if (start == nullptr) return 0;
  W32Process* process = W32Process::current();
  Task* caller = Task::current();
  if (process == nullptr || caller == nullptr) return 0;
  const int32_t stack = stackSize != 0 && stackSize <= 0x7FFFFFFF ? int32_t(stackSize) : caller->stackSize();
  _Ptr<W32ThreadTask> thread(new W32ThreadTask(process, caller->effectivePriority, stack));
  if (!thread->hasTask()) {
    // The record would never run: no handle for it.
    _setLastError(kErrorNotEnoughMemory);
    return 0;
  }
  // The handle exists before the thread starts, so the record is already in the table when its
  // code first runs. The local counted pointer keeps the record usable for getThreadId even if the
  // thread has ended by then.
  const uint64_t handle = process->handles.add(thread.get(), false);
  thread->start(reinterpret_cast<W32ThreadTask::StartRoutine>(start), parameter, (flags & kCreateSuspended) != 0);
  if (threadId != nullptr) *threadId = thread->getThreadId();
  return handle;
}

QXC_W32_MS void ApiCoreProcessThreads::ExitThread(uint32_t exitCode) {
  W32Process* process = W32Process::current();
  // Without a Win32 process there is no thread manager to go through, so the bare task is ended;
  // that call does not return.
  if (process == nullptr) Task::exitCurrent(exitCode);
  _exitW32Thread(process->threads, exitCode);
}

// Reports the call, then ends the calling thread only, through ExitThread.
QXC_W32_MS void ApiCoreProcessThreads::ExitProcess(uint32_t exitCode) {
  _reportError(QXERROR_NOT_IMPLEMENTED, "W32::ApiCoreProcessThreads::ExitProcess called. ", kSource, __LINE__);
  ExitThread(exitCode);
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetThreadId(uint64_t value) {
  W32Thread* thread = nullptr;
  // The process pseudo handle names no thread and yields 0 quietly, while an invalid handle yields
  // 0 with a warning. Only the last case leaves the switch, so thread is non-null below.
  switch (_thread(value, &thread)) {
    case _Named::processPseudo:
      return 0;
    case _Named::threadPseudo:
      return GetCurrentThreadId();
    case _Named::invalid:
      _logWarning("W32::ApiCoreProcessThreads::GetThreadId; invalid handle %p, return 0", reinterpret_cast<void*>(value));
      return 0;
    case _Named::thread:
      break;
  }
  return thread->getThreadId();
}

// On success the result is whatever the record's suspend returns; 0xFFFFFFFF is the failure value.
// Pseudo handles fail too, without a warning, so a thread that means itself needs a real handle,
// such as OpenThread gives for its own id.
QXC_W32_MS uint32_t ApiCoreProcessThreads::SuspendThread(uint64_t value) {
  W32Thread* thread = nullptr;
  const _Named named = _thread(value, &thread);
  if (named == _Named::invalid) {
    _logWarning("W32::ApiCoreProcessThreads::SuspendThread; invalid handle %p, return -1",
                reinterpret_cast<void*>(value));
  }
  if (named != _Named::thread) return 0xFFFFFFFF;
  // Holds a counted pointer during the call, because the handle may be closed while the operation
  // is under way.
  _Ptr<W32CountedObject> held(thread);
  return thread->suspend();
}

// Counterpart of SuspendThread, with the same handle rules and failure value.
QXC_W32_MS uint32_t ApiCoreProcessThreads::ResumeThread(uint64_t value) {
  W32Thread* thread = nullptr;
  const _Named named = _thread(value, &thread);
  if (named == _Named::invalid) {
    _logWarning("W32::ApiCoreProcessThreads::ResumeThread; invalid handle %p, return -1",
                reinterpret_cast<void*>(value));
  }
  if (named != _Named::thread) return 0xFFFFFFFF;
  _Ptr<W32CountedObject> held(thread);
  return thread->resume();
}

QXC_W32_MS int32_t ApiCoreProcessThreads::GetExitCodeThread(uint64_t value, uint32_t* exitCode) {
  if (exitCode == nullptr) return 0;
  W32Thread* thread = nullptr;
  const _Named named = _thread(value, &thread);
  if (named == _Named::invalid) {
    _logWarning("W32::ApiCoreProcessThreads::GetExitCodeThread; invalid handle %p, return -1",
                reinterpret_cast<void*>(value));
  }
  // On failure *exitCode is left as it was.
  if (named != _Named::thread) return 0;
  // The exit code of a thread is not kept.
  *exitCode = 0;
  return 1;
}

// Finds a thread by id among the records that have a handle in this process; a thread with no
// handle there is found only if it is the caller itself. Access and inherit are ignored.
QXC_W32_MS uint64_t ApiCoreProcessThreads::OpenThread(uint32_t, int32_t, uint32_t threadId) {
  W32Process* process = W32Process::current();
  W32Thread* self = W32Thread::current();
  if (process == nullptr || self == nullptr) return 0;
  if (threadId == self->getThreadId()) return process->handles.add(self, false);
  // The kind is tested before the cast, as the search also passes over handles of other objects.
  auto ofThread = [threadId](W32ObjectHandle* handle) -> bool {
    W32CountedObject* object = handle->object.get();
    return object != nullptr && object->kind == kW32Thread && static_cast<W32Thread*>(object)->threadId == threadId;
  };
  _LambdaClosure<decltype(ofThread), decltype(&decltype(ofThread)::operator())> predicate(ofThread);
  const uint64_t found = process->handles.find(predicate);
  if (found == 0) return 0;
  // The search yields a handle value, so it is validated again before use. The caller then gets a
  // handle of its own and can close it without affecting the one found.
  W32CountedObject* object = W32ObjectHandle::validate(found);
  return object != nullptr ? process->handles.add(object, false) : 0;
}

QXC_W32_MS int64_t ApiCoreProcessThreads::GetCurrentProcess() { return kW32CurrentProcess; }
QXC_W32_MS int64_t ApiCoreProcessThreads::GetCurrentThread() { return kW32CurrentThread; }

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetCurrentProcessId() {
  Process* process = Process::current();
  return process != nullptr ? uint32_t(process->processId) : 0;
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetCurrentThreadId() {
  W32Thread* thread = W32Thread::current();
  return thread != nullptr ? thread->getThreadId() : 0;
}

// The same class is reported for every handle, valid or not.
QXC_W32_MS uint32_t ApiCoreProcessThreads::GetPriorityClass(uint64_t) { return kRealtimePriorityClass; }

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetProcessId(int64_t process) {
  // Any value other than the pseudo handle is taken as the id itself, cut to 32 bits.
  return process == kW32CurrentProcess ? GetCurrentProcessId() : uint32_t(process);
}

QXC_W32_MS void ApiCoreProcessThreads::GetStartupInfoW(void* info) {
  W32Process* process = W32Process::current();
  if (process == nullptr || info == nullptr) return;
  // Copies a fixed number of bytes, so info must have room for kStartupInfoSize.
  std::memcpy(info, &process->startupInfoW, W32Process::kStartupInfoSize);
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TerminateProcess(uint64_t, uint32_t) {
  _reportError(QXERROR_NOT_IMPLEMENTED, "Unsupported WinAPI function TerminateProcess called.", kSource, __LINE__);
  return 0;
}

// A thread that spins on it yields for the first 50 us of a burst, then
// sleeps 50, 100, 200 us and so on until 8 ms after the burst began, so it
// never burns a real-time CPU.
QXC_W32_MS int32_t ApiCoreProcessThreads::SwitchToThread() {
  // Times are in units of 100 ns: 80000 is 8 ms and 500 is 50 us.
  constexpr int64_t kBurst = 80000;
  constexpr int64_t kYielding = 500;
  constexpr int32_t kLongestBackOff = 20;
  W32Thread* thread = W32Thread::current();
  Task* task = Task::current();
  if (thread == nullptr || task == nullptr) return 0;
  const int64_t now = _masterTime();
  // lastSwitchTime marks the start of the burst, not the latest call. It moves only here, together
  // with the reset of the back-off.
  if (now > thread->lastSwitchTime + kBurst) {
    thread->lastSwitchTime = now;
    thread->switchBackOff = 0;
  }
  if (now < thread->lastSwitchTime + kYielding) {
    task->requeue = 1;
    task->reschedule();
    return 1;
  }
  // Back-off counts 0, 1 and 3 sleep 500, 1000 and 4000 units. The cap keeps the shift within
  // int32_t: 500 << 20 is 524288000.
  const int32_t shift = thread->switchBackOff < kLongestBackOff ? thread->switchBackOff : kLongestBackOff;
  _taskSleep(int32_t(kYielding << shift));
  ++thread->switchBackOff;
  return 1;
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::TlsAlloc() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->threads.tlsAlloc(W32ThreadMgr::kTls) : W32ThreadMgr::kNoIndex;
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TlsFree(uint32_t index) {
  W32Process* process = W32Process::current();
  if (process == nullptr || !process->threads.tlsFree(index, W32ThreadMgr::kTls)) {
    _logWarning("W32::ApiCoreProcessThreads::TlsFree; index = %d failed, return 0", int32_t(index));
    return 0;
  }
  return 1;
}

// The slot belongs to the calling thread, so one index gives each thread its own value. Only the
// range is checked; passing an index obtained from TlsAlloc is up to the caller.
QXC_W32_MS void* ApiCoreProcessThreads::TlsGetValue(uint32_t index) {
  W32Thread* thread = W32Thread::current();
  if (index >= W32Thread::kSlots || thread == nullptr) {
    _logWarning("W32::ApiCoreProcessThreads::TlsGetValue; index = %d failed, return NULL", int32_t(index));
    _setLastError(kErrorAccessDenied);
    return nullptr;
  }
  // A stored null is a legal value, so the last error is cleared to let the caller tell it from a
  // failure.
  _setLastError(0);
  return thread->tlsSlots[index];
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TlsSetValue(uint32_t index, void* value) {
  if (index >= W32Thread::kSlots) return 0;
  W32Thread* thread = W32Thread::current();
  if (thread == nullptr) return 0;
  thread->tlsSlots[index] = value;
  return 1;
}

}  // namespace QXC::W32
