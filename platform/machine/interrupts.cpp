#include "machine/interrupts.h"

#include "machine/cpu.h"
#include "machine/dedicated_thread.h"
#include "machine/host_runtime.h"
#include "machine/local_apic.h"
#include "machine/msr.h"
#include "machine/raw_syscall.h"
#include "machine/thread_state.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace machine {

namespace {

// Flags that code may change through the frame; the rest stay the host's.
constexpr uint64_t kArithmeticFlags = 0x8D5 | (1u << 10);  // CF PF AF ZF SF OF, DF

constexpr uint64_t kKernelCode = 0x10;
constexpr uint64_t kKernelData = 0x18;

// The kernel marks an XSAVE-format signal frame with these words.
constexpr uint32_t kXstateMagic1 = 0x46505853;
constexpr size_t kSwReservedOffset = 464;

uint32_t extendedStateSize(const ucontext_t* context) {
  const auto* area = reinterpret_cast<const uint8_t*>(context->uc_mcontext.fpregs);
  if (!area) {
    return 0;
  }
  uint32_t magic;
  uint32_t xstateSize;
  std::memcpy(&magic, area + kSwReservedOffset, 4);
  std::memcpy(&xstateSize, area + kSwReservedOffset + 16, 4);
  return magic == kXstateMagic1 ? xstateSize : 512;
}

void readContext(const ucontext_t* context, InterruptFrame& frame) {
  const greg_t* g = context->uc_mcontext.gregs;
  RegisterSet& r = frame.regs;
  r.rip = g[REG_RIP];
  r.rflags = g[REG_EFL];
  r.rax = g[REG_RAX];
  r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX];
  r.rbx = g[REG_RBX];
  r.rsi = g[REG_RSI];
  r.rdi = g[REG_RDI];
  r.rsp = g[REG_RSP];
  r.rbp = g[REG_RBP];
  r.r8 = g[REG_R8];
  r.r9 = g[REG_R9];
  r.r10 = g[REG_R10];
  r.r11 = g[REG_R11];
  r.r12 = g[REG_R12];
  r.r13 = g[REG_R13];
  r.r14 = g[REG_R14];
  r.r15 = g[REG_R15];
  // The interrupted code stands for kernel-mode code: it shows the kernel's
  // selectors, whatever the host runs it with.
  r.cs = kKernelCode;
  r.ss = kKernelData;
  frame.xsave = context->uc_mcontext.fpregs;
  frame.xsaveSize = extendedStateSize(context);
}

void writeContext(ucontext_t* context, const InterruptFrame& frame) {
  greg_t* g = context->uc_mcontext.gregs;
  const RegisterSet& r = frame.regs;
  g[REG_RIP] = r.rip;
  g[REG_EFL] = (g[REG_EFL] & ~kArithmeticFlags) | (r.rflags & kArithmeticFlags);
  g[REG_RAX] = r.rax;
  g[REG_RCX] = r.rcx;
  g[REG_RDX] = r.rdx;
  g[REG_RBX] = r.rbx;
  g[REG_RSI] = r.rsi;
  g[REG_RDI] = r.rdi;
  g[REG_RSP] = r.rsp;
  g[REG_RBP] = r.rbp;
  g[REG_R8] = r.r8;
  g[REG_R9] = r.r9;
  g[REG_R10] = r.r10;
  g[REG_R11] = r.r11;
  g[REG_R12] = r.r12;
  g[REG_R13] = r.r13;
  g[REG_R14] = r.r14;
  g[REG_R15] = r.r15;
}

bool readGate(detail::ThreadState& ts, uint8_t vector, IdtGate& gate) {
  Cpu& cpu = *ts.cpu;
  uint64_t base = cpu.idtBase();
  if (base == 0 || static_cast<uint32_t>(vector) * 16 + 15 > cpu.idtLimit()) {
    return false;
  }
  ts.readingIdt = true;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(&gate, reinterpret_cast<const void*>(base + vector * 16ull), sizeof(gate));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ts.readingIdt = false;
  return gatePresent(gate) && gateOffset(gate) != 0;
}

// Enters the gate of vector with context as the interrupted state, as the
// processor would: interrupt gates clear IF, IRETQ loads it from the frame.
bool deliver(detail::ThreadState& ts, ucontext_t* context, uint8_t vector, bool hasErrorCode,
             uint64_t errorCode) {
  IdtGate gate;
  if (!readGate(ts, vector, gate)) {
    return false;
  }
  InterruptFrame frame{};
  frame.vector = vector;
  frame.hasErrorCode = hasErrorCode;
  frame.errorCode = errorCode;
  readContext(context, frame);
  frame.regs.rflags = (frame.regs.rflags & ~cr::kRflagsIf) | (ts.interruptFlag ? cr::kRflagsIf : 0);
  if ((gate.typeAttributes & 0xF) == (kInterruptGate & 0xF)) {
    ts.interruptFlag = false;
  }
  ts.interruptsTaken = ts.interruptsTaken + 1;
  reinterpret_cast<InterruptHandler>(gateOffset(gate))(&frame);
  writeContext(context, frame);
  ts.interruptFlag = (frame.regs.rflags & cr::kRflagsIf) != 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return true;
}

void onInterruptSignal(int signal, siginfo_t*, void* raw) {
  int savedErrno = errno;
  detail::ThreadState& ts = detail::threadState();
  if (ts.dedicated && ts.cpu) {
    ts.thread->onSignal();
    if (signal == detail::timerSignal()) {
      ts.cpu->apic().onHostTimerSignal();
    }
    detail::noteMaskedRequest(ts);
    if (!ts.waiting) {
      detail::dispatchPending(ts, static_cast<ucontext_t*>(raw));
    }
  }
  errno = savedErrno;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own signal wrapper holds an asynchronous signal back to
// the thread's next intercepted call and hands the handler a copy of the
// interrupted context, so a task switch written into it would be lost. The
// interrupt signals go straight to the machine's handler instead, through the
// system call, with a return path of the machine's own.
extern "C" void machine_signalReturn();
asm(R"(
  .text
  .globl machine_signalReturn
  .type machine_signalReturn, @function
machine_signalReturn:
  mov $15, %eax  # rt_sigreturn
  syscall
  .size machine_signalReturn, .-machine_signalReturn
)");

constexpr unsigned long kSaRestorer = 0x04000000;

struct KernelSigaction {
  void (*handler)(int, siginfo_t*, void*);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

__attribute__((no_sanitize_thread)) void onInterruptSignalInFiber(int signal, siginfo_t* info,
                                                                  void* raw) {
  detail::inHandlerFiber(onInterruptSignal, signal, info, raw);
}

void installRaw(int signal, const struct sigaction& action) {
  KernelSigaction kernel{};
  kernel.handler = action.sa_sigaction;
  kernel.flags = static_cast<unsigned long>(action.sa_flags) | kSaRestorer;
  kernel.restorer = machine_signalReturn;
  for (int s = 1; s <= 64; ++s) {
    if (sigismember(&action.sa_mask, s) == 1) {
      kernel.mask |= 1ull << (s - 1);
    }
  }
  if (syscall(SYS_rt_sigaction, signal, &kernel, nullptr, sizeof(kernel.mask)) != 0) {
    std::fprintf(stderr, "machine: the interrupt signal %d has no handler (errno %d)\n", signal,
                 errno);
    std::abort();
  }
}
#endif

}  // namespace

namespace detail {

pid_t hostProcessId() {
  static const pid_t pid = getpid();
  return pid;
}

int interruptSignal() { return SIGRTMIN + 2; }
int timerSignal() { return SIGRTMIN + 3; }

void interruptSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, interruptSignal());
  sigaddset(set, timerSignal());
}

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_sigaction = onInterruptSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  interruptSignals(&action.sa_mask);
#if defined(__SANITIZE_THREAD__)
  action.sa_sigaction = onInterruptSignalInFiber;
  installRaw(interruptSignal(), action);
  installRaw(timerSignal(), action);
#else
  sigaction(interruptSignal(), &action, nullptr);
  sigaction(timerSignal(), &action, nullptr);
#endif
}

bool somethingDeliverable(ThreadState& ts) {
  LocalApic& apic = ts.cpu->apic();
  return (ts.nmiDepth == 0 && apic.nmiPending()) || (ts.interruptFlag && apic.deliverable() >= 0);
}

void noteMaskedRequest(ThreadState& ts) {
  if (!ts.interruptFlag && ts.cpu->apic().deliverable() >= 0) {
    ts.interruptRequested = 1;
  }
}

void dispatchPending(ThreadState& ts, ucontext_t* context) {
  noteMaskedRequest(ts);
  // An interrupted context on the signal stack is a machine handler itself
  // (say a gate handler that executed STI): a context switch there would
  // strand frames that the next signal overwrites. The outer delivery loop
  // takes what is pending once that handler returns.
  const auto sp = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  if (sp >= ts.altStackLow && sp < ts.altStackHigh) {
    return;
  }
  // Code of the host runtime may hold its locks (the heap's, the loader's),
  // and a device model its own while it answers a register or port access:
  // neither a handler nor a task switched to may run on this thread before
  // that code returns.
  const auto ip = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
  if (somethingDeliverable(ts) && (ts.deviceAccessDepth > 0 || inHostRuntimeCode(ip))) {
    ++ts.cpu->stats().interruptsHeldInHostCode;
    ts.thread->retryInterruptLater();
    return;
  }
  ts.thread->interruptsTakenNow();
  LocalApic& apic = ts.cpu->apic();
  CpuStats& stats = ts.cpu->stats();
  if (ts.nmiDepth == 0 && apic.takeNmi()) {
    ++ts.nmiDepth;
    if (deliver(ts, context, vectors::kNmi, false, 0)) {
      ++stats.interruptsDelivered;
    } else {
      ++stats.undeliverable;
    }
    --ts.nmiDepth;
  }
  if (ts.interruptFlag) {
    ts.interruptRequested = 0;  // what arrived while IF was clear is taken now
  }
  while (ts.interruptFlag) {
    int vector = apic.accept();
    if (vector < 0) {
      break;
    }
    if (deliver(ts, context, static_cast<uint8_t>(vector), false, 0)) {
      ++stats.interruptsDelivered;
    } else {
      // No gate: a real machine would escalate to a double fault. The vector
      // is dropped so that it does not block lower priorities for ever.
      ++stats.undeliverable;
      apic.eoi();
    }
  }
}

bool deliverException(ThreadState& ts, ucontext_t* context, const ProcessorException& e) {
  if (e.vector == vectors::kPageFault) {
    ts.cpu->setCr2(e.address);
  }
  if (!deliver(ts, context, e.vector, e.hasErrorCode, e.errorCode)) {
    return false;
  }
  ++ts.cpu->stats().exceptionsDelivered;
  return true;
}

void deliverPendingNow(ThreadState& ts) {
  if (!ts.dedicated) {
    return;
  }
  noteMaskedRequest(ts);
  if (!somethingDeliverable(ts)) {
    return;
  }
  // Signalling itself makes the handler see this very point as the
  // interrupted context, so a switch away and back resumes here.
  rawTgkill(hostProcessId(), ts.thread->tid(), interruptSignal());
}

void haltThread(ThreadState& ts, ucontext_t* context) {
  if (!ts.dedicated) {
    sched_yield();
    return;
  }
  ts.thread->waitForInterrupt(ts, false, context != nullptr);
  if (context) {
    dispatchPending(ts, context);
  }
}

}  // namespace detail

IdtGate makeGate(InterruptHandler handler, uint8_t typeAttributes, uint8_t ist) {
  auto offset = reinterpret_cast<uint64_t>(handler);
  IdtGate gate{};
  gate.offsetLow = static_cast<uint16_t>(offset);
  gate.selector = 0x10;
  gate.ist = ist & 7;
  gate.typeAttributes = typeAttributes;
  gate.offsetMiddle = static_cast<uint16_t>(offset >> 16);
  gate.offsetHigh = static_cast<uint32_t>(offset >> 32);
  return gate;
}

uint64_t gateOffset(const IdtGate& gate) {
  return gate.offsetLow | (static_cast<uint64_t>(gate.offsetMiddle) << 16) |
         (static_cast<uint64_t>(gate.offsetHigh) << 32);
}

void saveContext(const InterruptFrame& frame, SavedContext& context) {
  if (frame.xsaveSize > kMaxXsaveSize) {
    std::fprintf(stderr, "machine: extended state of %u bytes does not fit a saved context\n",
                 frame.xsaveSize);
    std::abort();
  }
  context.regs = frame.regs;
  context.xsaveSize = frame.xsaveSize;
  std::memcpy(context.xsave, frame.xsave, frame.xsaveSize);
}

void loadContext(InterruptFrame& frame, const SavedContext& context) {
  if (context.xsaveSize != frame.xsaveSize) {
    std::fprintf(stderr, "machine: saved extended state has %u bytes, this CPU %u\n",
                 context.xsaveSize, frame.xsaveSize);
    std::abort();
  }
  frame.regs = context.regs;
  std::memcpy(frame.xsave, context.xsave, context.xsaveSize);
}

void initContext(SavedContext& context, const InterruptFrame& frame, void* stackTop,
                 void (*entry)(void*), void* arg) {
  saveContext(frame, context);
  RegisterSet& r = context.regs;
  r = RegisterSet{};
  r.cs = frame.regs.cs;
  r.ss = frame.regs.ss;
  r.rflags = cr::kRflagsIf | 0x2;
  r.rip = reinterpret_cast<uint64_t>(entry);
  r.rdi = reinterpret_cast<uint64_t>(arg);
  // As after a call: the return address slot leaves rsp at 8 mod 16.
  r.rsp = (reinterpret_cast<uint64_t>(stackTop) & ~15ull) - 8;
  *reinterpret_cast<uint64_t*>(r.rsp) = 0;
}

}  // namespace machine
