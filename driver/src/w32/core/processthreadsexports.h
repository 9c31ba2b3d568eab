// The process and thread functions of kernel DLLs that need no thread
// creation: thread-local storage on the Win32 thread records, the pseudo
// handles, and what they answer for the application process.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// Provider for one API set name. The exports are static because PE code calls them by address and
// passes no object; what they need to know about the caller they look up from the current task,
// thread or process. Only dllName and registerExports work through the provider object.
class ApiCoreProcessThreads : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-processthreads-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS uint64_t CreateThread(void* attributes, uint64_t stackSize, void* start, void* parameter,
                                          uint32_t flags, uint32_t* threadId);
  // Both exit functions are declared noreturn, so each path through their bodies has to end in a
  // call that does not come back.
  [[noreturn]] static QXC_W32_MS void ExitProcess(uint32_t exitCode);
  [[noreturn]] static QXC_W32_MS void ExitThread(uint32_t exitCode);
  static QXC_W32_MS int32_t GetExitCodeThread(uint64_t thread, uint32_t* exitCode);
  static QXC_W32_MS uint32_t GetThreadId(uint64_t thread);
  static QXC_W32_MS uint64_t OpenThread(uint32_t access, int32_t inherit, uint32_t threadId);
  static QXC_W32_MS uint32_t ResumeThread(uint64_t thread);
  static QXC_W32_MS uint32_t SuspendThread(uint64_t thread);
  static QXC_W32_MS int32_t SwitchToThread();
  // Returns a signed constant, not a table handle. GetProcessId and the thread functions compare
  // against it as int64_t.
  static QXC_W32_MS int64_t GetCurrentProcess();
  static QXC_W32_MS uint32_t GetCurrentProcessId();
  static QXC_W32_MS int64_t GetCurrentThread();
  static QXC_W32_MS uint32_t GetCurrentThreadId();
  static QXC_W32_MS uint32_t GetPriorityClass(uint64_t process);
  static QXC_W32_MS uint32_t GetProcessId(int64_t process);
  static QXC_W32_MS void GetStartupInfoW(void* info);
  static QXC_W32_MS int32_t TerminateProcess(uint64_t process, uint32_t exitCode);
  // Returns kNoIndex when the caller has no Win32 process.
  static QXC_W32_MS uint32_t TlsAlloc();
  static QXC_W32_MS int32_t TlsFree(uint32_t index);
  static QXC_W32_MS void* TlsGetValue(uint32_t index);
  static QXC_W32_MS int32_t TlsSetValue(uint32_t index, void* value);
};

}  // namespace QXC::W32
