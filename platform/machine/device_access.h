// Internal: a register or port access of a device model. The model answers
// on the accessing CPU's thread and holds its own locks meanwhile; an
// interrupt taken in the middle could switch to a task that touches the same
// device and wait for ever on a lock this thread holds. As on a real bus, the
// access completes before the CPU takes the interrupt.
#pragma once

#include "machine/thread_state.h"

#include <atomic>

namespace machine::detail {

class DeviceAccess {
 public:
  DeviceAccess() : ts_(machine_threadState) {
    ts_.deviceAccessDepth = ts_.deviceAccessDepth + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~DeviceAccess() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ts_.deviceAccessDepth = ts_.deviceAccessDepth - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // What was held back during the access is taken now rather than at the
    // next retry of the held interrupt.
    if (ts_.deviceAccessDepth == 0) deliverPendingNow(ts_);
  }
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

 private:
  ThreadState& ts_;
};

}  // namespace machine::detail
