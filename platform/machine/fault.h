// Processor exceptions raised by code running on a simulated CPU.
//
// A CPU thread's fault handler turns SIGSEGV, SIGILL and SIGFPE into the
// exception they stand for. Before that it emulates the privileged
// instructions that generated or template code may contain: CLI, STI, HLT,
// IN/OUT, RDMSR/WRMSR, MOV to and from control registers, LGDT, LIDT and LTR,
// acting on the CPU's register file. What is not emulated is an exception:
// inside runGuarded it ends the guarded call; on a dedicated CPU whose IDT has
// a present gate for the vector it is delivered there; otherwise the process
// dies as it would without the handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

namespace machine {

struct ProcessorException {
  uint8_t vector = 0;
  bool hasErrorCode = false;
  uint32_t errorCode = 0;
  uint64_t address = 0;      // faulting address of a page fault (CR2)
  uint64_t instruction = 0;  // address of the faulting instruction
};

// Thrown by the register accessors where the instruction they stand for
// would fault (an unknown MSR, an x2APIC MSR in xAPIC mode, ...).
class ProcessorFault : public std::runtime_error {
 public:
  explicit ProcessorFault(const ProcessorException& exception);
  ProcessorException exception;
};

// Runs body(context) on the calling thread. Returns false when it completed;
// true when a processor exception ended it early, with the exception in *out.
// body must not rely on destructors of its own locals running after a fault.
bool runGuarded(void (*body)(void*), void* context, ProcessorException* out);

template <typename F>
bool runGuarded(F&& body, ProcessorException* out) {
  using Body = std::remove_reference_t<F>;
  return runGuarded([](void* p) { (*static_cast<Body*>(p))(); },
                    const_cast<void*>(static_cast<const void*>(&body)), out);
}

// Copies length bytes with a plain copy loop on the calling thread, on a CPU
// or not. Returns false when a fault (an address not mapped, or mapped
// without the access) stopped it, as a guarded access would; the bytes up to
// the fault may have been copied. No system call on the way.
bool copyGuarded(void* destination, const void* source, size_t length);

// Installs the process-wide signal handlers (done by the first Machine).
void installSignalHandlers();

}  // namespace machine
