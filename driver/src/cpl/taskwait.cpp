#include "cpl/taskwait.h"

#include "cpl/raisecontext.h"
#include "nt/dispatcher.h"
#include "nt/process.h"

#include <limits>

namespace QXC {

void _taskWaitForWakeup(Task* task, int64_t hundredNs) {
  // A task's time-out of 0 means no limit: a sleep must never become that.
  int32_t timeout = -1;
  if (hundredNs > std::numeric_limits<int32_t>::max()) {
    timeout = std::numeric_limits<int32_t>::max();
  } else if (hundredNs > 0) {
    timeout = static_cast<int32_t>(hundredNs);
  }
  _waitForRealTimeWakeup(task, timeout);
}

void _waitOneStep(int64_t hundredNs) {
  if (Task* task = _currentRealTimeTask()) {
    _taskWaitForWakeup(task, hundredNs);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -hundredNs;
  KeDelayExecutionThread(KeGetPreviousMode(), FALSE, &interval);
}

}  // namespace QXC
