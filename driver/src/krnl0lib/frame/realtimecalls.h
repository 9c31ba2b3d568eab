// What the frame asks of the real-time core, a library above it: its task
// level, and its tasks' settings and proxies. The composition root installs
// the core's answers at the driver's start, and the core itself whenever it
// comes up; without them no task runs.
#pragma once

#include "kclosure.h"

#include <cstdint>

namespace QXC {

class Task;

struct FrameRealTimeCalls {
  // _runAtTaskLevel (kernel/krnlobject.h) where a real-time dispatcher may run.
  int32_t (*runAtTaskLevel)(const char* name, const _Closure<int32_t()>& call);
  // Tasks that an action thread starts take the processor and stack size of
  // the task that waits for its action.
  void (*adoptTaskSettings)(const Task* task);
  // Lets go of the proxy task that a thread record held.
  void (*releaseProxyTask)(void* userTask);
};

// Installs the calls; they stay for the rest of the run.
void _installFrameRealTimeCalls(const FrameRealTimeCalls* calls);
const FrameRealTimeCalls* _frameRealTimeCalls();

}  // namespace QXC
