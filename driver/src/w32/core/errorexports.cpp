// Last error and the unhandled-exception filter of kernel DLLs. The last
// error is the calling task's own, which every forwarded call carries to the
// application and back.
#include "cpl/executioncontext.h"
#include "kernel/task.h"
#include "krnl0lib/dataservices/rpcsvc.h"
#include "w32/core/coreexports.h"
#include "w32/core/coresets.h"
#include "w32/core/exceptionexports.h"
#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"

namespace QXC::W32 {

namespace {
using Filter = int32_t(__attribute__((ms_abi)) *)(void* pointers);
}

uint32_t ApiCoreError::GetLastError() {
  // Outside a task, or before the remote-call service exists, there is no
  // Win32 thread to ask.
  Task* task = Task::current();
  if (task == nullptr || _SingleInstance<RpcSvc>::instance() == nullptr) return 0;
  return task->lastError;
}

void ApiCoreError::SetLastError(uint32_t value) { _setLastError(value); }

uint64_t ApiCoreError::SetUnhandledExceptionFilter(uint64_t filter) {
  W32Process* process = W32Process::current();
  if (process == nullptr) return 0;
  return __atomic_exchange_n(&process->unhandledExceptionFilter, filter, __ATOMIC_SEQ_CST);
}

int32_t ApiCoreError::UnhandledExceptionFilter(void* pointers) {
  W32Process* process = W32Process::current();
  const uint64_t filter = process != nullptr ? __atomic_load_n(&process->unhandledExceptionFilter, __ATOMIC_SEQ_CST) : 0;
  if (filter == 0) return 0;  // EXCEPTION_CONTINUE_SEARCH
  return reinterpret_cast<Filter>(filter)(pointers);
}

QXC_W32_REGISTER(ApiCoreError, QXC_W32_API_CORE_ERROR)

}  // namespace QXC::W32
