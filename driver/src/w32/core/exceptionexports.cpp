// The exception exports, and what RaiseException and RtlUnwindEx do when no
// handler takes the exception or the unwind fails: the raising task ends.
#include "w32/core/exceptionexports.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "kernel/task.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "qxerror.h"
#include "w32/core/virtualunwind.h"

namespace QXC::W32 {

namespace {

// What the process's error record and the task's exit code say.
constexpr int32_t kUnwindFailedCode = int32_t(QXERROR_EXCEPTION_DISPATCH | 0x3000);

// Records the failure in the calling process's error record and ends the
// calling task; outside task level there is no task to end, and the guarded
// call into the image ends instead.
[[noreturn]] void _endRaisingTask(int32_t code, uint64_t returnAddress) {
  if (_executionLevel() != kLevelTask) _raiseOutOfPeCode(uint32_t(code));
  Task* task = Task::current();
  KrnlObject* source = task != nullptr ? static_cast<KrnlObject*>(task->handleObject) : nullptr;
  if (Process* process = Process::current()) process->raiseError(source, code, returnAddress);
  Task::exitCurrent(uint32_t(code));
}

}  // namespace

RUNTIME_FUNCTION* ExceptionExports::RtlLookupFunctionEntry(uint64_t controlPc, uint64_t* imageBase, void*) {
  UnwindImage image;
  if (!_findUnwindImage(controlPc, image)) return nullptr;
  const RUNTIME_FUNCTION* entry = _lookupEntryIn(image, controlPc);
  if (entry != nullptr && imageBase != nullptr) *imageBase = image.base;
  return const_cast<RUNTIME_FUNCTION*>(entry);
}

uint64_t ExceptionExports::RtlPcToFileHeader(uint64_t address, uint64_t* imageBase) {
  UnwindImage image;
  const uint64_t base = _findUnwindImage(address, image) ? image.base : 0;
  if (imageBase != nullptr) *imageBase = base;
  return base;
}

ExceptionRoutine ExceptionExports::RtlVirtualUnwind(uint32_t kind, uint64_t imageBase, uint64_t controlPc,
                                                   RUNTIME_FUNCTION* entry, CONTEXT* context, void** handlerData,
                                                   uint64_t* establisherFrame, void*) {
  StackBounds stack;
  if (context == nullptr || !_currentStackBounds(stack)) return nullptr;
  // The image is the one the caller named, as its process has loaded it.
  UnwindImage image;
  if (entry != nullptr && (!_findUnwindImage(imageBase, image) || image.base != imageBase)) return nullptr;
  DISPATCHER_CONTEXT dispatcher{};
  dispatcher.ControlPc = controlPc;
  dispatcher.ImageBase = imageBase;
  dispatcher.FunctionEntry = entry;
  dispatcher.ContextRecord = context;
  const int32_t result = _virtualUnwind(dispatcher, kind, image, stack);
  if (establisherFrame != nullptr) *establisherFrame = dispatcher.EstablisherFrame;
  if (result != kUnwindHandler) return nullptr;
  if (handlerData != nullptr) *handlerData = dispatcher.HandlerData;
  return dispatcher.LanguageHandler;
}

}  // namespace QXC::W32

using namespace QXC;
using namespace QXC::W32;

void _raiseFromContext(CONTEXT* caller, uint32_t code, uint32_t flags, uint32_t count, const uint64_t* arguments) {
  StackBounds stack;
  // The raiser's return address, as the exception address of Windows.
  const uint64_t address = caller->Rip;
  if (_currentStackBounds(stack) &&
      _dispatchException(*caller, address, code, flags, count, arguments, stack))
    return;
  _reportError(QXERROR_INVALID_ADDRESS, "W32::ApiCoreError::RaiseException; code=%x, not handled, terminating task",
               "errorhandling", __LINE__, code);
  _endRaisingTask(int32_t(QXERROR_EXCEPTION_DISPATCH), caller->Rip);
}

void _unwindFromContext(CONTEXT* caller, uint64_t targetFrame, uint64_t targetIp, EXCEPTION_RECORD* record,
                        uint64_t returnValue, CONTEXT* context) {
  if (context != nullptr) *context = *caller;
  StackBounds stack;
  if (_currentStackBounds(stack)) _unwindFrames(*caller, targetFrame, targetIp, record, returnValue, stack);
  _reportError(QXERROR_INVALID_ADDRESS, "W32::ApiKernel32::RtlUnwindEx; unwinding failed, terminating task",
               "kernel32", __LINE__);
  _endRaisingTask(kUnwindFailedCode, caller->Rip);
}
