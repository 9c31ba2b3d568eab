// Internal: the host thread of a dedicated CPU.
#pragma once

#include "machine/thread_state.h"

#include <atomic>
#include <csetjmp>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>

namespace machine {

class Cpu;
struct MachineConfig;

class DedicatedThread {
 public:
  // Starts the thread and returns once it runs on its CPU.
  DedicatedThread(Cpu& cpu, const MachineConfig& config, int hostCore);
  ~DedicatedThread();
  DedicatedThread(const DedicatedThread&) = delete;
  DedicatedThread& operator=(const DedicatedThread&) = delete;

  void post(std::function<void()> job);
  pid_t tid() const { return tid_.load(std::memory_order_acquire); }
  // From any thread: wake the CPU so that it looks at what is pending.
  void kick();
  // On the thread: block until an interrupt was taken (in signal context:
  // until one can be taken) or, with forWork, a job arrived. On a stopping
  // machine it leaves for good.
  void waitForInterrupt(detail::ThreadState& ts, bool forWork, bool signalContext);
  void onSignal() { kickPending_.store(false, std::memory_order_relaxed); }

 private:
  void main(const MachineConfig& config, int hostCore);
  bool hasWork();

  Cpu& cpu_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<uint32_t> wakeSeq_{0};
  std::atomic<bool> kickPending_{false};
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
  std::function<void()> current_;  // kept here: a CPU stopped in HLT never unwinds its job
  sigjmp_buf resetPoint_;
  void* altStack_ = nullptr;
  size_t altStackSize_ = 0;
};

}  // namespace machine
