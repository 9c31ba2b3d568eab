// Processes and threads.
//
// Every host thread that calls into the stand-in is a Windows thread with an
// ETHREAD record, made on first use, that belongs to one simulated process:
// the host process unless the thread was put into another one (ProcessScope,
// or a system thread started for a process). Simulated processes carry a
// token (administrator or not), a 32-bit flag and the views mapped into them;
// their creation and exit run the process notification routines.
#pragma once

#include "nt/dispatcher.h"
#include "nt/status.h"
#include "nt/types.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nt {

struct Token {
  bool administrator = false;
  bool system = false;
};

// A range of a process's address space that the kernel mapped into it.
struct UserView {
  uintptr_t address;
  size_t size;
  void* owner;  // the MDL or section that made it; null for plain allocations
};

}  // namespace nt

// A process. Waitable: signalled when it has exited.
struct EPROCESS {
  DISPATCHER_HEADER Header;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  std::string imageName;
  nt::Token token;
  bool is32Bit = false;
  pid_t hostPid = 0;
  std::atomic<bool> exiting{false};
  NTSTATUS exitStatus = STATUS_PENDING;
  std::mutex viewLock;
  std::map<uintptr_t, nt::UserView> views;
};
using KPROCESS = EPROCESS;
using PEPROCESS = EPROCESS*;
using PKPROCESS = EPROCESS*;
using PRKPROCESS = EPROCESS*;

// A thread. Waitable: signalled when it has ended.
struct ETHREAD {
  DISPATCHER_HEADER Header;
  CLIENT_ID Cid;
  EPROCESS* process = nullptr;          // the thread's own process
  EPROCESS* attachedProcess = nullptr;  // KeStackAttachProcess
  KPROCESSOR_MODE previousMode = KernelMode;
  bool systemThread = false;
  KAFFINITY systemAffinity = 0;  // 0: none set, the thread may run anywhere
  // Wait state, guarded by the dispatcher lock.
  nt::WaitState wait;
  LONG ownedMutexes = 0;
  LONG kernelApcDisable = 0;
  bool stackSwapEnabled = true;
};
using KTHREAD = ETHREAD;
using PETHREAD = ETHREAD*;
using PKTHREAD = ETHREAD*;
using PRKTHREAD = ETHREAD*;

// Saved attachment of KeStackAttachProcess.
struct KAPC_STATE {
  LIST_ENTRY Reserved[2];
  EPROCESS* previousProcess;
  UCHAR attached;
  UCHAR Spare[7];
};
static_assert(sizeof(KAPC_STATE) == 48);
using PRKAPC_STATE = KAPC_STATE*;

using KSTART_ROUTINE = void (*)(PVOID context);
using PCREATE_PROCESS_NOTIFY_ROUTINE = void (*)(HANDLE parentId, HANDLE processId, BOOLEAN create);
using PCREATE_THREAD_NOTIFY_ROUTINE = void (*)(HANDLE processId, HANDLE threadId, BOOLEAN create);

PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
PETHREAD PsGetCurrentThread();
PKTHREAD KeGetCurrentThread();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetProcessId(PEPROCESS process);
HANDLE PsGetThreadId(PETHREAD thread);
PEPROCESS PsGetThreadProcess(PETHREAD thread);
BOOLEAN PsIsSystemThread(PETHREAD thread);
KPROCESSOR_MODE ExGetPreviousMode();
KPROCESSOR_MODE KeGetPreviousMode();
BOOLEAN IoIs32bitProcess(struct IRP* irp);
NTSTATUS PsLookupProcessByProcessId(HANDLE processId, PEPROCESS* process);
NTSTATUS PsLookupThreadByThreadId(HANDLE threadId, PETHREAD* thread);
PEPROCESS PsInitialSystemProcess();

void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE state);
void KeUnstackDetachProcess(PRKAPC_STATE state);
BOOLEAN KeSetKernelStackSwapEnable(BOOLEAN enable);
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, ULONG desiredAccess,
                              OBJECT_ATTRIBUTES* objectAttributes, HANDLE processHandle,
                              CLIENT_ID* clientId, KSTART_ROUTINE startRoutine,
                              PVOID startContext);
// Ends the calling system thread and does not return; on any other thread it
// returns STATUS_INVALID_PARAMETER.
NTSTATUS PsTerminateSystemThread(NTSTATUS exitStatus);

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE routine, BOOLEAN remove);
NTSTATUS PsSetCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine);
NTSTATUS PsRemoveCreateThreadNotifyRoutine(PCREATE_THREAD_NOTIFY_ROUTINE routine);

namespace nt {

class ProcessManager {
 public:
  ProcessManager();
  ~ProcessManager();

  EPROCESS* systemProcess() const { return system_; }
  EPROCESS* hostProcess() const { return host_; }
  // A new simulated process, referenced once for the caller; the creation
  // notification runs.
  EPROCESS* createProcess(const std::string& imageName, const Token& token, bool is32Bit);
  // Ends a process: the exit notification runs, its views go, it becomes
  // signalled. The caller's reference stays.
  void exitProcess(EPROCESS* process, NTSTATUS status);
  EPROCESS* lookupProcess(HANDLE id);

  // The calling host thread's record, made on first use.
  ETHREAD* currentThread();
  ETHREAD* lookupThread(HANDLE id);
  // Records for host threads the platform starts itself.
  ETHREAD* adoptCurrentThread(EPROCESS* process, bool systemThread);
  void releaseCurrentThread(NTSTATUS exitStatus);

  NTSTATUS startSystemThread(EPROCESS* process, std::function<void()> body, ETHREAD** thread);
  // Waits (host time, bounded) until every system thread has ended.
  bool waitForSystemThreads();

  NTSTATUS addProcessNotify(PCREATE_PROCESS_NOTIFY_ROUTINE routine, bool remove);
  NTSTATUS addThreadNotify(PCREATE_THREAD_NOTIFY_ROUTINE routine, bool remove);
  void notifyThread(ETHREAD* thread, bool create);

  size_t liveThreadRecords() const;

 private:
  ETHREAD* newThread(EPROCESS* process, bool systemThread);
  // Calls the routines of list outside the lock; removals wait for such
  // calls under way, as Windows' do, so that a routine's owner may go once
  // its removal returned.
  template <typename Routine, typename Call>
  void callRoutines(const std::vector<Routine>& list, Call call);
  void waitForRoutines(std::unique_lock<std::mutex>& guard);

  mutable std::mutex lock_;
  EPROCESS* system_ = nullptr;
  EPROCESS* host_ = nullptr;
  uint64_t nextId_ = 4;
  std::map<HANDLE, EPROCESS*> processes_;
  std::map<HANDLE, ETHREAD*> threads_;
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> processNotify_;
  std::vector<PCREATE_THREAD_NOTIFY_ROUTINE> threadNotify_;
  std::condition_variable threadsDone_;
  int runningSystemThreads_ = 0;
  int routineCalls_ = 0;  // notification calls under way
  std::condition_variable routinesDone_;
};

// Runs the calling host thread as a thread of process for the scope's
// lifetime (the user-mode side of a simulated process); previous mode is user
// mode while it lasts.
class ProcessScope {
 public:
  explicit ProcessScope(EPROCESS* process);
  ~ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

 private:
  EPROCESS* saved_;
  KPROCESSOR_MODE savedMode_;
};

// Marks the calling thread's requests as coming from user mode for the
// scope's lifetime (a system call of a simulated program).
class UserModeCall {
 public:
  UserModeCall();
  ~UserModeCall();

 private:
  KPROCESSOR_MODE saved_;
};

// Marks the calling thread's requests as coming from kernel mode for the
// scope's lifetime (the kernel acting for itself inside a user request).
class KernelModeCall {
 public:
  KernelModeCall();
  ~KernelModeCall();

 private:
  KPROCESSOR_MODE saved_;
};

// Marks the calling thread's requests as coming from mode for the scope's
// lifetime (a call run on behalf of another thread, with that thread's mode).
class PreviousModeCall {
 public:
  explicit PreviousModeCall(KPROCESSOR_MODE mode);
  ~PreviousModeCall();

 private:
  KPROCESSOR_MODE saved_;
};

// The process whose address space the calling thread sees now.
EPROCESS* currentProcess();

}  // namespace nt
