// The host's cost of one interrupt to a dedicated CPU, measured apart: every
// interrupt reaches the CPU's thread as a host signal, so a path that takes
// one interrupt a frame can go no faster than one signal round trip a frame.
#pragma once

#include <csignal>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

namespace bench {

namespace detail {
inline void emptySignalHandler(int) {}
inline long long monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
}
}  // namespace detail

// Nanoseconds of a signal the calling thread sends itself, into an empty
// handler on the alternate stack, averaged over loops.
inline double hostSignalRoundTripNs(long loops = 20000) {
  const int signal = SIGRTMIN + 6;  // not one of the machine's
  struct sigaction action {}, previous{};
  action.sa_handler = detail::emptySignalHandler;
  action.sa_flags = SA_ONSTACK;
  sigaction(signal, &action, &previous);
  const pid_t pid = getpid();
  const pid_t tid = pid_t(syscall(SYS_gettid));
  const long long start = detail::monotonicNs();
  for (long i = 0; i < loops; ++i) syscall(SYS_tgkill, pid, tid, signal);
  const double ns = double(detail::monotonicNs() - start) / double(loops);
  sigaction(signal, &previous, nullptr);
  return ns;
}

}  // namespace bench
