// Stand-in for the timed wait for wake-up of a real-time task: there are no
// tasks yet, so the calling host thread only gives way and counts the wait.
#include "cpl/taskwait.h"

#include <thread>

namespace QXC {
namespace {
thread_local uint64_t waits = 0;
}

void _taskWaitForWakeup(void*, int64_t) {
  ++waits;
  std::this_thread::yield();
}

uint64_t _taskWaitCount() { return waits; }

}  // namespace QXC
