// Internal: the system calls a dedicated CPU's thread waits in or signals
// itself with, issued from the machine's own code. An interrupt that lands
// in them then finds the machine's code as the interrupted context and is
// taken there; inside the C library's wrapper it would be held back (see
// host_runtime.h).
#pragma once

#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>

namespace machine::detail {

inline long rawSyscall4(long number, long a, long b, long c, long d) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

inline void rawFutexWait(const void* word, uint32_t expected) {
  rawSyscall4(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAIT_PRIVATE, expected, 0);
}

inline void rawFutexWakeAll(const void* word) {
  rawSyscall4(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, INT_MAX, 0);
}

inline void rawTgkill(pid_t process, pid_t thread, int signal) {
  rawSyscall4(SYS_tgkill, process, thread, signal, 0);
}

}  // namespace machine::detail
