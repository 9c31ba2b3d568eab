// The real-time core's answers to what the layers below ask of it
// (hw/realtimecore.h, krnl0lib/frame/realtimecalls.h).
#include "krnl0lib/realtime/realtimecorecalls.h"

#include "hw/realtimecore.h"
#include "hw/sysbasics.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"
#include "kernel/tasksync.h"
#include "krnl0lib/frame/debugmonitor.h"
#include "krnl0lib/frame/realtimecalls.h"
#include "krnl0lib/realtime/krnltask.h"
#include "krnl0lib/realtime/taskapi.h"

namespace QXC {

namespace {

int32_t _waitForWakeupOf(Task* task, int32_t timeout) { return task->waitForWakeup(timeout); }
int32_t _postApcOf(Task* task, const _Closure<int32_t()>& closure) { return task->postApc(closure); }
TaskEvent* _newTaskEvent() { return new TaskEvent(false); }
void _setTaskEvent(TaskEvent* event) { event->set(); }
int32_t _waitTaskEvent(TaskEvent* event, int32_t timeout) { return event->wait(timeout); }
void _deleteTaskEvent(TaskEvent* event) { delete event; }

const RealTimeCoreCalls kRealTimeCoreCalls = {&Task::current,   &_waitForWakeupOf, &_postApcOf,
                                              &_queueEventAction, &_runEventActions, &_newTaskEvent,
                                              &_setTaskEvent,     &_waitTaskEvent,   &_deleteTaskEvent};

// The task belongs to a dispatcher, which is gone once real time is off; a
// proxy whose end would touch a gone dispatcher is left alone.
void _releaseProxyTask(void* userTask) {
  auto* proxy = static_cast<UserThreadTask*>(userTask);
  if (proxy == nullptr || !RealTimeDispatcher::_alive(proxy->dispatcher)) return;
  _RefCounting<UserThreadTask>::release(proxy);
}

void _wakeApcWaiter(Task* task) {
  // The wake-up request, unlike clearing a waiting bit, is kept when it
  // comes before the task has gone to sleep: the task's wait then ends at
  // once instead of never.
  __atomic_store_n(&task->woken, 1, __ATOMIC_SEQ_CST);
  task->reschedule();
  // The task object may go once this count drops.
  __atomic_sub_fetch(&task->apcWaits, 1, __ATOMIC_SEQ_CST);
}

const FrameRealTimeCalls kFrameRealTimeCalls = {&_runAtRealTimeTaskLevel, &_adoptTaskSettings, &_releaseProxyTask,
                                                &_wakeApcWaiter, &_faultContextOf};

}  // namespace

void _offerRealTimeCoreCalls() {
  _installRealTimeCoreCalls(&kRealTimeCoreCalls);
  _installFrameRealTimeCalls(&kFrameRealTimeCalls);
}

}  // namespace QXC
