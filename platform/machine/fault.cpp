/*
 * Turns host faults into processor exceptions of the simulated machine. onFault tries its answers
 * in a fixed order: resume a guarded copy at its fixup, emulate a privileged instruction, jump
 * back to the innermost runGuarded, deliver the exception on a dedicated CPU, and last pass the
 * signal to the earlier handler. The per-thread state links both sides: runGuarded publishes a
 * frame in ts.guard before calling its body, and the handler fills that frame and jumps to it.
 * runGuarded and copyGuarded install the handlers themselves on first use.
 */
#include "machine/fault.h"

#include "machine/cpu.h"
#include "machine/interrupts.h"
#include "machine/thread_state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

extern "C" {
// Returns 0 when the copy completed. The fixup label must lie behind the copying instructions,
// since the range between the two symbols identifies a fault among them.
int machine_guardedCopy(void* destination, const void* source, size_t length);
extern const char machine_guardedCopyFixup[];
}

namespace machine {

namespace {

struct sigaction previousSegv;
struct sigaction previousIll;
struct sigaction previousFpe;
struct sigaction previousBus;

struct sigaction& previousFor(int signal) {
  switch (signal) {
    case SIGSEGV: return previousSegv;
    case SIGILL: return previousIll;
    case SIGBUS: return previousBus;
    default: return previousFpe;
  }
}

// A fault inside the guarded copy loop continues at its fixup.
bool fixUpGuardedCopy(ucontext_t* context) {
  // A reference into the saved context: assigning to it changes where the thread resumes.
  greg_t& rip = context->uc_mcontext.gregs[REG_RIP];
  const auto start = reinterpret_cast<greg_t>(&machine_guardedCopy);
  if (rip < start || rip >= reinterpret_cast<greg_t>(machine_guardedCopyFixup)) return false;
  rip = reinterpret_cast<greg_t>(machine_guardedCopyFixup);
  return true;
}

// Hands a fault that is not the machine's to whoever handled it before us
// (the sanitizer runtime, or the default action that ends the process).
void chain(int signal, siginfo_t* info, void* context) {
  struct sigaction& previous = previousFor(signal);
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  // SIG_IGN is treated like the default, because returning from an ignored fault would run the
  // same instruction again without end.
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler) {
    previous.sa_handler(signal);
    return;
  }
  // Restore the default and return: the instruction faults again and the
  // process ends with the original signal.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
}

bool vectorHasErrorCode(uint8_t vector) {
  return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17 || vector == 21;
}

void writeMessage(const char* text) {
  // write may be called in a signal handler; stdio may not, as the interrupted code could hold its
  // lock.
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void onFault(int signal, siginfo_t* info, void* raw) {
  // The interrupted code may be about to read errno, so the paths that return to it put the old
  // value back.
  int savedErrno = errno;
  auto* context = static_cast<ucontext_t*>(raw);
  detail::ThreadState& ts = detail::threadState();
  const bool fromProcessor = info->si_code > 0;  // not sent by kill() or tgkill()
  // Comes before the checks of the thread's state, so copyGuarded works on threads without a CPU
  // or guard, and a failed copy under a guard does not trigger that guard.
  if (fromProcessor && (signal == SIGSEGV || signal == SIGBUS) && fixUpGuardedCopy(context)) {
    errno = savedErrno;
    return;
  }
  if (!fromProcessor || signal == SIGBUS || (!ts.cpu && !ts.guard)) {
    chain(signal, info, raw);
    errno = savedErrno;
    return;
  }
  // Delivering an exception needs the IDT, so a fault while reading it cannot be delivered in
  // turn.
  if (ts.readingIdt) {
    writeMessage("machine: the IDT of a dedicated CPU is not readable (triple fault)\n");
    std::abort();
  }
  const greg_t* g = context->uc_mcontext.gregs;
  ProcessorException e;
  e.vector = static_cast<uint8_t>(g[REG_TRAPNO]);
  e.hasErrorCode = vectorHasErrorCode(e.vector);
  e.errorCode = e.hasErrorCode ? static_cast<uint32_t>(g[REG_ERR]) : 0;
  e.instruction = g[REG_RIP];
  if (e.vector == vectors::kPageFault) {
    e.address = reinterpret_cast<uint64_t>(info->si_addr);
    // Bit 2 is the user-mode flag: a user write to an absent page, code 6, becomes 2.
    e.errorCode &= ~4u;  // the faulting code stands for kernel-mode code
  }
  if (ts.cpu && signal == SIGSEGV && e.vector == vectors::kGeneralProtection) {
    ProcessorException raised;
    switch (detail::emulatePrivileged(ts, context, raised)) {
      // The emulation has already moved rip past the instruction, so returning continues behind
      // it.
      case detail::Emulation::Done:
        ++ts.cpu->stats().emulatedInstructions;
        if (ts.dedicated) {
          detail::dispatchPending(ts, context);  // STI, CR8, EOI may have unmasked something
        }
        errno = savedErrno;
        return;
      case detail::Emulation::Raised:
        e = raised;
        // Assigning raised replaced the whole exception. rip was not advanced, so it still names
        // the faulting instruction.
        e.instruction = g[REG_RIP];
        break;
      case detail::Emulation::NotPrivileged:
        break;
    }
  }
  // A guard takes precedence over delivery, so on a dedicated CPU too the fault reaches the caller
  // of runGuarded. The jump abandons the frames of body without running their destructors.
  if (ts.guard) {
    ts.guard->caught = e;
#if defined(__SANITIZE_THREAD__)
    detail::leaveHandlersFor(ts.guard->fiber, ts.guard->handlerDepth);
#endif
    siglongjmp(ts.guard->buffer, 1);
  }
  if (ts.dedicated && detail::deliverException(ts, context, e)) {
    errno = savedErrno;
    return;
  }
  chain(signal, info, raw);
  errno = savedErrno;
}

#if defined(__SANITIZE_THREAD__)
// A fault handler may switch tasks as an interrupt handler does.
__attribute__((no_sanitize_thread)) void onFaultInFiber(int signal, siginfo_t* info, void* raw) {
  detail::inHandlerFiber(onFault, signal, info, raw);
}
#endif

}  // namespace

void installSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
#if defined(__SANITIZE_THREAD__)
    action.sa_sigaction = onFaultInFiber;
#else
    action.sa_sigaction = onFault;
#endif
    // Interrupt handlers reached from an emulated STI or HLT may fault again.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    detail::interruptSignals(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGILL, &action, &previousIll);
    sigaction(SIGFPE, &action, &previousFpe);
    sigaction(SIGBUS, &action, &previousBus);
    detail::installInterruptHandlers();
  });
}

// Returns true when body ended in a processor exception, raised by a real fault or thrown as
// ProcessorFault, and false when it finished normally. Calls nest through frame.previous; out may
// be null.
bool runGuarded(void (*body)(void*), void* context, ProcessorException* out) {
  installSignalHandlers();
  detail::ThreadState& ts = detail::threadState();
  detail::GuardFrame frame;
  frame.previous = ts.guard;
#if defined(__SANITIZE_THREAD__)
  frame.fiber = __tsan_get_current_fiber();
  frame.handlerDepth = ts.handlerDepth;
#endif
  // The nonzero return is the handler's siglongjmp. Saving the signal mask (second argument 1)
  // undoes the blocking that was in force inside the handler.
  if (sigsetjmp(frame.buffer, 1) != 0) {
    ts.guard = frame.previous;
    if (out) {
      *out = frame.caught;
    }
    return true;
  }
  // Set only after sigsetjmp has filled the buffer, since a fault may jump to it from here on.
  ts.guard = &frame;
  try {
    body(context);
  } catch (const ProcessorFault& fault) {
    ts.guard = frame.previous;
    if (out) {
      *out = fault.exception;
    }
    return true;
  } catch (...) {
    // The frame dies with this call, so it must be unlinked before a foreign exception leaves.
    ts.guard = frame.previous;
    throw;
  }
  ts.guard = frame.previous;
  return false;
}

bool copyGuarded(void* destination, const void* source, size_t length) {
  if (length == 0) return true;
  installSignalHandlers();
  // The fault check covers both pointers: an unreadable source and an unwritable destination each
  // give false.
  return machine_guardedCopy(destination, source, length) == 0;
}

}  // namespace machine
