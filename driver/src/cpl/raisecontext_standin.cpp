// The execution-context queries of the raise helpers. The interrupt priority
// is the current processor's CR8 (0 on a thread that runs on no simulated
// processor); real-time tasks do not exist yet, so there is never a current
// task to kill unless a test sets one, together with a priority of its own.
#include "cpl/raisecontext.h"

#include "machine/cpu.h"

namespace QXC {
namespace {

struct ThreadContext {
  bool overridden = false;
  void* task = nullptr;
  uint64_t cr8 = 0;
  void* killed = nullptr;
  int32_t killedExitCode = 0;
};

thread_local ThreadContext context;

}  // namespace

void* _currentRealTimeTask() { return context.task; }

void _killRealTimeTask(void* task, int32_t exitCode) {
  context.killed = task;
  context.killedExitCode = exitCode;
}

uint64_t _readInterruptPriority() {
  if (context.overridden) return context.cr8;
  return machine::currentCpu() != nullptr ? machine::readCr8() : 0;
}

void RaiseContextTesting::set(void* task, uint64_t cr8) {
  context.overridden = true;
  context.task = task;
  context.cr8 = cr8;
}

void RaiseContextTesting::reset() { context = ThreadContext{}; }

void* RaiseContextTesting::killedTask() { return context.killed; }

int32_t RaiseContextTesting::killedExitCode() { return context.killedExitCode; }

}  // namespace QXC
