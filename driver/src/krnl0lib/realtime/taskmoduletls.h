// What a task's start routine asks of the kernel-DLL layer above: the
// implicit thread-local storage of its process's kernel DLLs, set up before
// the task's closure runs (compiled Win32 code reads its blocks through GS
// offset 0x58 without asking). The kernel-DLL layer implements it; the
// composition root installs it.
#pragma once

namespace QXC {

class RealTimeTask;

class TaskModuleTls {
 public:
  virtual ~TaskModuleTls() = default;
  // On task, which is the current task.
  virtual void initModuleTls(RealTimeTask* task, bool reset) = 0;
};

void _installTaskModuleTls(TaskModuleTls* tls);
TaskModuleTls* _taskModuleTls();

}  // namespace QXC
