// What the frame asks of the real-time core, a library above it: its task
// level, and its tasks' settings and proxies. The composition root installs
// the core's answers at the driver's start, and the core itself whenever it
// comes up; without them no task runs.
#pragma once

#include "kclosure.h"

#include <cstdint>

namespace QXC {

class FaultHandler;
class Task;
struct FaultContext;

struct FrameRealTimeCalls {
  // _runAtTaskLevel (kernel/krnlobject.h) where a real-time dispatcher may run.
  int32_t (*runAtTaskLevel)(const char* name, const _Closure<int32_t()>& call);
  // Tasks that an action thread starts take the processor and stack size of
  // the task that waits for its action.
  void (*adoptTaskSettings)(const Task* task);
  // Lets go of the proxy task that a thread record held.
  void (*releaseProxyTask)(void* userTask);
  // Wakes a task that waits for an action thread's run of its request
  // (apcthread.cpp), and lets go of the task's count of such waits.
  void (*wakeApcWaiter)(Task* task);
  // The fault that handler took in task, as the debug monitor keeps it.
  void (*faultContextOf)(FaultContext& fault, FaultHandler* handler, Task* task);
};

// Installs the calls; they stay for the rest of the run.
void _installFrameRealTimeCalls(const FrameRealTimeCalls* calls);
const FrameRealTimeCalls* _frameRealTimeCalls();

}  // namespace QXC
