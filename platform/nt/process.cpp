/*
 * Keeps the process and thread records of an emulated Windows instance and implements the Ps, Ke,
 * Ex and Io routines that drivers use to query and change them. A host thread finds its record
 * through a thread-local slot; one without a record for the current instance is adopted into the
 * host process on first use. Records are reference-counted objects whose final dereference takes
 * them out of the id tables. One mutex guards the tables, the notification lists and the counters
 * of running routines and system threads, and it is released before driver callbacks run. System
 * threads run on detached host threads, and C++ exceptions carry their termination and bug checks
 * to the top frame.
 */
#include "nt/process.h"

#include "nt/bugcheck.h"
#include "nt/io.h"
#include "nt/irql.h"
#include "nt/machine_link.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/seh.h"
#include "nt/system.h"

#include "machine/cpu.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace nt {

namespace {

// Thrown by PsTerminateSystemThread; caught at the top of the thread.
struct ThreadExit {
  NTSTATUS status;
};

// The calling host thread's record in the current Windows instance. A record
// of an earlier instance (a test's main thread outliving one) is ignored.
struct ThreadSlot {
  ETHREAD* thread = nullptr;
  uint64_t generation = 0;
  // Compares generations rather than trusting the pointer, because the destructor of an earlier
  // instance's manager has already deleted the record the slot may still name.
  bool mine() const {
    Windows* current = Windows::current();
    return thread != nullptr && current != nullptr && current->generation() == generation;
  }
  // Runs when the host thread ends and releases an adopted thread's record. For threads from
  // startSystemThread the slot is already empty by then, so nothing is released twice.
  ~ThreadSlot() {
    if (mine()) Windows::current()->processes().releaseCurrentThread(STATUS_SUCCESS);
  }
};
thread_local ThreadSlot slot;
// Notification calls under way on this host thread.
thread_local int routineDepth = 0;

// Applies to the process list and the thread list separately: with 64 routines registered in one
// of them, the next distinct one gets STATUS_INSUFFICIENT_RESOURCES.
constexpr size_t maxNotifyRoutines = 64;

}  // namespace

// Both processes are created while host_ is still null, so neither has a parent id. Processes
// created later get the host process as their parent.
ProcessManager::ProcessManager() {
  system_ = createProcess("System", Token{true, true}, false);
  host_ = createProcess("host", Token{true, false}, false);
}

ProcessManager::~ProcessManager() {
  // Whatever is still referenced goes with the instance; the object manager
  // is destroyed right after and runs no destructors of its own.
  for (auto& [id, thread] : threads_) delete thread;
  for (auto& [id, process] : processes_) delete process;
  threads_.clear();
  processes_.clear();
}

EPROCESS* ProcessManager::createProcess(const std::string& imageName, const Token& token,
                                        bool is32Bit) {
  auto* process = new EPROCESS();
  initializeDispatcherHeader(&process->Header, ProcessObject, 0);
  process->imageName = imageName;
  process->token = token;
  process->is32Bit = is32Bit;
  process->hostPid = getpid();
  HANDLE parent;
  {
    std::lock_guard guard(lock_);
    // Processes and threads draw ids from the same counter, so an id never names both. If nextId_
    // is 8, this process becomes 8 and the next process or thread 12.
    process->UniqueProcessId = reinterpret_cast<HANDLE>(nextId_);
    nextId_ += 4;
    parent = host_ != nullptr ? host_->UniqueProcessId : nullptr;
    process->InheritedFromUniqueProcessId = parent;
    processes_[process->UniqueProcessId] = process;
  }
  auto& objects = windows().objects();
  // The callback runs when the last reference goes and takes lock_ itself. That mutex is not
  // recursive, so code holding lock_ must not drop what could be a final reference.
  objects.insert(process, &processObjectType, [this](void* body) {
    auto* p = static_cast<EPROCESS*>(body);
    {
      std::lock_guard guard(lock_);
      processes_.erase(p->UniqueProcessId);
    }
    delete p;
  });
  // One reference for the process table (dropped at exit), one for the caller.
  objects.reference(process);
  // Runs after the table entry and both references exist, so a routine can already look the new
  // process up by its id.
  callRoutines(processNotify_, [&](PCREATE_PROCESS_NOTIFY_ROUTINE routine) {
    routine(parent, process->UniqueProcessId, TRUE);
  });
  return process;
}

void ProcessManager::exitProcess(EPROCESS* process, NTSTATUS status) {
  // The atomic exchange lets just the first caller through; a second exit would drop the table's
  // reference twice.
  if (process->exiting.exchange(true)) return;
  process->exitStatus = status;
  // Exit routines run before the views are released and before waiters wake. The exiting flag is
  // already set, so looking this id up from a routine fails.
  callRoutines(processNotify_, [&](PCREATE_PROCESS_NOTIFY_ROUTINE routine) {
    routine(process->InheritedFromUniqueProcessId, process->UniqueProcessId, FALSE);
  });
  windows().memory().releaseProcessViews(process);
  signalObject(&process->Header);
  // Drops the table's reference. The entry itself stays in processes_ until other holders let go,
  // which is why lookupProcess tests exiting as well.
  windows().objects().dereference(process);
}

// Returns the process with a reference the caller must drop, or null for an unknown id or a
// process that has begun to exit.
EPROCESS* ProcessManager::lookupProcess(HANDLE id) {
  std::lock_guard guard(lock_);
  auto it = processes_.find(id);
  if (it == processes_.end() || it->second->exiting) return nullptr;
  windows().objects().reference(it->second);
  return it->second;
}

// Creates the record and its table entry but binds it to no host thread; the caller fills the slot
// and sends the create notification.
ETHREAD* ProcessManager::newThread(EPROCESS* process, bool systemThread) {
  auto* thread = new ETHREAD();
  initializeDispatcherHeader(&thread->Header, ThreadObject, 0);
  thread->process = process;
  thread->systemThread = systemThread;
  {
    std::lock_guard guard(lock_);
    thread->Cid.UniqueProcess = process->UniqueProcessId;
    thread->Cid.UniqueThread = reinterpret_cast<HANDLE>(nextId_);
    nextId_ += 4;
    threads_[thread->Cid.UniqueThread] = thread;
  }
  windows().objects().insert(thread, &threadObjectType, [this](void* body) {
    auto* t = static_cast<ETHREAD*>(body);
    {
      std::lock_guard guard(lock_);
      threads_.erase(t->Cid.UniqueThread);
    }
    delete t;
  });
  return thread;
}

ETHREAD* ProcessManager::adoptCurrentThread(EPROCESS* process, bool systemThread) {
  ETHREAD* thread = newThread(process, systemThread);
  // The slot is filled before the routines are notified: a routine that calls PsGetCurrentThread
  // would otherwise find no record and adopt the thread again.
  slot.thread = thread;
  slot.generation = windows().generation();
  if (!onDedicatedCpu()) ensureOnWindowsCpu();
  notifyThread(thread, true);
  return thread;
}

ETHREAD* ProcessManager::currentThread() {
  if (slot.mine()) return slot.thread;
  // A stale pointer is dropped without a dereference, since its record went with the earlier
  // instance.
  slot.thread = nullptr;
  return adoptCurrentThread(host_, false);
}

void ProcessManager::releaseCurrentThread(NTSTATUS exitStatus) {
  ETHREAD* thread = slot.thread;
  if (thread == nullptr) return;
  // Exit routines run while the slot is still set, so they see the ending thread as the current
  // one.
  notifyThread(thread, false);
  signalObject(&thread->Header);
  // The slot is cleared before the dereference, which may delete the record.
  slot.thread = nullptr;
  slot.generation = 0;
  windows().objects().dereference(thread);
}

// Returns the thread with a reference for the caller. Unlike lookupProcess it has no exit test, so
// an ended thread is found as long as something still references it.
ETHREAD* ProcessManager::lookupThread(HANDLE id) {
  std::lock_guard guard(lock_);
  auto it = threads_.find(id);
  if (it == threads_.end()) return nullptr;
  windows().objects().reference(it->second);
  return it->second;
}

void ProcessManager::notifyThread(ETHREAD* thread, bool create) {
  callRoutines(threadNotify_, [&](PCREATE_THREAD_NOTIFY_ROUTINE routine) {
    routine(thread->Cid.UniqueProcess, thread->Cid.UniqueThread, create ? TRUE : FALSE);
  });
}

template <typename Routine, typename Call>
void ProcessManager::callRoutines(const std::vector<Routine>& list, Call call) {
  std::vector<Routine> routines;
  {
    std::lock_guard guard(lock_);
    // Works on a copy so that routines run without lock_ and may look up processes or change the
    // lists. The count rises under the same lock, so a removal that comes later sees this call as
    // under way.
    routines = list;
    ++routineCalls_;
  }
  // A destructor does the counting down so that it also happens when a routine throws, for example
  // on a bug check; otherwise a later removal would wait forever.
  struct Done {
    ProcessManager* self;
    Done(ProcessManager* manager) : self(manager) { ++routineDepth; }
    ~Done() {
      --routineDepth;
      std::lock_guard guard(self->lock_);
      if (--self->routineCalls_ == 0) self->routinesDone_.notify_all();
    }
  } done(this);
  for (auto routine : routines) call(routine);
}

// Needs lock_ held through guard; the wait releases it meanwhile so running calls can finish. The
// count covers both lists, so removing a process routine also waits for thread routines under way.
void ProcessManager::waitForRoutines(std::unique_lock<std::mutex>& guard) {
  // A routine that removes one from inside a call would wait for itself.
  if (routineDepth == 0) routinesDone_.wait(guard, [this] { return routineCalls_ == 0; });
}

NTSTATUS ProcessManager::startSystemThread(EPROCESS* process, std::function<void()> body,
                                           ETHREAD** result) {
  ETHREAD* thread = newThread(process, true);
  // One reference for the running thread, one for the caller.
  windows().objects().reference(thread);
  {
    std::lock_guard guard(lock_);
    // Counted before the host thread exists, so waitForSystemThreads cannot miss a thread that was
    // created but has not run yet.
    ++runningSystemThreads_;
  }
  // Taken on the creating thread, so the new thread's slot is tied to the instance that started
  // it.
  uint64_t generation = windows().generation();
  std::thread host([this, thread, generation, body = std::move(body)] {
    slot.thread = thread;
    slot.generation = generation;
    ensureOnWindowsCpu();
    notifyThread(thread, true);
    NTSTATUS status = STATUS_SUCCESS;
    try {
      body();
    } catch (const ThreadExit& exit) {
      status = exit.status;
    } catch (const BugCheck&) {
      // Recorded already; the thread just ends.
    } catch (const RaisedStatus& raised) {
      try {
        // The cast keeps the status at 32 bits: 0xC0000005 would otherwise be sign-extended to
        // 0xFFFFFFFFC0000005 in a 64-bit parameter. KeBugCheckEx leaves by throwing BugCheck,
        // which is swallowed here because an exception escaping a host thread would end the whole
        // program.
        KeBugCheckEx(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(raised.status), 0, 0, 0);
      } catch (const BugCheck&) {
      }
    }
    (void)status;
    releaseCurrentThread(status);
    if (machine::currentCpu() != nullptr && !onDedicatedCpu()) machine::detachCurrentThread();
    std::lock_guard guard(lock_);
    // Comes last, after the record is released and the CPU detached, so a true result from
    // waitForSystemThreads means those steps are over for the system threads.
    if (--runningSystemThreads_ == 0) threadsDone_.notify_all();
  });
  host.detach();
  *result = thread;
  return STATUS_SUCCESS;
}

// Returns true as soon as no system thread is running, and false if some still are after 20
// seconds.
bool ProcessManager::waitForSystemThreads() {
  std::unique_lock guard(lock_);
  // Housekeeping at the end of an instance, in host time: a system thread
  // that never ends is a driver fault the caller reports.
  return threadsDone_.wait_for(guard, std::chrono::seconds(20),
                               [&] { return runningSystemThreads_ == 0; });
}

namespace {
// Adds a routine to a notification list, or removes it.
template <typename Routine>
NTSTATUS changeRoutines(std::vector<Routine>& routines, Routine routine, bool remove) {
  auto it = std::find(routines.begin(), routines.end(), routine);
  if (remove) {
    if (it == routines.end()) return STATUS_PROCEDURE_NOT_FOUND;
    routines.erase(it);
    return STATUS_SUCCESS;
  }
  if (routine == nullptr || it != routines.end()) return STATUS_INVALID_PARAMETER;
  if (routines.size() >= maxNotifyRoutines) return STATUS_INSUFFICIENT_RESOURCES;
  routines.push_back(routine);
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS ProcessManager::addProcessNotify(PCREATE_PROCESS_NOTIFY_ROUTINE routine, bool remove) {
  std::unique_lock guard(lock_);
  NTSTATUS status = changeRoutines(processNotify_, routine, remove);
  // After a successful removal a driver may unload the routine's code, so calls that copied the
  // list earlier have to finish first.
  if (remove && NT_SUCCESS(status)) waitForRoutines(guard);
  return status;
}

NTSTATUS ProcessManager::addThreadNotify(PCREATE_THREAD_NOTIFY_ROUTINE routine, bool remove) {
  std::unique_lock guard(lock_);
  NTSTATUS status = changeRoutines(threadNotify_, routine, remove);
  if (remove && NT_SUCCESS(status)) waitForRoutines(guard);
  return status;
}

size_t ProcessManager::liveThreadRecords() const {
  std::lock_guard guard(lock_);
  // Counts table entries, not running threads: a thread that has ended still counts while a handle
  // or pointer reference keeps its record.
  return threads_.size();
}

// Makes the calling thread act as a user-mode thread of process until the scope ends. Process
// pointer, client id and previous mode change together so that the queries below agree; an
// attachment is left alone and still decides currentProcess.
ProcessScope::ProcessScope(EPROCESS* process) {
  ETHREAD* thread = PsGetCurrentThread();
  saved_ = thread->process;
  savedMode_ = thread->previousMode;
  thread->process = process;
  thread->Cid.UniqueProcess = process->UniqueProcessId;
  thread->previousMode = UserMode;
}

// Has to run on the thread that built the scope, because it restores whichever thread is current.
// Nested scopes must end in reverse order.
ProcessScope::~ProcessScope() {
  ETHREAD* thread = PsGetCurrentThread();
  thread->process = saved_;
  thread->Cid.UniqueProcess = saved_->UniqueProcessId;
  thread->previousMode = savedMode_;
}

// Changes just the previous mode, leaving the thread in its own process, and puts the earlier mode
// back at scope end. KernelModeCall and PreviousModeCall work the same way with their own mode.
UserModeCall::UserModeCall() {
  ETHREAD* thread = PsGetCurrentThread();
  saved_ = thread->previousMode;
  thread->previousMode = UserMode;
}

UserModeCall::~UserModeCall() { PsGetCurrentThread()->previousMode = saved_; }

KernelModeCall::KernelModeCall() {
  ETHREAD* thread = PsGetCurrentThread();
  saved_ = thread->previousMode;
  thread->previousMode = KernelMode;
}

KernelModeCall::~KernelModeCall() { PsGetCurrentThread()->previousMode = saved_; }

PreviousModeCall::PreviousModeCall(KPROCESSOR_MODE mode) {
  ETHREAD* thread = PsGetCurrentThread();
  saved_ = thread->previousMode;
  thread->previousMode = mode;
}

PreviousModeCall::~PreviousModeCall() { PsGetCurrentThread()->previousMode = saved_; }

// An attachment made by KeStackAttachProcess takes precedence over the thread's own process.
EPROCESS* currentProcess() {
  ETHREAD* thread = PsGetCurrentThread();
  return thread->attachedProcess != nullptr ? thread->attachedProcess : thread->process;
}

}  // namespace nt

PEPROCESS PsGetCurrentProcess() { return nt::currentProcess(); }
PEPROCESS IoGetCurrentProcess() { return nt::currentProcess(); }
PETHREAD PsGetCurrentThread() { return nt::windows().processes().currentThread(); }
PKTHREAD KeGetCurrentThread() { return PsGetCurrentThread(); }
// Reads the client id, which attaching does not change: while attached, this still gives the
// thread's own process id although PsGetCurrentProcess gives the attached process.
HANDLE PsGetCurrentProcessId() { return PsGetCurrentThread()->Cid.UniqueProcess; }
HANDLE PsGetCurrentThreadId() { return PsGetCurrentThread()->Cid.UniqueThread; }
HANDLE PsGetProcessId(PEPROCESS process) { return process->UniqueProcessId; }
HANDLE PsGetThreadId(PETHREAD thread) { return thread->Cid.UniqueThread; }
PEPROCESS PsGetThreadProcess(PETHREAD thread) { return thread->process; }
BOOLEAN PsIsSystemThread(PETHREAD thread) { return thread->systemThread ? TRUE : FALSE; }
KPROCESSOR_MODE ExGetPreviousMode() { return PsGetCurrentThread()->previousMode; }
KPROCESSOR_MODE KeGetPreviousMode() { return ExGetPreviousMode(); }
PEPROCESS PsInitialSystemProcess() { return nt::windows().processes().systemProcess(); }

// Judges by the process of the thread recorded in the IRP, since a driver may handle the request
// on another thread. Without an IRP or a recorded thread it falls back to the current process.
BOOLEAN IoIs32bitProcess(IRP* irp) {
  EPROCESS* process = nullptr;
  if (irp != nullptr && irp->Tail.Overlay.Thread != nullptr) {
    process = irp->Tail.Overlay.Thread->process;
  } else {
    process = nt::currentProcess();
  }
  return process != nullptr && process->is32Bit ? TRUE : FALSE;
}

// On success the caller owns a reference and must dereference the process; on failure the output
// is left untouched.
NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process) {
  EPROCESS* found = nt::windows().processes().lookupProcess(processId);
  if (found == nullptr) return STATUS_INVALID_PARAMETER;
  *process = found;
  return STATUS_SUCCESS;
}

NTSTATUS PsLookupThreadByThreadId(HANDLE threadId, PETHREAD* thread) {
  ETHREAD* found = nt::windows().processes().lookupThread(threadId);
  if (found == nullptr) return STATUS_INVALID_PARAMETER;
  *thread = found;
  return STATUS_SUCCESS;
}

void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE state) {
  ETHREAD* thread = PsGetCurrentThread();
  // Saves the attachment in force, not the thread's own process, so nested attaches unwind
  // correctly when detached in reverse order. Attaching to the thread's own process is stored as
  // null, which currentProcess reads as not attached.
  state->previousProcess = thread->attachedProcess;
  state->attached = 1;
  thread->attachedProcess = process == thread->process ? nullptr : process;
}

void KeUnstackDetachProcess(PRKAPC_STATE state) {
  ETHREAD* thread = PsGetCurrentThread();
  thread->attachedProcess = state->previousProcess;
  state->attached = 0;
}

BOOLEAN KeSetKernelStackSwapEnable(BOOLEAN enable) {
  ETHREAD* thread = PsGetCurrentThread();
  BOOLEAN old = thread->stackSwapEnabled ? TRUE : FALSE;
  thread->stackSwapEnabled = enable != 0;
  return old;
}

// Regions nest by counting: two enters need two leaves before the count is back where it began.
void KeEnterCriticalRegion() { ++PsGetCurrentThread()->kernelApcDisable; }
void KeLeaveCriticalRegion() { --PsGetCurrentThread()->kernelApcDisable; }

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG desiredAccess,
                              OBJECT_ATTRIBUTES* objectAttributes, HANDLE processHandle,
                              CLIENT_ID* clientId, KSTART_ROUTINE startRoutine,
                              PVOID startContext) {
  if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  auto& windows = nt::windows();
  EPROCESS* process = windows.processes().systemProcess();
  void* processObject = nullptr;
  if (processHandle != nullptr) {
    // NtCurrentProcess() is the handle -1.
    if (processHandle == reinterpret_cast<HANDLE>(-1)) {
      process = nt::currentProcess();
    } else {
      NTSTATUS status = windows.objects().referenceByHandle(processHandle, 0,
                                                            &nt::processObjectType, &processObject);
      if (!NT_SUCCESS(status)) return status;
      // The reference taken through the handle keeps the process alive until the thread has been
      // created, and is dropped right after.
      process = static_cast<EPROCESS*>(processObject);
    }
  }
  ETHREAD* thread;
  NTSTATUS status = windows.processes().startSystemThread(
      process, [startRoutine, startContext] { startRoutine(startContext); }, &thread);
  if (processObject != nullptr) windows.objects().dereference(processObject);
  if (!NT_SUCCESS(status)) return status;
  bool kernelHandle = objectAttributes != nullptr && (objectAttributes->Attributes & OBJ_KERNEL_HANDLE);
  *threadHandle = windows.objects().open(thread, desiredAccess, kernelHandle);
  if (clientId != nullptr) *clientId = thread->Cid;
  windows.objects().dereference(thread);
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus) {
  if (!PsGetCurrentThread()->systemThread) return STATUS_INVALID_PARAMETER;
  // Does not return to the driver: the exception unwinds the start routine's frames up to the
  // catch in startSystemThread, which then releases the thread. Driver code in between must let it
  // pass.
  throw nt::ThreadExit{exitStatus};
}

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove) {
  return nt::windows().processes().addProcessNotify(routine, remove != 0);
}

NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine) {
  return nt::windows().processes().addThreadNotify(routine, false);
}

NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine) {
  return nt::windows().processes().addThreadNotify(routine, true);
}
