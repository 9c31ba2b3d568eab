// The paravirtual form of the privileged instructions that processor code
// copied by the driver (switch templates, interrupt entries) contains, for
// assembly sources (#include before use, in Intel syntax).
//
// At user level CLI, STI and MOV to or from CR0 raise #GP, which the CPU
// thread's fault handler emulates at the cost of a host signal, several
// microseconds each. The paravirtual form does the same with plain memory
// accesses to what the machine keeps per host thread (the thread's state,
// reached through FS).
//
// The state lies in the static thread-local block, so its offset from FS is
// the same on every thread, but a shared object (the producer's .cti, loaded
// by dlopen) learns it only when it is loaded. Code that runs where it lies
// reads the offset from its GOT slot (in an executable the linker makes that
// a constant); a copied template cannot reach a RIP-relative slot, so after
// PV_COPIED_CODE it reads the same offset through the absolute address of
// machine_threadStateOffset, which the machine sets when it is loaded. Either
// way a copied template needs no patch for it. The macros keep every register
// (the scratch one is pushed and popped) except where they name one:
//   PV_CLI               the virtual interrupt flag := 0
//   PV_STI               the virtual interrupt flag := 1; when an interrupt
//                        request arrived while it was clear, the real STI
//                        follows, whose emulation delivers what is pending
//                        (changes the arithmetic flags)
//   PV_READ_CR0 reg      reg := the CPU's CR0
//   PV_WRITE_CR0 reg, s  the CPU's CR0 := reg (s: a scratch register)
// With MACHINE_PARAVIRTUAL 0 (the ORVANE_PARAVIRTUAL build switch) each macro
// is the real instruction again, emulated as before. The x86 code writer
// does not use these: what it writes stays exact machine code.
#pragma once

#ifndef MACHINE_PARAVIRTUAL
#define MACHINE_PARAVIRTUAL 1
#endif

// Offsets in the per-thread machine state (machine_threadState), checked
// against the C++ layout where that is defined.
#define MACHINE_PV_INTERRUPT_FLAG 0
#define MACHINE_PV_INTERRUPT_REQUESTED 1
#define MACHINE_PV_CR0 8

#ifdef __ASSEMBLER__

// From here on the code is copied before it runs (template sections).
.macro PV_COPIED_CODE
  .set .Lpv_copied, 1
.endm
.set .Lpv_copied, 0

#if MACHINE_PARAVIRTUAL

// reg := the offset of machine_threadState from the FS base.
.macro PV_STATE_OFFSET reg
.if .Lpv_copied
  movabs \reg, offset machine_threadStateOffset
  mov \reg, [\reg]
.else
  mov \reg, qword ptr [rip + machine_threadState@gottpoff]
.endif
.endm

.macro PV_CLI
  push rax
  PV_STATE_OFFSET rax
  mov byte ptr fs:[rax + MACHINE_PV_INTERRUPT_FLAG], 0
  pop rax
.endm

.macro PV_STI
  push rax
  PV_STATE_OFFSET rax
  mov byte ptr fs:[rax + MACHINE_PV_INTERRUPT_FLAG], 1
  cmp byte ptr fs:[rax + MACHINE_PV_INTERRUPT_REQUESTED], 0
  pop rax
  je .Lpv_sti_done_\@
  sti
.Lpv_sti_done_\@:
.endm

.macro PV_READ_CR0 reg
  PV_STATE_OFFSET \reg
  mov \reg, qword ptr fs:[\reg + MACHINE_PV_CR0]
  mov \reg, [\reg]
.endm

.macro PV_WRITE_CR0 reg, scratch
  PV_STATE_OFFSET \scratch
  mov \scratch, qword ptr fs:[\scratch + MACHINE_PV_CR0]
  mov [\scratch], \reg
.endm

#else

.macro PV_CLI
  cli
.endm

.macro PV_STI
  sti
.endm

.macro PV_READ_CR0 reg
  mov \reg, cr0
.endm

.macro PV_WRITE_CR0 reg, scratch
  mov cr0, \reg
.endm

#endif

#endif
