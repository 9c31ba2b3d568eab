// Fiber-local storage of kernel DLLs: the second kind of the thread
// manager's slots, with a callback per slot that a thread's value gets when
// the thread ends (the C runtime frees its per-thread data there).
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC {
class W32Thread;
class W32ThreadMgr;
}  // namespace QXC

namespace QXC::W32 {

struct FiberExports {
  static QXC_W32_MS uint32_t FlsAlloc(void* callback);
  static QXC_W32_MS int32_t FlsFree(uint32_t index);
  static QXC_W32_MS void* FlsGetValue(uint32_t index);
  static QXC_W32_MS int32_t FlsSetValue(uint32_t index, void* value);
};

// At the end of thread: each allocated slot's callback with the thread's
// value where both are set; the values are cleared first.
void _endFiberLocalStorage(W32ThreadMgr& manager, W32Thread* thread);

}  // namespace QXC::W32
