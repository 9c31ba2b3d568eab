// Internal: what the machine keeps per host thread, and the entry points the
// signal handlers share. Not for code outside platform/machine.
#pragma once

#include "machine/fault.h"
#include "machine/paravirtual.h"

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

namespace machine {

class Cpu;
class DedicatedThread;

namespace detail {

struct GuardFrame {
  sigjmp_buf buffer;
  ProcessorException caught;
  GuardFrame* previous;
};

// The first fields are also read and written by the paravirtual forms of
// privileged instructions in assembly (paravirtual.h), at fixed offsets.
struct ThreadState {
  volatile bool interruptFlag;          // virtual IF
  volatile uint8_t interruptRequested;  // a request came while IF was clear
  std::atomic<uint64_t>* cr0;           // the current CPU's CR0
  Cpu* cpu;
  bool dedicated;               // the thread of a dedicated CPU
  DedicatedThread* thread;      // set on that thread only
  volatile uint8_t cr8;         // a Windows thread's IRQL
  volatile bool waiting;        // in an idle or halt wait: interrupt signals only wake it
  volatile bool readingIdt;     // a fault now means the IDT itself is unreadable
  uint32_t nmiDepth;
  volatile uint64_t interruptsTaken;  // interrupts delivered on this thread
  GuardFrame* guard;
  uintptr_t altStackLow, altStackHigh;  // the signal stack of a dedicated CPU's thread
  volatile uint32_t deviceAccessDepth;  // inside a device model's register or port handler
};

ThreadState& threadState();
// On a dedicated CPU's own thread, after a change that may have made an
// interrupt deliverable: when only the clear interrupt flag holds it back,
// the next paravirtual STI takes the emulated path, which delivers it.
void noteMaskedRequest(ThreadState& ts);

// getpid() without its system call, for the signals the machine sends.
pid_t hostProcessId();

int interruptSignal();
int timerSignal();
void installInterruptHandlers();
// The interrupt signals, blocked while a machine signal handler runs so that
// no interrupt is taken with a handler's own context as the interrupted one.
void interruptSignals(sigset_t* set);

// On a dedicated CPU's own thread, in a signal handler: delivers through the
// IDT what is pending and deliverable, with context as the interrupted state.
void dispatchPending(ThreadState& ts, ucontext_t* context);
// Delivers an exception through the IDT; false when no present gate exists.
bool deliverException(ThreadState& ts, ucontext_t* context, const ProcessorException& exception);
// From ordinary code on a dedicated CPU's thread: takes what became
// deliverable now (by signalling itself, so the handler sees this context).
void deliverPendingNow(ThreadState& ts);
bool somethingDeliverable(ThreadState& ts);

// MSR access as seen by the calling thread (GS and FS base are the thread's).
bool threadReadMsr(ThreadState& ts, uint32_t msr, uint64_t& value);
bool threadWriteMsr(ThreadState& ts, uint32_t msr, uint64_t value);
bool threadWriteCr8(ThreadState& ts, uint64_t value);
uint64_t threadReadCr8(ThreadState& ts);

enum class Emulation { NotPrivileged, Done, Raised };
// Emulates the privileged instruction at the context's rip and steps over it.
Emulation emulatePrivileged(ThreadState& ts, ucontext_t* context, ProcessorException& raised);

// HLT on the calling thread. In signal context (context != nullptr) the
// interrupt that ends it is delivered there; otherwise by deliverPendingNow.
void haltThread(ThreadState& ts, ucontext_t* context);

}  // namespace detail
}  // namespace machine

// The calling thread's machine state, under a plain symbol name so that the
// paravirtual instruction forms reach it from FS. It lives in the static
// thread-local block (initial-exec, also in a shared object), so its offset
// from FS is one for all threads: copied template code reads that offset
// from machine_threadStateOffset.
extern "C" {
extern thread_local machine::detail::ThreadState machine_threadState __attribute__((tls_model("initial-exec")));
extern const intptr_t machine_threadStateOffset;
}
