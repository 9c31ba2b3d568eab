#include "cpl/taskwait.h"

#include "cpl/raisecontext.h"
#include "nt/dispatcher.h"
#include "nt/process.h"

namespace QXC {

void _waitOneStep(int64_t hundredNs) {
  if (void* task = _currentRealTimeTask()) {
    _taskWaitForWakeup(task, hundredNs);
    return;
  }
  LARGE_INTEGER interval;
  interval.QuadPart = -hundredNs;
  KeDelayExecutionThread(KeGetPreviousMode(), FALSE, &interval);
}

}  // namespace QXC
