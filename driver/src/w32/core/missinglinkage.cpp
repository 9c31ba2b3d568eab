// The shared bodies of the emulated Win32 exports: the missing linkage of an
// export that binds without its work, and the fixed results.
#include "w32/core/w32exports.h"

#include "cpl/errorreport.h"
#include "cpl/vsnprinter.h"
#include "cpl/executioncontext.h"
#include "hw/percpu.h"
#include "kernel/task.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "qxerror.h"

#include <cstdarg>

namespace QXC::W32 {

namespace {

constexpr const char* kSource = "missinglinkage.cpp";

int _format(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = _vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

// Its own function: the task's exit that follows never returns, so nothing
// that owns memory may still live in the caller's frame then.
__attribute__((noinline)) void _reportMissingLinkage(const char* dllName, const char* functionName) {
  _reportError(QXERROR_NOT_SUPPORTED, "Missing linkage: %s!%s", kSource, __LINE__, dllName, functionName);
  char line[512];
  _format(line, sizeof line, "%s!%s", dllName, functionName);
  const _string<char> text(line);
  Task* task = Task::current();
  KrnlObject* source = task != nullptr ? static_cast<KrnlObject*>(task->handleObject) : nullptr;
  if (Process* process = Process::current()) process->raiseErrorDefault(source, text);
}

}  // namespace

void _missingLinkage(const char* dllName, const char* functionName) {
  if (_executionLevel() == kLevelTask) {
    _reportMissingLinkage(dllName, functionName);
    Task::exitCurrent(0);
  }
  // No task to end: no C++ exception may cross the image's frames either.
  _reportError(QXERROR_NOT_SUPPORTED, "Missing linkage: %s!%s", kSource, __LINE__, dllName, functionName);
  _raiseOutOfPeCode(kMissingLinkageStatus);
}

uint64_t _returnZero() { return 0; }
uint64_t _returnOne() { return 1; }
int64_t _returnMinusOne() { return -1; }
uint64_t _returnArgument(uint64_t argument) { return argument; }
void _doNothing() {}

}  // namespace QXC::W32
