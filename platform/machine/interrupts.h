// Interrupt and exception entry of the simulated processors.
//
// A dedicated CPU takes interrupts as a host real-time signal to its thread.
// The signal handler (on an alternate stack) is the processor's interrupt
// entry: it reads the gate of the vector from the IDT that the CPU's IDTR
// names (16-byte gates in memory, as the driver writes them), builds an
// InterruptFrame from the signal context and calls the gate's handler, whose
// address is a host function of type InterruptHandler. The handler runs with
// the virtual interrupt flag clear (interrupt gate) and may replace the
// frame's registers and XSAVE image: returning then resumes the other context
// (the preemptive switch). The interrupt flag after return is the one in the
// frame's rflags, as IRETQ would load it.
//
// The frame shows the kernel selectors (cs 0x10, ss 0x18); changes to cs, ss
// and to flags other than the arithmetic ones and DF do not reach the host.
// The gate's selector and IST index are not used: the handler runs on the
// CPU thread's signal stack. An interrupt gate clears the interrupt flag, a
// trap gate (0x8F) leaves it. Interrupts do not nest inside a handler: what
// becomes deliverable while one runs (even after it enables interrupts) is
// taken when it returns, so a context switch never strands a handler's frame.
#pragma once

#include "machine/interrupt_frame.h"

#include <cstddef>
#include <cstdint>

namespace machine {

// One 64-bit IDT gate.
struct IdtGate {
  uint16_t offsetLow;
  uint16_t selector;
  uint8_t ist;
  uint8_t typeAttributes;  // 0x8E: present, DPL 0, interrupt gate; 0x8F trap gate
  uint16_t offsetMiddle;
  uint32_t offsetHigh;
  uint32_t reserved;
};
static_assert(sizeof(IdtGate) == 16);
static_assert(offsetof(IdtGate, typeAttributes) == 5 && offsetof(IdtGate, offsetHigh) == 8);

constexpr uint8_t kInterruptGate = 0x8E;
constexpr uint8_t kTrapGate = 0x8F;

IdtGate makeGate(InterruptHandler handler, uint8_t typeAttributes = kInterruptGate, uint8_t ist = 0);
uint64_t gateOffset(const IdtGate& gate);
inline bool gatePresent(const IdtGate& gate) { return gate.typeAttributes & 0x80; }

// Architectural exception vectors.
namespace vectors {
constexpr uint8_t kDivideError = 0;
constexpr uint8_t kNmi = 2;
constexpr uint8_t kInvalidOpcode = 6;
constexpr uint8_t kGeneralProtection = 13;
constexpr uint8_t kPageFault = 14;
constexpr uint8_t kFloatingPoint = 16;
constexpr uint8_t kSimdFloatingPoint = 19;
}  // namespace vectors

// A context taken off a dedicated CPU by a preemptive switch.
constexpr size_t kMaxXsaveSize = 16384;
struct SavedContext {
  RegisterSet regs;
  uint32_t xsaveSize;
  alignas(64) uint8_t xsave[kMaxXsaveSize];
};

// Copies the frame's registers and extended state into context.
void saveContext(const InterruptFrame& frame, SavedContext& context);
// Replaces the frame's registers and extended state with context's; returning
// from the handler then resumes it.
void loadContext(InterruptFrame& frame, const SavedContext& context);
// A fresh context that starts entry(arg) on the given stack (its top, 16-byte
// aligned) with interrupts enabled and the extended state of frame. entry must
// never return.
void initContext(SavedContext& context, const InterruptFrame& frame, void* stackTop,
                 void (*entry)(void*), void* arg);

}  // namespace machine
