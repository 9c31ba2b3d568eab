#include "w32/core/processthreadsexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32process.h"
#include "w32/core/w32thread.h"

#include "cpl/errorreport.h"
#include "hw/debuglog.h"
#include "qxerror.h"

#include <cstring>

namespace QXC::W32 {
namespace {

constexpr const char* kSource = "core_procthreads";
constexpr uint32_t kRealtimePriorityClass = 0x100;
constexpr uint32_t kErrorAccessDenied = 5;

}  // namespace

QXC_W32_MS int64_t ApiCoreProcessThreads::GetCurrentProcess() { return kW32CurrentProcess; }
QXC_W32_MS int64_t ApiCoreProcessThreads::GetCurrentThread() { return kW32CurrentThread; }

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetCurrentProcessId() {
  Process* process = Process::current();
  return process != nullptr ? uint32_t(process->processId) : 0;
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetCurrentThreadId() {
  W32Thread* thread = W32Thread::current();
  return thread != nullptr ? thread->getThreadId() : 0;
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetPriorityClass(uint64_t) { return kRealtimePriorityClass; }

QXC_W32_MS uint32_t ApiCoreProcessThreads::GetProcessId(int64_t process) {
  return process == kW32CurrentProcess ? GetCurrentProcessId() : uint32_t(process);
}

QXC_W32_MS void ApiCoreProcessThreads::GetStartupInfoW(void* info) {
  W32Process* process = W32Process::current();
  if (process == nullptr || info == nullptr) return;
  std::memcpy(info, &process->startupInfoW, W32Process::kStartupInfoSize);
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TerminateProcess(uint64_t, uint32_t) {
  _reportError(QXERROR_NOT_IMPLEMENTED, "Unsupported WinAPI function TerminateProcess called.", kSource, __LINE__);
  return 0;
}

QXC_W32_MS uint32_t ApiCoreProcessThreads::TlsAlloc() {
  W32Process* process = W32Process::current();
  return process != nullptr ? process->threads.tlsAlloc(W32ThreadMgr::kTls) : W32ThreadMgr::kNoIndex;
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TlsFree(uint32_t index) {
  W32Process* process = W32Process::current();
  if (process == nullptr || !process->threads.tlsFree(index, W32ThreadMgr::kTls)) {
    _logWarning("W32::ApiCoreProcessThreads::TlsFree; index = %d failed, return 0", int32_t(index));
    return 0;
  }
  return 1;
}

QXC_W32_MS void* ApiCoreProcessThreads::TlsGetValue(uint32_t index) {
  W32Thread* thread = W32Thread::current();
  if (index >= W32Thread::kSlots || thread == nullptr) {
    _logWarning("W32::ApiCoreProcessThreads::TlsGetValue; index = %d failed, return NULL", int32_t(index));
    _setLastError(kErrorAccessDenied);
    return nullptr;
  }
  _setLastError(0);
  return thread->tlsSlots[index];
}

QXC_W32_MS int32_t ApiCoreProcessThreads::TlsSetValue(uint32_t index, void* value) {
  if (index >= W32Thread::kSlots) return 0;
  W32Thread* thread = W32Thread::current();
  if (thread == nullptr) return 0;
  thread->tlsSlots[index] = value;
  return 1;
}

}  // namespace QXC::W32
