// kernel32.dll's WaitForMultipleObjects: a stop event followed by threads,
// awaited by one waiter task per handle beside the caller. The waiters
// decide the result under one lock; the caller waits for that decision up
// to its own time-out.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// MAXIMUM_WAIT_OBJECTS: each handle costs a waiter task with its stack.
constexpr uint32_t kMaximumWaitObjects = 64;

struct Kernel32Waits {
  static QXC_W32_MS uint32_t WaitForMultipleObjects(uint32_t count, const uint64_t* handles, int32_t waitAll,
                                                    uint32_t milliseconds);
};

}  // namespace QXC::W32
