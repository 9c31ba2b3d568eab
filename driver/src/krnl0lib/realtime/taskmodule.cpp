/*
 * Enters the module's functions in the API tables through one macro row per function. Each row
 * first compares the stated argument count with the function's real parameter count at compile
 * time, then registers code, ordinal, name and address. The registered flag lets the table run
 * once per module object. The file also supplies the limit on dedicated CPUs and ends the
 * per-thread task settings together with the module.
 */
#include "krnl0lib/realtime/taskmodule.h"

#include "krnl0lib/frame/exportregistry.h"
#include "krnl0lib/realtime/taskapi.h"
#include "krnl0lib/realtime/tasksvc.h"
#include "krnl0lib/realtime/tasksyncapi.h"

#include <cstdint>

namespace QXC {

// One function of the table; the argument count given with it must be the
// function's own.
#define QXC_TASK_FUNCTION(code, ordinal, count, name)                                             \
  static_assert(_apiParameterCount(&name) == (count), #name " takes another number of arguments"); \
  _registerApiFunction(code, ordinal, #name, &name);

// Without a task service the built-in constant serves as the limit, so callers get a usable number
// whether or not the service exists.
int32_t _maxDedicatedCpus() {
  TaskSvc* service = TaskSvc::instance();
  return service != nullptr ? service->maxDedicatedCpus : kMaxDedicatedCpus;
}

TaskModule::~TaskModule() { _clearTaskSettings(); }

// The base class is told of each call, even one that enters nothing here. Passing false removes no
// function and leaves registered set, so a later true does not enter the table twice.
int32_t TaskModule::registerApi(bool enable) {
  Module::registerApi(enable);
  if (!enable || registered) return 0;
  // The row reads code, ordinal, argument count, function: QX_createTask has code 919, ordinal 280
  // and 4 arguments, and a fifth parameter would stop the build until the count is changed.
  // Ordinal 0 appears in two rows, so it cannot identify a function.
  QXC_TASK_FUNCTION(919, 280, 4, QX_createTask)
  QXC_TASK_FUNCTION(542, 279, 6, QX_createTaskDirect)
  QXC_TASK_FUNCTION(96, 269, 7, QX_createKernelTask)
  QXC_TASK_FUNCTION(361, 281, 1, QX_removeTask)
  QXC_TASK_FUNCTION(923, 282, 2, QX_exitTask)
  QXC_TASK_FUNCTION(874, 283, 2, QX_killTask)
  QXC_TASK_FUNCTION(279, 270, 3, QX_terminateTask)
  QXC_TASK_FUNCTION(147, 284, 1, QX_suspendTask)
  QXC_TASK_FUNCTION(554, 285, 1, QX_resumeTask)
  QXC_TASK_FUNCTION(144, 286, 1, QX_triggerTask)
  QXC_TASK_FUNCTION(234, 296, 0, QX_yieldTask)
  QXC_TASK_FUNCTION(237, 287, 1, QX_sleepTask)
  QXC_TASK_FUNCTION(665, 274, 3, QX_waitForTask)
  QXC_TASK_FUNCTION(242, 271, 3, QX_setTaskPriority)
  QXC_TASK_FUNCTION(769, 272, 4, QX_setTaskPriorityRelative)
  QXC_TASK_FUNCTION(200, 273, 3, QX_getTaskPriority)
  QXC_TASK_FUNCTION(451, 289, 3, QX_getTaskState)
  QXC_TASK_FUNCTION(113, 298, 2, QX_setTaskStackSize)
  QXC_TASK_FUNCTION(191, 277, 2, QX_waitForTaskSignal)
  QXC_TASK_FUNCTION(596, 278, 2, QX_signalTask)
  QXC_TASK_FUNCTION(168, 275, 4, QX_startTaskTimer)
  QXC_TASK_FUNCTION(771, 276, 2, QX_stopTaskTimer)
  QXC_TASK_FUNCTION(600, 294, 2, QX_setTargetProcessor)
  QXC_TASK_FUNCTION(485, 295, 2, QX_getCurrentProcessor)
  QXC_TASK_FUNCTION(754, 297, 2, QX_getCurrentContext)
  QXC_TASK_FUNCTION(213, 877, 3, QX_createTaskEvent)
  QXC_TASK_FUNCTION(796, 878, 2, QX_removeTaskEvent)
  QXC_TASK_FUNCTION(461, 879, 2, QX_setTaskEvent)
  QXC_TASK_FUNCTION(184, 880, 2, QX_resetTaskEvent)
  QXC_TASK_FUNCTION(158, 881, 2, QX_pulseTaskEvent)
  QXC_TASK_FUNCTION(285, 882, 3, QX_waitForTaskEvent)
  QXC_TASK_FUNCTION(682, 883, 3, QX_createTaskMutex)
  QXC_TASK_FUNCTION(695, 884, 2, QX_removeTaskMutex)
  QXC_TASK_FUNCTION(384, 885, 3, QX_requestTaskMutex)
  QXC_TASK_FUNCTION(668, 886, 2, QX_releaseTaskMutex)
  QXC_TASK_FUNCTION(409, 887, 5, QX_createTaskSemaphore)
  QXC_TASK_FUNCTION(47, 888, 2, QX_removeTaskSemaphore)
  QXC_TASK_FUNCTION(819, 889, 4, QX_requestTaskSemaphore)
  QXC_TASK_FUNCTION(710, 890, 3, QX_releaseTaskSemaphore)
  QXC_TASK_FUNCTION(601, 891, 4, QX_giveTaskSemaphore)
  QXC_TASK_FUNCTION(642, 892, 4, QX_takeTaskSemaphore)
  QXC_TASK_FUNCTION(22, 290, 4, QX_createSemaphore)
  QXC_TASK_FUNCTION(624, 291, 1, QX_removeSemaphore)
  QXC_TASK_FUNCTION(222, 292, 2, QX_requestSemaphore)
  QXC_TASK_FUNCTION(18, 293, 1, QX_releaseSemaphore)
  QXC_TASK_FUNCTION(431, 510, 4, QX_createSpeedLoopTimer)
  QXC_TASK_FUNCTION(809, 288, 3, QX_setTaskPrio)
  QXC_TASK_FUNCTION(472, 0, 5, QX_enumTasks)
  QXC_TASK_FUNCTION(493, 0, 3, QX_getTaskContext)
  registered = true;
  return 0;
}

#undef QXC_TASK_FUNCTION

}  // namespace QXC
