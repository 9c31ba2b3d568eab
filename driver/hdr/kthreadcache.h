// Ownership of a per-thread cache against the thread's own interrupts.
//
// On a dedicated CPU every task and every interrupt handler runs on the CPU's
// one host thread, so a thread-local cache is shared by all of them: an
// interrupt, or a task it switches in, may arrive in the middle of an
// operation on the cache. An operation therefore first marks the cache busy
// with one instruction that no interrupt can split; whoever finds it busy
// leaves the cache alone and takes the shared path instead. No lock prefix
// is needed: only code running on this thread touches the flag.
#pragma once

#include <cstdint>

namespace QXC {

// True when the cache was idle: the caller owns it until _leaveThreadCache.
inline bool _enterThreadCache(volatile uint8_t& busy) {
  uint8_t old = 1;
  __asm__ volatile("xaddb %0, %1" : "+q"(old), "+m"(busy) : : "memory");
  if (old == 0) return true;
  __asm__ volatile("decb %0" : "+m"(busy) : : "memory");
  return false;
}

inline void _leaveThreadCache(volatile uint8_t& busy) { __asm__ volatile("decb %0" : "+m"(busy) : : "memory"); }

}  // namespace QXC
