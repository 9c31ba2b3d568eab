// Internal: the host thread of a dedicated CPU.
#pragma once

#include "machine/startup_code.h"
#include "machine/thread_state.h"

#include <atomic>
#include <csetjmp>
#include <deque>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <time.h>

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
  // On the thread, in its signal handler: an interrupt was held back (the
  // thread runs host runtime code); the thread is signalled again shortly,
  // after longer pauses while the hold lasts.
  void retryInterruptLater();
  // On the thread: what was pending has been taken; the next hold starts
  // with the short pause again.
  void interruptsTakenNow();

  // INIT: a CPU that runs what a start-up IPI started (start-up code or the
  // driver code it entered) leaves it and waits for a start-up IPI again,
  // with its registers in their reset state; an idle CPU only starts waiting.
  // A CPU busy with a posted job is not reset (those jobs are the simulation's
  // own way of running code there).
  void init();
  // Start-up IPI: a CPU waiting for one runs the start-up code at physical
  // vector << 12 (see startup_code.h); otherwise it is ignored, as the second
  // start-up IPI of the usual sequence is. Virtual time holds from here until
  // the start-up ends or the CPU first waits (see Clock::hold).
  void startup(uint8_t vector);
  // How the last start-up code run ended.
  StartupResult lastStartup();
  // The CPU waits (idle or in HLT) and no job is queued: it does nothing
  // until an interrupt, IPI or job arrives. For tests that move virtual time
  // only while a CPU cannot make progress of its own.
  bool quiescent();

 private:
  void main(const MachineConfig& config, int hostCore);
  bool hasWork();
  void runStartup(uint64_t page);
  void resetAfterInit(detail::ThreadState& ts);
  void endStartupHold();

  Cpu& cpu_;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<uint32_t> wakeSeq_{0};
  std::atomic<bool> kickPending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};             // a job runs
  std::atomic<bool> startupRunning_{false};   // that job is start-up work
  std::atomic<bool> waitingForSipi_{true};    // the state after power-on and INIT
  std::atomic<bool> initPending_{false};
  std::atomic<bool> blocked_{false};  // in the futex wait of waitForInterrupt
  std::atomic<bool> holdsClock_{false};  // this CPU's start-up holds virtual time
  std::mutex startupLock_;
  StartupResult lastStartup_;
  std::mutex lock_;
  std::deque<std::function<void()>> jobs_;
  std::function<void()> current_;  // kept here: a CPU stopped in HLT never unwinds its job
  sigjmp_buf resetPoint_;
  void* altStack_ = nullptr;
  size_t altStackSize_ = 0;
  timer_t retryTimer_{};           // re-signals a held-back interrupt
  bool retryTimerValid_ = false;
  long retryDelayNs_ = 0;          // the thread's own
};

}  // namespace machine
