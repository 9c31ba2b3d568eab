// The thread-pool functions of kernel DLLs over the process's pool: timers
// (thread-pool and timer-queue ones) and waits. Work objects are not
// offered.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// The static functions keep no state here; what they create lives in the pool of the calling
// process, and the pointers they return are opaque to the caller.
class ApiCoreThreadpool : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-threadpool-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void CloseThreadpoolTimer(void* timer);
  static QXC_W32_MS void CloseThreadpoolWait(void* wait);
  static QXC_W32_MS void* CreateThreadpoolTimer(void* callback, void* context, void* environment);
  static QXC_W32_MS int32_t CreateTimerQueueTimer(void** timer, void* queue, void* callback, void* parameter,
                                                  uint32_t dueMs, uint32_t periodMs, uint32_t flags);
  // Returns 1 even for a timer the pool does not hold. The completion event is set after the timer
  // has been cancelled and closed.
  static QXC_W32_MS int32_t DeleteTimerQueueTimer(void* queue, void* timer, uint64_t completionEvent);
  // The due time is a 64-bit count of 100 ns units: positive absolute, negative relative, 0 now. A
  // null pointer stops the timer.
  static QXC_W32_MS void SetThreadpoolTimer(void* timer, const void* due, uint32_t periodMs, uint32_t windowMs);
  // A null timeout waits without limit.
  static QXC_W32_MS void SetThreadpoolWait(void* wait, uint64_t handle, const void* timeout);
  static QXC_W32_MS int32_t UnregisterWaitEx(void* wait, uint64_t completionEvent);
  // Pending firings are cancelled only when cancelPending is not 0.
  static QXC_W32_MS void WaitForThreadpoolTimerCallbacks(void* timer, int32_t cancelPending);

  // Used by kernel32.dll's CreateThreadpoolWait and RegisterWaitForSingleObject.
  static QXC_W32_MS void* CreateThreadpoolWait(void* callback, void* context, void* environment);
  static QXC_W32_MS int32_t RegisterWaitForSingleObject(void** wait, uint64_t handle, void* callback, void* context,
                                                        uint32_t timeoutMs, uint32_t flags);
};

}  // namespace QXC::W32
