// Stand-in for the execution-context queries of the raise helpers: per host
// thread, a Windows thread at CR8 = 0 unless a test sets another context.
#include "cpl/raisecontext.h"

namespace QXC {
namespace {

struct ThreadContext {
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

uint64_t _readInterruptPriority() { return context.cr8; }

void RaiseContextTesting::set(void* task, uint64_t cr8) {
  context.task = task;
  context.cr8 = cr8;
}

void RaiseContextTesting::reset() { context = ThreadContext{}; }

void* RaiseContextTesting::killedTask() { return context.killed; }

int32_t RaiseContextTesting::killedExitCode() { return context.killedExitCode; }

}  // namespace QXC
