// What the privileged and system instructions of the simulated processors do,
// as C++ functions: CPUID, RDMSR/WRMSR, control and debug registers, the
// interrupt flag, HLT, port I/O, the time-stamp counter, descriptor-table
// registers and GS-relative accesses. This header and the other accessor
// headers (mmio.h, interrupt_frame.h) are all that driver code sees of the
// machine: they name no machine object, only what an instruction would do.
//
// Each accessor acts on the calling thread's current CPU. A thread that is on
// no CPU has no registers: the accessors throw std::logic_error there. Where
// the instruction would fault they throw machine::ProcessorFault (fault.h).
#pragma once

#include <cstdint>

namespace machine {

struct CpuidResult {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
  bool operator==(const CpuidResult&) const = default;
};

#pragma pack(push, 1)
// The 10-byte operand of LGDT/LIDT/SGDT/SIDT in 64-bit mode.
struct DescriptorTableRegister {
  uint16_t limit;
  uint64_t base;
  bool operator==(const DescriptorTableRegister&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(DescriptorTableRegister) == 10);

// Index of the calling thread's current CPU in firmware order; -1 when it is
// on none (a host thread that no processor runs has no registers at all).
int currentCpuIndex();

CpuidResult cpuid(uint32_t leaf, uint32_t subleaf = 0);
uint64_t rdmsr(uint32_t msr);
void wrmsr(uint32_t msr, uint64_t value);
uint64_t readCr0();
uint64_t readCr2();
uint64_t readCr3();
uint64_t readCr4();
void writeCr0(uint64_t value);
void writeCr2(uint64_t value);
void writeCr3(uint64_t value);
void writeCr4(uint64_t value);
// On a Windows thread CR8 is that thread's IRQL; on a dedicated CPU it is the
// task-priority class that masks vectors whose class (vector >> 4) is not
// above it. Lowering it on a dedicated CPU delivers what became unmasked.
uint64_t readCr8();
void writeCr8(uint64_t value);
uint64_t readXcr0();
void writeXcr0(uint64_t value);
// MOV from and to DR0-DR7 on the calling CPU.
uint64_t readDr(uint32_t index);
void writeDr(uint32_t index, uint64_t value);

// The virtual interrupt flag. Enabling it on a dedicated CPU delivers what is
// pending, highest priority first, before enableInterrupts returns.
void disableInterrupts();
void enableInterrupts();
bool interruptsEnabled();
// Waits for the next interrupt. On a dedicated CPU it returns after that
// interrupt's handler ran; with interrupts disabled only an NMI ends it, and
// without one the CPU stays stopped until the machine is destroyed. On a
// Windows thread it yields.
void halt();

uint8_t inb(uint16_t port);
uint16_t inw(uint16_t port);
uint32_t inl(uint16_t port);
void outb(uint16_t port, uint8_t value);
void outw(uint16_t port, uint16_t value);
void outl(uint16_t port, uint32_t value);

uint64_t rdtsc();
uint64_t rdtscp(uint32_t* aux);

DescriptorTableRegister storeGdtr();
DescriptorTableRegister storeIdtr();
void loadGdtr(const DescriptorTableRegister& value);
void loadIdtr(const DescriptorTableRegister& value);
void loadTr(uint16_t selector);
uint16_t storeTr();

// GS-relative loads and stores: real %gs: instructions on the control region
// of the calling thread's CPU.
inline uint8_t readGsByte(uint32_t offset) {
  uint8_t value;
  __asm__ volatile("movb %%gs:(%1), %0" : "=q"(value) : "r"(static_cast<uint64_t>(offset)));
  return value;
}
inline uint32_t readGsDword(uint32_t offset) {
  uint32_t value;
  __asm__ volatile("movl %%gs:(%1), %0" : "=r"(value) : "r"(static_cast<uint64_t>(offset)));
  return value;
}
inline uint64_t readGsQword(uint32_t offset) {
  uint64_t value;
  __asm__ volatile("movq %%gs:(%1), %0" : "=r"(value) : "r"(static_cast<uint64_t>(offset)));
  return value;
}
inline void writeGsByte(uint32_t offset, uint8_t value) {
  __asm__ volatile("movb %0, %%gs:(%1)" : : "q"(value), "r"(static_cast<uint64_t>(offset)) : "memory");
}
inline void writeGsDword(uint32_t offset, uint32_t value) {
  __asm__ volatile("movl %0, %%gs:(%1)" : : "r"(value), "r"(static_cast<uint64_t>(offset)) : "memory");
}
inline void writeGsQword(uint32_t offset, uint64_t value) {
  __asm__ volatile("movq %0, %%gs:(%1)" : : "r"(value), "r"(static_cast<uint64_t>(offset)) : "memory");
}

}  // namespace machine
