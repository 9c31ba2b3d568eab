// The per-thread side of a process's kernel DLLs: the implicit thread-local
// storage blocks of the tasks that run their code, the TLS callbacks, and
// the thread attach and detach calls of their entry points.
#pragma once

#include "krnl0lib/realtime/taskmoduletls.h"

namespace QXC {

class Process;
class RealTimeTask;

// Gives task (the current task) a block, copied from the template and zero
// filled, for every kernel DLL of its process that has a TLS template and
// an index below 64 and has none on this task yet, and calls that DLL's TLS
// callbacks (reason 1 for the DLL's first task, 2 after). reset sets every
// block up anew.
void _initModuleTls(RealTimeTask* task, bool reset);

// On the current task: the thread attach of every kernel DLL of process
// whose process attach has run; the task then owes them its thread detach.
void _attachThreadToModules(Process* process);
// On the current task at thread end: the thread detach (TLS callbacks and
// entry points, reason 3) that its attach made owing; nothing otherwise.
void _detachThreadFromModules(Process* process);

// What every task's start routine calls.
class KernelDllModuleTls final : public TaskModuleTls {
 public:
  void initModuleTls(RealTimeTask* task, bool reset) override { _initModuleTls(task, reset); }
};

}  // namespace QXC
