// What the hardware layer asks of the real-time core above it: the task that
// runs on this processor and its Windows calls, the event actions that
// real-time levels hand to a Windows processor, and the task event a waiting
// task blocks on. The composition root installs them at the driver's start,
// and the core itself when its task operations go in and whenever it makes a
// dispatcher; a real-time level exists only on a dispatcher's processor, so
// nothing here is asked before.
#pragma once

#include "kclosure.h"

#include <cstdint>

namespace QXC {

class Task;
class TaskEvent;
struct _EventCore;

struct RealTimeCoreCalls {
  // The task running on this processor at the task level, or null.
  Task* (*currentTask)();
  // The task's wait for wake-up (100-ns units; 0 = no limit).
  int32_t (*waitForWakeup)(Task* task, int32_t timeout);
  // Runs closure in Windows context on the task's action thread while the
  // task waits (Task::postApc).
  int32_t (*postApc)(Task* task, const _Closure<int32_t()>& closure);
  // _queueEventAction and _runEventActions (hw/sysbasics.h).
  void (*queueEventAction)(_EventCore* core);
  void (*runEventActions)();
  // An automatic-reset task event, its set (any context), its wait and its end.
  TaskEvent* (*newTaskEvent)();
  void (*setTaskEvent)(TaskEvent* event);
  int32_t (*waitTaskEvent)(TaskEvent* event, int32_t timeout);
  void (*deleteTaskEvent)(TaskEvent* event);
};

// Installs the calls; they stay for the rest of the run.
void _installRealTimeCoreCalls(const RealTimeCoreCalls* calls);
// The installed calls, or null before the core made a dispatcher.
const RealTimeCoreCalls* _realTimeCoreCalls();

}  // namespace QXC
