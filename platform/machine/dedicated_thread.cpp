#include "machine/dedicated_thread.h"
#include "machine/kernel_ranges.h"

#include "machine/cpu.h"
#include "machine/host_runtime.h"
#include "machine/local_apic.h"
#include "machine/machine.h"
#include "machine/raw_syscall.h"

#include <asm/prctl.h>
#include <climits>
#include <csignal>
#include <cstdio>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace machine {

namespace {

// Big enough for nested signal frames with the full extended state.
constexpr size_t kAltStackSize = 256 * 1024;

// First delay of a held-back interrupt's next try, and the longest.
constexpr long kFirstRetryNs = 20'000;
constexpr long kLongestRetryNs = 1'000'000;

void futexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  detail::rawFutexWait(word, expected);
}

void futexWakeAll(std::atomic<uint32_t>* word) { detail::rawFutexWakeAll(word); }

}  // namespace

DedicatedThread::DedicatedThread(Cpu& cpu, const MachineConfig& config, int hostCore) : cpu_(cpu) {
  installSignalHandlers();
  detail::noteHostRuntimeCode();
  thread_ = std::thread([this, &config, hostCore] { main(config, hostCore); });
  while (tid_.load(std::memory_order_acquire) == 0) {
    futexWait(&wakeSeq_, 0);
  }
}

DedicatedThread::~DedicatedThread() {
  stop_.store(true);
  kick();
  thread_.join();
}

void DedicatedThread::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    jobs_.push_back(std::move(job));
  }
  wakeSeq_.fetch_add(1);
  futexWakeAll(&wakeSeq_);
}

bool DedicatedThread::hasWork() {
  std::lock_guard<std::mutex> guard(lock_);
  return !jobs_.empty();
}

void DedicatedThread::kick() {
  wakeSeq_.fetch_add(1);
  detail::ThreadState& ts = detail::threadState();
  if (ts.cpu == &cpu_) {
    // The CPU itself looks at what is pending after what it does now, or at
    // its next STI. It sleeps in no futex wait now: a wait that a signal
    // handler interrupted restarts with the old sequence and returns at once.
    detail::noteMaskedRequest(ts);
    return;
  }
  futexWakeAll(&wakeSeq_);
  pid_t tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) {
    return;
  }
  if (!kickPending_.exchange(true)) {
    syscall(SYS_tgkill, detail::hostProcessId(), tid, detail::interruptSignal());
  }
}

void DedicatedThread::retryInterruptLater() {
  if (!retryTimerValid_) {
    return;
  }
  itimerspec spec{};
  spec.it_value.tv_nsec = retryDelayNs_;
  timer_settime(retryTimer_, 0, &spec, nullptr);
  retryDelayNs_ = retryDelayNs_ * 2 < kLongestRetryNs ? retryDelayNs_ * 2 : kLongestRetryNs;
}

void DedicatedThread::interruptsTakenNow() { retryDelayNs_ = kFirstRetryNs; }

void DedicatedThread::waitForInterrupt(detail::ThreadState& ts, bool forWork,
                                       bool signalContext) {
  // In ordinary code the interrupt signal handler delivers right here, with
  // this wait as the interrupted context: the wait ends once an interrupt was
  // taken. Inside a fault handler (HLT) that context would be the handler's
  // own, so the signals only wake the wait and the caller delivers; they are
  // blocked there and must be let through, or a host timer expiry never lands.
  sigset_t signals, previous;
  if (signalContext) {
    detail::interruptSignals(&signals);
    pthread_sigmask(SIG_UNBLOCK, &signals, &previous);
    ts.waiting = true;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint64_t taken = ts.interruptsTaken;
  while (true) {
    uint32_t seq = wakeSeq_.load();
    if (ts.interruptsTaken != taken) {
      break;
    }
    if (detail::somethingDeliverable(ts)) {
      if (signalContext) {
        break;
      }
      detail::deliverPendingNow(ts);
      continue;
    }
    if (stop_.load()) {
      if (forWork) {
        break;
      }
      // A stopped machine resets the CPU: leave whatever it was running.
      ts.waiting = false;
      blocked_.store(false);
      siglongjmp(resetPoint_, 1);  // restores the thread's original signal mask
    }
    if (!forWork && initPending_.load() && startupRunning_.load()) {
      ts.waiting = false;
      siglongjmp(resetPoint_, 2);
    }
    if (forWork && hasWork()) {
      break;
    }
    // The start-up has come as far as it can by itself: time may pass.
    if (startupRunning_.load()) {
      endStartupHold();
    }
    blocked_.store(true);
    futexWait(&wakeSeq_, seq);
    blocked_.store(false);
  }
  if (signalContext) {
    ts.waiting = false;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
}

void DedicatedThread::main(const MachineConfig& config, int hostCore) {
  detail::ThreadState& ts = detail::threadState();
  ts.cpu = &cpu_;
  ts.cr0 = cpu_.cr0Register();
  ts.dedicated = true;
  ts.thread = this;
  ts.interruptFlag = false;  // reset state
  ts.cr8 = 0;
  ts.waiting = false;

  altStackSize_ = kAltStackSize;
  altStack_ = mmap(nullptr, altStackSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  addKernelRange(altStack_, altStackSize_);
  stack_t alt{};
  alt.ss_sp = altStack_;
  alt.ss_size = altStackSize_;
  sigaltstack(&alt, nullptr);
  ts.altStackLow = reinterpret_cast<uintptr_t>(altStack_);
  ts.altStackHigh = ts.altStackLow + altStackSize_;
  syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<uint64_t>(cpu_.controlRegion()));

  if (hostCore >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(hostCore, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  if (config.dedicatedPriority > 0) {
    sched_param param{};
    param.sched_priority = config.dedicatedPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
      std::fprintf(stderr, "machine: CPU %u keeps the normal policy (SCHED_FIFO refused)\n",
                   cpu_.index());
    } else {
      // The host throttles real-time threads that never sleep; these do not,
      // so its limit is left alone. Said once per process.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) {
        std::fprintf(stderr,
                     "machine: dedicated CPUs run SCHED_FIFO %d and wait for interrupts when idle; "
                     "the host's real-time throttling is left as it is\n",
                     config.dedicatedPriority);
      }
    }
  }
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  cpu_.apic().attachHostTimer(tid);
  sigevent retry{};
  retry.sigev_notify = SIGEV_THREAD_ID;
  retry.sigev_signo = detail::interruptSignal();
  retry._sigev_un._tid = tid;
  retryDelayNs_ = kFirstRetryNs;
  retryTimerValid_ = timer_create(CLOCK_MONOTONIC, &retry, &retryTimer_) == 0;
  tid_.store(tid, std::memory_order_release);
  wakeSeq_.fetch_add(1);
  futexWakeAll(&wakeSeq_);

  // 1: the machine stops; 2: INIT reset what a start-up IPI started.
  int jumped = sigsetjmp(resetPoint_, 1);
  if (jumped == 2) {
    resetAfterInit(ts);
  }
  if (jumped != 1) {
    while (true) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (!jobs_.empty()) {
          current_ = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (current_) {
        busy_.store(true);
        current_();
        current_ = nullptr;
        busy_.store(false);
        continue;
      }
      if (stop_.load() && !hasWork()) {
        break;
      }
      waitForInterrupt(ts, true, false);
    }
  }

  endStartupHold();
  alt.ss_flags = SS_DISABLE;
  sigaltstack(&alt, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Handlers left their frames' poison in the shadow of this stack.
  __asan_unpoison_memory_region(altStack_, altStackSize_);
#endif
  removeKernelRange(altStack_);
  munmap(altStack_, altStackSize_);
  if (retryTimerValid_) {
    retryTimerValid_ = false;
    timer_delete(retryTimer_);
  }
  syscall(SYS_arch_prctl, ARCH_SET_GS, 0ul);
  ts = detail::ThreadState{};
}

void DedicatedThread::init() {
  if (busy_.load() && !startupRunning_.load()) {
    return;
  }
  waitingForSipi_.store(true);
  if (startupRunning_.load()) {
    initPending_.store(true);
    kick();
  }
}

void DedicatedThread::startup(uint8_t vector) {
  if (!waitingForSipi_.exchange(false)) {
    return;
  }
  const uint64_t page = static_cast<uint64_t>(vector) << 12;
  if (!holdsClock_.exchange(true)) {
    cpu_.machine().clock().hold();
  }
  post([this, page] { runStartup(page); });
}

void DedicatedThread::endStartupHold() {
  if (holdsClock_.exchange(false)) {
    cpu_.machine().clock().release();
  }
}

bool DedicatedThread::quiescent() { return blocked_.load() && !hasWork(); }

StartupResult DedicatedThread::lastStartup() {
  std::lock_guard<std::mutex> guard(startupLock_);
  return lastStartup_;
}

void DedicatedThread::runStartup(uint64_t page) {
  initPending_.store(false);
  startupRunning_.store(true);
  cpu_.machine().notifyStartupRun(cpu_);
  cpu_.resetRegisters();
  StartupResult result = runStartupCode(cpu_, page, [this] { return initPending_.load(); });
  {
    std::lock_guard<std::mutex> guard(startupLock_);
    lastStartup_ = result;
  }
  if (result.end == StartupResult::End::Native) {
    // The driver's 64-bit entry; it does not come back while the core lives.
    reinterpret_cast<void (*)()>(result.rip)();
  }
  // Halted or stuck in start-up code: the CPU stays where it is until INIT
  // and a start-up IPI start it again; posted jobs still run.
  initPending_.store(false);
  startupRunning_.store(false);
  endStartupHold();
}

void DedicatedThread::resetAfterInit(detail::ThreadState& ts) {
  endStartupHold();
  current_ = nullptr;
  blocked_.store(false);
  busy_.store(false);
  startupRunning_.store(false);
  initPending_.store(false);
  ts.interruptFlag = false;
  ts.interruptRequested = 0;
  ts.waiting = false;
  ts.guard = nullptr;
  ts.nmiDepth = 0;
  cpu_.apic().resetForInit();
  cpu_.resetRegisters();
  syscall(SYS_arch_prctl, ARCH_SET_GS, reinterpret_cast<uint64_t>(cpu_.controlRegion()));
}

}  // namespace machine
