// The paravirtual form of the privileged instructions that processor code
// copied by the driver (switch templates, interrupt entries) contains, for
// assembly sources (#include before use, in Intel syntax).
//
// At user level CLI, STI and MOV to or from CR0 raise #GP, which the CPU
// thread's fault handler emulates at the cost of a host signal, several
// microseconds each. The paravirtual form does the same with plain memory
// accesses to what the machine keeps per host thread (the thread's state,
// reached through FS at a link-time offset, so a copied template needs no
// patch for it):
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

#if MACHINE_PARAVIRTUAL

.macro PV_CLI
  mov byte ptr fs:[machine_threadState@tpoff + MACHINE_PV_INTERRUPT_FLAG], 0
.endm

.macro PV_STI
  mov byte ptr fs:[machine_threadState@tpoff + MACHINE_PV_INTERRUPT_FLAG], 1
  cmp byte ptr fs:[machine_threadState@tpoff + MACHINE_PV_INTERRUPT_REQUESTED], 0
  je .Lpv_sti_done_\@
  sti
.Lpv_sti_done_\@:
.endm

.macro PV_READ_CR0 reg
  mov \reg, qword ptr fs:[machine_threadState@tpoff + MACHINE_PV_CR0]
  mov \reg, [\reg]
.endm

.macro PV_WRITE_CR0 reg, scratch
  mov \scratch, qword ptr fs:[machine_threadState@tpoff + MACHINE_PV_CR0]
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
