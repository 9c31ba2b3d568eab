// What a simulated processor hands an interrupt or exception handler: the
// frame of the interrupted context. An IDT gate's offset is the address of a
// host function of type InterruptHandler; the processor calls it with the
// frame (interrupts.h tells how the entry runs). The handler may replace the
// frame's registers and XSAVE image: returning then resumes the other context.
// The interrupt flag after return is the one in the frame's rflags, as IRETQ
// would load it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

// General registers of an interrupted context, in the order of the driver's
// interrupted-register record.
struct RegisterSet {
  uint64_t rip, rflags;
  uint64_t rax, rcx, rdx, rbx, rsi, rdi, rsp, rbp;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t cs, ss;
};
static_assert(sizeof(RegisterSet) == 20 * 8);
static_assert(offsetof(RegisterSet, rip) == 0 && offsetof(RegisterSet, rflags) == 8 &&
              offsetof(RegisterSet, rax) == 16 && offsetof(RegisterSet, rsp) == 64 &&
              offsetof(RegisterSet, r8) == 80 && offsetof(RegisterSet, r15) == 136 &&
              offsetof(RegisterSet, cs) == 144);

struct InterruptFrame {
  uint32_t vector;
  uint32_t hasErrorCode;
  uint64_t errorCode;
  RegisterSet regs;
  void* xsave;          // the interrupted extended state, XSAVE format, 64-byte aligned
  uint32_t xsaveSize;   // bytes of it that belong to the state
};

using InterruptHandler = void (*)(InterruptFrame* frame);

}  // namespace machine
