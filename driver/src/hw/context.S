// Processor-state routines that ordinary functions cannot express: saving
// and restoring the x87/SSE/AVX state around interrupts and task switches,
// and the interrupt-entry templates that are copied and patched at run time.
//
// Every routine here uses the Windows x64 calling convention (arguments in
// RCX, RDX, R8, R9; RSI, RDI and XMM6-XMM15 preserved), the convention the
// templates call with. C++ declares them __attribute__((ms_abi)).
//
// CLI, STI and CR0 accesses take the machine's paravirtual form (plain
// memory accesses; see machine/paravirtual.h); EFER, CR2 and CR3 use the real
// instructions, which the processor's fault handler carries out.

#include "machine/paravirtual.h"

  .intel_syntax noprefix

  .set CR0_EM, 0x4
  .set CR0_TS, 0x8
  .set MSR_EFER, 0xC0000080
  .set EFER_FFXSR, 0x4000

  // Extended-state save record: allocation pointer, area pointer, saved CR0,
  // saved flag.
  .set FPU_AREA, 8
  .set FPU_CR0, 16
  .set FPU_SAVED, 24

  // The XSAVE header's component bits (XSTATE_BV), after the legacy area.
  .set XSAVE_HEADER_BV, 512
  .set XFEATURE_SSE, 2

  // Interrupted-register record.
  .set REC_RIP, 0
  .set REC_RFLAGS, 8
  .set REC_RAX, 16
  .set REC_RCX, 24
  .set REC_RDX, 32
  .set REC_RBX, 40
  .set REC_RSI, 48
  .set REC_RDI, 56
  .set REC_RSP, 64
  .set REC_RBP, 72
  .set REC_R8, 80
  .set REC_R9, 88
  .set REC_R10, 96
  .set REC_R11, 104
  .set REC_R12, 112
  .set REC_R13, 120
  .set REC_R14, 128
  .set REC_R15, 136
  .set REC_CS, 144
  .set REC_DS, 152
  .set REC_SS, 160
  .set REC_ES, 168
  .set REC_FS, 176
  .set REC_CR3, 192
  .set REC_CONTEXT, 200
  .set REC_STACK, 208
  .set REC_LIVE, 216
  .set REC_GS58, 224
  .set REC_GS60, 232

  // The two per-processor words a task switch carries (the TLS array and the
  // process block that Win32 code finds there).
  .set GS_TLS, 0x58
  .set GS_PROCESS, 0x60

  .set RFLAGS_IF_BIT, 9
  .set RFLAGS_IF, 0x200
  // Flags that a loaded context takes from its record: the arithmetic ones,
  // DF, IF and the fixed bit 1. TF, NT or AC from a damaged record would trap
  // the processor at once.
  .set RFLAGS_LOADED, 0xED7
  // Host code may keep data this far below its stack pointer.
  .set RED_ZONE, 128

  // Placeholders that the copy of a template replaces.
  .set MARK_CONTEXT, 0x4354584C4142454C
  .set MARK_FPU, 0x4650554C4142454C
  .set MARK_METHOD, 0x4D45544C4142454C
  .set MARK_OBJECT, 0x4F424A4C4142454C
  .set MARK_ERROR, 0x4552524C4142454C
  .set MARK_STACK, 0x53544B4C4142454C
  .set MARK_CR2, 0x5630314C4142454C
  .set MARK_THUNK, 0x4A4D504C4142454C
  .set MARK_END, 0x454E444C4142454C

  .text

// CR0 and EFER are written only when the value changes: an EFER access
// traps into the processor's fault handler.

// Stores CR0 at [rdx] and clears TS and EM, so that the save instruction
// that follows cannot raise #NM. Leaves rcx and rdx as they were.
.macro SAVE_CR0
  PV_READ_CR0 rax
  mov [rdx], rax
  test eax, CR0_TS | CR0_EM
  jz 40f
  and rax, ~(CR0_TS | CR0_EM)
  PV_WRITE_CR0 rax, r11
40:
.endm

// Clears TS and EM; leaves CR0 as it is then in r11.
.macro CLEAR_TS_EM
  PV_READ_CR0 r11
  test r11d, CR0_TS | CR0_EM
  jz 41f
  and r11, ~(CR0_TS | CR0_EM)
  PV_WRITE_CR0 r11, rax
41:
.endm

// CR0 = \saved, after CLEAR_TS_EM.
.macro LOAD_CR0 saved
  cmp r11, \saved
  je 42f
  PV_WRITE_CR0 \saved, r11
42:
.endm

// Clears EFER.FFXSR for the duration of one FXSAVE64/FXRSTOR64: with it set,
// those instructions skip the XMM registers at ring 0 in 64-bit mode. The
// area stays in r8; the old EFER low word in r9d.
.macro FFXSR_OFF
  mov r8, rcx
  mov ecx, MSR_EFER
  rdmsr
  mov r9d, eax
  test eax, EFER_FFXSR
  jz 43f
  and eax, ~EFER_FFXSR
  wrmsr
43:
.endm

.macro FFXSR_BACK
  test r9d, EFER_FFXSR
  jz 44f
  mov ecx, MSR_EFER
  mov eax, r9d
  wrmsr
44:
.endm

// The interrupt flag and CR3. PUSHFQ and POPFQ at this privilege level
// neither read nor load the interrupt flag, and IRETQ does not load it; CR3
// accesses trap into the processor's fault handler, which carries them out at
// the cost of a signal. So the switch code reads and changes the flag in
// place through its paravirtual form (the switch call, the no-switch return,
// the STI just before the return that loads a context with interrupts
// enabled; the small routines _interruptFlagOff and _interruptFlagLoad where
// the build has no paravirtual forms), reads CR3 through _readCr3 wherever
// the registers that a call may change hold nothing of a context, and keeps
// the CR3 load for when the address space changes.

// The current-context slot of the per-processor area into the record at rax
// (0 when the driver has no per-CPU storage). Uses r8 and r9.
.macro SAVE_CONTEXT_SLOT
  movabs r8, offset _ZN3QXC11_perCpuSlotE
  mov r8d, [r8]
  xor r9d, r9d
  test r8d, r8d
  jz 31f
  mov r9, gs:[r8]
31:
  mov [rax + REC_CONTEXT], r9
.endm

.macro SAVE_DATA_SELECTORS
  mov ecx, ds
  mov [rax + REC_DS], rcx
  mov ecx, es
  mov [rax + REC_ES], rcx
  mov ecx, fs
  mov [rax + REC_FS], rcx
.endm

.macro SAVE_PER_CPU_WORDS
  mov rcx, gs:[GS_TLS]
  mov [rax + REC_GS58], rcx
  mov rcx, gs:[GS_PROCESS]
  mov [rax + REC_GS60], rcx
.endm

// The volatile registers into the record at rax, whose own value the entry
// pushed; clears the direction flag for the calls that follow.
.macro SAVE_VOLATILE
  mov [rax + REC_RCX], rcx
  mov [rax + REC_RDX], rdx
  mov [rax + REC_R8], r8
  mov [rax + REC_R9], r9
  mov [rax + REC_R10], r10
  mov [rax + REC_R11], r11
  pop rcx
  mov [rax + REC_RAX], rcx
  cld
.endm

// The callee-saved registers into the record at rax.
.macro SAVE_CALLEE_SAVED
  mov [rax + REC_R15], r15
  mov [rax + REC_R14], r14
  mov [rax + REC_R13], r13
  mov [rax + REC_R12], r12
  mov [rax + REC_RBX], rbx
  mov [rax + REC_RSI], rsi
  mov [rax + REC_RDI], rdi
  mov [rax + REC_RBP], rbp
.endm

// CR3 into the record at \record (not rax) on an aligned stack with room
// for the call. Changes what a call may change.
.macro SAVE_CR3 record
  movabs rax, offset _readCr3
  call rax
  mov [\record + REC_CR3], rax
.endm

// Pushes an interrupt-return frame: the processor's SS, the stack pointer
// word, the flags in \flags (reduced to what a loaded context takes), the
// processor's CS and the rip word. Uses \scratch.
.macro PUSH_RETURN_FRAME scratch, scratch32, rspword, flags, ripword
  mov \scratch32, ss
  push \scratch
  push qword ptr \rspword
  and \flags, RFLAGS_LOADED
  push \flags
  mov \scratch32, cs
  push \scratch
  push qword ptr \ripword
.endm

// Loads the volatile registers from the record at rax (rax last), sets the
// interrupt flag from the return frame on the stack and returns through it.
.macro RETURN_WITH_VOLATILE
  mov r11, [rax + REC_R11]
  mov r10, [rax + REC_R10]
  mov r9, [rax + REC_R9]
  mov r8, [rax + REC_R8]
  mov rdx, [rax + REC_RDX]
  mov rcx, [rax + REC_RCX]
  bt qword ptr [rsp + 16], RFLAGS_IF_BIT
  mov rax, [rax + REC_RAX]
  jnc 35f
  PV_STI
35:
  iretq
.endm

// Loads the volatile registers and the flags from the record at rax and
// continues at its rip on its own stack. The incoming context runs at this
// privilege level with the processor's own CS and SS, so an IRETQ would
// load nothing that POPFQ and RET do not, and on a virtualised host it costs
// a fifth of a switch. The flags and rip go below the context's red zone
// (free for a host thread's stack), RET pops them and steps over the zone.
.macro RETURN_THROUGH_OWN_STACK
  mov rdx, [rax + REC_RFLAGS]
  and rdx, RFLAGS_LOADED
  mov rcx, [rax + REC_RSP]
  sub rcx, RED_ZONE + 16
  mov [rcx], rdx
  mov rdx, [rax + REC_RIP]
  mov [rcx + 8], rdx
  mov rsp, rcx
  mov r11, [rax + REC_R11]
  mov r10, [rax + REC_R10]
  mov r9, [rax + REC_R9]
  mov r8, [rax + REC_R8]
  mov rdx, [rax + REC_RDX]
  mov rcx, [rax + REC_RCX]
  bt qword ptr [rsp], RFLAGS_IF_BIT
  mov rax, [rax + REC_RAX]
  jnc 36f
  PV_STI
36:
  popfq
  ret RED_ZONE
.endm

// The load sequence that ends every switch: the incoming record is the one
// the placeholder's word names now (the dispatcher changed it), its extended
// state is the one its pointer word names. The extended state comes back
// through \restore, called with the incoming record in rcx and r12 in rdx
// (the outgoing record, where the cooperative switch has just saved it).
//
// Selectors are not loaded from the record: every context here runs at the
// privilege level of the processor's own CS and SS, which go into the
// interrupt-return frame; DS and ES carry nothing in 64-bit mode, and the FS
// and GS bases (thread storage, the per-processor area) belong to the
// processor, not to a task.
.macro LOAD_NEXT restore=_fpuLoadEntry
  and rsp, -16
  sub rsp, 32
  movabs rbx, MARK_CONTEXT
  mov rbx, [rbx]
  // CR3 only when the record names one and it differs (bit 0 included: a
  // record with bit 0 set asks for the reload that discards translations).
  // It comes before the extended state, which a call could disturb.
  cmp qword ptr [rbx + REC_CR3], 0
  je 32f
  movabs rax, offset _readCr3
  call rax
  mov rcx, [rbx + REC_CR3]
  cmp rcx, rax
  je 32f
  and rcx, -2
  mov cr3, rcx
32:
  movabs rcx, MARK_FPU
  mov rcx, [rcx]
  mov rdx, r12
  movabs rax, offset \restore
  call rax
  mov rax, rbx
  mov r15, [rax + REC_R15]
  mov r14, [rax + REC_R14]
  mov r13, [rax + REC_R13]
  mov r12, [rax + REC_R12]
  mov rbx, [rax + REC_RBX]
  mov rsi, [rax + REC_RSI]
  mov rdi, [rax + REC_RDI]
  mov rbp, [rax + REC_RBP]
  mov rsp, [rax + REC_STACK]
  movabs rcx, offset _ZN3QXC11_perCpuSlotE
  mov ecx, [rcx]
  test ecx, ecx
  jz 33f
  mov rdx, [rax + REC_CONTEXT]
  mov gs:[rcx], rdx
33:
  mov rdx, [rax + REC_GS58]
  mov gs:[GS_TLS], rdx
  mov rdx, [rax + REC_GS60]
  mov gs:[GS_PROCESS], rdx
  RETURN_THROUGH_OWN_STACK
.endm

// save(area rcx, address of the saved CR0 word rdx)
  .globl _fpuSaveFnsave
_fpuSaveFnsave:
  SAVE_CR0
  fnsave [rcx]
  ret

  .globl _fpuSaveFxsave
_fpuSaveFxsave:
  SAVE_CR0
  fxsave64 [rcx]
  ret

  .globl _fpuSaveFxsaveFast
_fpuSaveFxsaveFast:
  SAVE_CR0
  FFXSR_OFF
  fxsave64 [r8]
  FFXSR_BACK
  ret

  .globl _fpuSaveXsave
_fpuSaveXsave:
  SAVE_CR0
  mov eax, -1
  mov edx, -1
  xsave64 [rcx]
  ret

// The same image as XSAVE writes, but components in their initial state, or
// not changed since XRSTOR loaded them from this very area, are not written
// again: a task that never touched AVX costs no AVX stores. Sound because
// nothing writes an area between its XRSTOR and the next save into it while
// its task runs (areas are written by software only while their task is
// switched out, and then loaded by XRSTOR before it runs again).
  .globl _fpuSaveXsaveopt
_fpuSaveXsaveopt:
  SAVE_CR0
  mov eax, -1
  mov edx, -1
  xsaveopt64 [rcx]
  ret

// restore(area rcx, saved CR0 rdx): the state first, then CR0 as it was.
  .globl _fpuRestoreFrstor
_fpuRestoreFrstor:
  CLEAR_TS_EM
  frstor [rcx]
  LOAD_CR0 rdx
  ret

  .globl _fpuRestoreFxrstor
_fpuRestoreFxrstor:
  CLEAR_TS_EM
  fxrstor64 [rcx]
  LOAD_CR0 rdx
  ret

  .globl _fpuRestoreFxrstorFast
_fpuRestoreFxrstorFast:
  CLEAR_TS_EM
  mov r10, rdx
  FFXSR_OFF
  fxrstor64 [r8]
  FFXSR_BACK
  LOAD_CR0 r10
  ret

  .globl _fpuRestoreXrstor
_fpuRestoreXrstor:
  CLEAR_TS_EM
  mov r10, rdx
  mov r8, rcx
  mov eax, -1
  mov edx, -1
  xrstor64 [r8]
  LOAD_CR0 r10
  ret

  .globl _fpuReinit
_fpuReinit:
  fninit
  fwait
  ret

// The entries the templates call with the extended-state save record in rcx.
  .globl _fpuSaveEntry
_fpuSaveEntry:
  mov byte ptr [rcx + FPU_SAVED], 1
  lea rdx, [rcx + FPU_CR0]
  mov rcx, [rcx + FPU_AREA]
  jmp [rip + _fpuSaveRoutine]

  .globl _fpuRestoreEntry
_fpuRestoreEntry:
  cmp byte ptr [rcx + FPU_SAVED], 0
  je 1f
  mov byte ptr [rcx + FPU_SAVED], 0
  mov rdx, [rcx + FPU_CR0]
  mov rcx, [rcx + FPU_AREA]
  jmp [rip + _fpuRestoreRoutine]
1:
  ret

// The restore the task switch uses: a record that holds no saved state
// (a task that never ran) gets a freshly initialised x87 unit instead of the
// state of whatever ran before.
  .globl _fpuLoadEntry
_fpuLoadEntry:
  cmp byte ptr [rcx + FPU_SAVED], 0
  jne _fpuRestoreEntry
  fninit
  ret

// The restore of the cooperative switch (incoming record rcx, outgoing record
// rdx, saved a moment ago): with XRSTOR it asks only for the components that
// either image holds, as their header bits say (and SSE, which carries
// MXCSR). Every other component is in its initial state in the registers
// (the save found it so, and only this code ran since) and in the incoming
// image, so requesting it would only initialise what is initial; on some
// processors that alone costs a quarter of the restore (the x87 unit's).
  .globl _fpuLoadAfterSave
_fpuLoadAfterSave:
  cmp byte ptr [rcx + FPU_SAVED], 0
  je _fpuLoadEntry
  lea rax, [rip + _fpuRestoreXrstor]
  cmp rax, [rip + _fpuRestoreRoutine]
  jne _fpuRestoreEntry
  mov byte ptr [rcx + FPU_SAVED], 0
  mov r8, [rcx + FPU_AREA]
  mov r9, [rdx + FPU_AREA]
  mov r9, [r9 + XSAVE_HEADER_BV]
  or r9, [r8 + XSAVE_HEADER_BV]
  or r9, XFEATURE_SSE
  mov r10, [rcx + FPU_CR0]
  CLEAR_TS_EM
  mov rax, r9
  mov rdx, r9
  shr rdx, 32
  xrstor64 [r8]
  LOAD_CR0 r10
  ret

// Where the switch call continues when nothing is switched: drops the frame
// and extended-state pointers and returns with the caller's flags.
  .globl _switchReturn
_switchReturn:
  add rsp, 16
#if MACHINE_PARAVIRTUAL
  // The caller's interrupt flag back in place, as a switch's return sets it.
  bt qword ptr [rsp], RFLAGS_IF_BIT
  jnc 1f
  PV_STI
  jmp 2f
1:
  PV_CLI
2:
#else
  mov rcx, [rsp]
  sub rsp, 32
  call _interruptFlagLoad
  add rsp, 32
#endif
  popfq
  ret

// Where the switching interrupt entry continues when the interrupted context
// goes on: its extended state and volatile registers back, then IRETQ.
  .globl _interruptReturn
_interruptReturn:
  pop rcx
  sub rsp, 32
  call _fpuRestoreEntry
  add rsp, 32
  pop rax
  RETURN_WITH_VOLATILE

// ---- Small accessors -----------------------------------------------------

  .globl _readRbp
_readRbp:
  mov rax, rbp
  ret

// rbp = rcx for the caller (this routine keeps no frame of its own).
  .globl _writeRbp
_writeRbp:
  mov rbp, rcx
  ret

  .globl _readCs
_readCs:
  mov eax, cs
  ret

// The caller's stack pointer as it is once this call has returned.
  .globl _callerStackPointer
_callerStackPointer:
  lea rax, [rsp + 8]
  ret

// Continues at the return address with rsp = rcx.
  .globl _switchStack
_switchStack:
  pop rax
  mov rsp, rcx
  jmp rax

// ---- Non-local jumps and Windows contexts ---------------------------------

  // Windows x64 jump buffer.
  .set JB_RBX, 8
  .set JB_RSP, 16
  .set JB_RBP, 24
  .set JB_RSI, 32
  .set JB_RDI, 40
  .set JB_R12, 48
  .set JB_R13, 56
  .set JB_R14, 64
  .set JB_R15, 72
  .set JB_RIP, 80
  .set JB_MXCSR, 88
  .set JB_FPCSR, 92
  .set JB_XMM6, 96

  // Windows x64 CONTEXT.
  .set CX_FLAGS, 0x30
  .set CX_MXCSR, 0x34
  .set CX_CS, 0x38
  .set CX_SS, 0x42
  .set CX_EFLAGS, 0x44
  .set CX_RAX, 0x78
  .set CX_RCX, 0x80
  .set CX_RDX, 0x88
  .set CX_RBX, 0x90
  .set CX_RSP, 0x98
  .set CX_RBP, 0xA0
  .set CX_RSI, 0xA8
  .set CX_RDI, 0xB0
  .set CX_R8, 0xB8
  .set CX_R9, 0xC0
  .set CX_R10, 0xC8
  .set CX_R11, 0xD0
  .set CX_R12, 0xD8
  .set CX_R13, 0xE0
  .set CX_R14, 0xE8
  .set CX_R15, 0xF0
  .set CX_RIP, 0xF8
  .set CX_FLTSAVE, 0x100
  .set CX_XMM0, 0x1A0
  // CONTEXT_AMD64 with CONTROL, INTEGER and FLOATING_POINT.
  .set CX_CAPTURED, 0x10000B

// _longJump(jump buffer rcx, value rdx): continues where the kernel DLL's
// setjmp filled the buffer, with value as setjmp's result (0 stays 0).
  .globl _longJump
_longJump:
  mov rbx, [rcx + JB_RBX]
  mov rbp, [rcx + JB_RBP]
  mov rsi, [rcx + JB_RSI]
  mov rdi, [rcx + JB_RDI]
  mov r12, [rcx + JB_R12]
  mov r13, [rcx + JB_R13]
  mov r14, [rcx + JB_R14]
  mov r15, [rcx + JB_R15]
  movdqu xmm6, [rcx + JB_XMM6]
  movdqu xmm7, [rcx + JB_XMM6 + 16]
  movdqu xmm8, [rcx + JB_XMM6 + 32]
  movdqu xmm9, [rcx + JB_XMM6 + 48]
  movdqu xmm10, [rcx + JB_XMM6 + 64]
  movdqu xmm11, [rcx + JB_XMM6 + 80]
  movdqu xmm12, [rcx + JB_XMM6 + 96]
  movdqu xmm13, [rcx + JB_XMM6 + 112]
  movdqu xmm14, [rcx + JB_XMM6 + 128]
  movdqu xmm15, [rcx + JB_XMM6 + 144]
  fnclex
  fldcw [rcx + JB_FPCSR]
  ldmxcsr [rcx + JB_MXCSR]
  mov rax, rdx
  mov rsp, [rcx + JB_RSP]
  jmp qword ptr [rcx + JB_RIP]

// _captureContext(CONTEXT rcx): the caller's registers as they were at the
// call, continuing after it (rip = the return address, rsp as after the
// return). The interrupt flag in EFlags is the processor's.
  .globl _captureContext
_captureContext:
  mov dword ptr [rcx + CX_FLAGS], CX_CAPTURED
  mov [rcx + CX_RAX], rax
  mov [rcx + CX_RCX], rcx
  mov [rcx + CX_RDX], rdx
  mov [rcx + CX_RBX], rbx
  mov [rcx + CX_RBP], rbp
  mov [rcx + CX_RSI], rsi
  mov [rcx + CX_RDI], rdi
  mov [rcx + CX_R8], r8
  mov [rcx + CX_R9], r9
  mov [rcx + CX_R10], r10
  mov [rcx + CX_R11], r11
  mov [rcx + CX_R12], r12
  mov [rcx + CX_R13], r13
  mov [rcx + CX_R14], r14
  mov [rcx + CX_R15], r15
  fxsave64 [rcx + CX_FLTSAVE]
  stmxcsr [rcx + CX_MXCSR]
  movdqu [rcx + CX_XMM0], xmm0
  movdqu [rcx + CX_XMM0 + 16], xmm1
  movdqu [rcx + CX_XMM0 + 32], xmm2
  movdqu [rcx + CX_XMM0 + 48], xmm3
  movdqu [rcx + CX_XMM0 + 64], xmm4
  movdqu [rcx + CX_XMM0 + 80], xmm5
  movdqu [rcx + CX_XMM0 + 96], xmm6
  movdqu [rcx + CX_XMM0 + 112], xmm7
  movdqu [rcx + CX_XMM0 + 128], xmm8
  movdqu [rcx + CX_XMM0 + 144], xmm9
  movdqu [rcx + CX_XMM0 + 160], xmm10
  movdqu [rcx + CX_XMM0 + 176], xmm11
  movdqu [rcx + CX_XMM0 + 192], xmm12
  movdqu [rcx + CX_XMM0 + 208], xmm13
  movdqu [rcx + CX_XMM0 + 224], xmm14
  movdqu [rcx + CX_XMM0 + 240], xmm15
  mov ax, cs
  mov [rcx + CX_CS], ax
  mov ax, ss
  mov [rcx + CX_SS], ax
  pushfq
  pop rax
  mov [rcx + CX_EFLAGS], eax
  mov rax, [rsp]
  mov [rcx + CX_RIP], rax
  lea rax, [rsp + 8]
  mov [rcx + CX_RSP], rax
  // The interrupt flag: the flags word above has the host's.
  push rcx
  sub rsp, 32
  call _readInterruptFlag
  add rsp, 32
  pop rcx
  and dword ptr [rcx + CX_EFLAGS], ~RFLAGS_IF
  or [rcx + CX_EFLAGS], eax
  mov rax, [rcx + CX_RAX]
  ret

// _restoreContext(CONTEXT rcx): continues in the context (rax and rcx are
// loaded last, IRETQ to its Rip, Rsp and EFlags).
  .globl _restoreContext
_restoreContext:
  fxrstor64 [rcx + CX_FLTSAVE]
  ldmxcsr [rcx + CX_MXCSR]
  movdqu xmm0, [rcx + CX_XMM0]
  movdqu xmm1, [rcx + CX_XMM0 + 16]
  movdqu xmm2, [rcx + CX_XMM0 + 32]
  movdqu xmm3, [rcx + CX_XMM0 + 48]
  movdqu xmm4, [rcx + CX_XMM0 + 64]
  movdqu xmm5, [rcx + CX_XMM0 + 80]
  movdqu xmm6, [rcx + CX_XMM0 + 96]
  movdqu xmm7, [rcx + CX_XMM0 + 112]
  movdqu xmm8, [rcx + CX_XMM0 + 128]
  movdqu xmm9, [rcx + CX_XMM0 + 144]
  movdqu xmm10, [rcx + CX_XMM0 + 160]
  movdqu xmm11, [rcx + CX_XMM0 + 176]
  movdqu xmm12, [rcx + CX_XMM0 + 192]
  movdqu xmm13, [rcx + CX_XMM0 + 208]
  movdqu xmm14, [rcx + CX_XMM0 + 224]
  movdqu xmm15, [rcx + CX_XMM0 + 240]
  PV_CLI
  mov edx, [rcx + CX_EFLAGS]
  PUSH_RETURN_FRAME rax, eax, [rcx + CX_RSP], rdx, [rcx + CX_RIP]
  mov rdx, [rcx + CX_RDX]
  mov rbx, [rcx + CX_RBX]
  mov rbp, [rcx + CX_RBP]
  mov rsi, [rcx + CX_RSI]
  mov rdi, [rcx + CX_RDI]
  mov r8, [rcx + CX_R8]
  mov r9, [rcx + CX_R9]
  mov r10, [rcx + CX_R10]
  mov r11, [rcx + CX_R11]
  mov r12, [rcx + CX_R12]
  mov r13, [rcx + CX_R13]
  mov r14, [rcx + CX_R14]
  mov r15, [rcx + CX_R15]
  bt qword ptr [rsp + 16], RFLAGS_IF_BIT
  mov rax, [rcx + CX_RAX]
  mov rcx, [rcx + CX_RCX]
  jnc 1f
  PV_STI
1:
  iretq

// Enters interrupt-entry code at rdi (System V: called from the machine's
// gate handler) the way the processor would: a 16-byte aligned stack with
// SS, RSP, RFLAGS, CS and RIP on it. The code's IRETQ comes back to 1:.
  .globl _enterInterruptCode
_enterInterruptCode:
  push rbp
  mov rbp, rsp
  and rsp, -16
  mov eax, ss
  push rax
  push rbp
  pushfq
  mov eax, cs
  push rax
  lea rax, [rip + 1f]
  push rax
  jmp rdi
1:
  pop rbp
  ret

// ---- Templates ---------------------------------------------------------
// Templates are never run where they lie: each user copies the bytes before
// the end marker and patches the placeholders. They sit in a data section,
// so the absolute addresses of the entries they call are ordinary data
// relocations.

  .section .data.rel.ro.templates, "aw"
  .p2align 4
  PV_COPIED_CODE

// Inter-processor call entry. Saves the volatile registers into the record,
// saves the extended state, calls method(object, interrupted rip) and jumps
// to the address the method returns: the tail below, in the same copy.
  .globl _ipiEntryTemplate
_ipiEntryTemplate:
  push rax
  movabs rax, MARK_CONTEXT
  SAVE_VOLATILE
  // The processor pushed five words on a 16-byte boundary: 40 more bytes
  // align the calls and give them their 32-byte home area.
  sub rsp, 40
  movabs rcx, MARK_FPU
  mov rcx, [rcx]
  movabs rax, offset _fpuSaveEntry
  call rax
  fninit
  movabs rcx, MARK_OBJECT
  mov rdx, [rsp + 40]
  movabs rax, MARK_METHOD
  call rax
  add rsp, 40
  jmp rax

  .globl _ipiTailTemplate
_ipiTailTemplate:
  sub rsp, 40
  movabs rcx, MARK_FPU
  mov rcx, [rcx]
  movabs rax, offset _fpuRestoreEntry
  call rax
  add rsp, 40
  movabs rax, MARK_CONTEXT
  mov rcx, [rax + REC_RCX]
  mov rdx, [rax + REC_RDX]
  mov r8, [rax + REC_R8]
  mov r9, [rax + REC_R9]
  mov r10, [rax + REC_R10]
  mov r11, [rax + REC_R11]
  mov rax, [rax + REC_RAX]
  iretq
  .quad MARK_END

// Plain interrupt entry: volatile registers on the stack, method(object),
// back.
  .globl _plainEntryTemplate
_plainEntryTemplate:
  push rax
  push rcx
  push rdx
  push r8
  push r9
  push r10
  push r11
  cld
  // 5 + 7 words pushed: 32 bytes keep the call aligned and give the home area.
  sub rsp, 32
  movabs rcx, MARK_OBJECT
  movabs rax, MARK_METHOD
  call rax
  add rsp, 32
  pop r11
  pop r10
  pop r9
  pop r8
  pop rdx
  pop rcx
  pop rax
  iretq
  .quad MARK_END

// ---- Task switch templates ---------------------------------------------
// One copy of each per dispatcher. MARK_CONTEXT is patched with the address
// of the dispatcher's current-record word, MARK_FPU with the address of its
// current extended-state word, and in the switch call MARK_METHOD and
// MARK_OBJECT with the switch decision and its object.

// The switch call. Entered by a call, in any interrupt state; the decision
// gets the object, may change both current words and returns where to go on:
// _switchReturn (no switch), or a copy of the cooperative switch or of the
// load-only switch. Stack for them: outgoing record, outgoing extended-state
// record, the caller's flags, the return address.
  .globl _switchCallTemplate
_switchCallTemplate:
  pushfq
#if MACHINE_PARAVIRTUAL
  // The virtual interrupt flag into the pushed flags, then cleared: what
  // _interruptFlagOff does, without its call (a tenth of a switch).
  PV_STATE_OFFSET rcx
  movzx eax, byte ptr fs:[rcx + MACHINE_PV_INTERRUPT_FLAG]
  mov byte ptr fs:[rcx + MACHINE_PV_INTERRUPT_FLAG], 0
  shl eax, RFLAGS_IF_BIT
#else
  sub rsp, 32
  movabs rax, offset _interruptFlagOff
  call rax
  add rsp, 32
#endif
  and qword ptr [rsp], ~RFLAGS_IF
  or [rsp], rax
  movabs rax, MARK_FPU
  push qword ptr [rax]
  movabs rax, MARK_CONTEXT
  push qword ptr [rax]
  sub rsp, 32
  movabs rcx, MARK_OBJECT
  movabs rax, MARK_METHOD
  call rax
  add rsp, 32
  jmp rax
  .quad MARK_END

// The cooperative switch (the task switch tail). The outgoing context
// resumes at the return address of its switch call, with the flags it had;
// what a call may change (RAX, RCX, RDX, R8-R11) is not kept.
  .globl _switchTaskTemplate
_switchTaskTemplate:
  pop rax
  pop rdx
  pop qword ptr [rax + REC_RFLAGS]
  pop qword ptr [rax + REC_RIP]
  mov ecx, cs
  mov [rax + REC_CS], rcx
  mov ecx, ss
  mov [rax + REC_SS], rcx
  SAVE_DATA_SELECTORS
  SAVE_CONTEXT_SLOT
  SAVE_CALLEE_SAVED
  mov [rax + REC_RSP], rsp
  mov [rax + REC_STACK], rsp
  SAVE_PER_CPU_WORDS
  mov rbx, rax
  mov r12, rdx
  and rsp, -16
  sub rsp, 32
  SAVE_CR3 rbx
  mov rcx, r12
  movabs rax, offset _fpuSaveEntry
  call rax
  mov qword ptr [rbx + REC_LIVE], 0
  LOAD_NEXT _fpuLoadAfterSave
  .quad MARK_END

// The switch from an interrupt, entered from the switching interrupt entry:
// the stack holds the outgoing extended-state record (saved by the entry),
// the outgoing record (volatile registers stored by the entry) and the
// processor's interrupt frame.
  .globl _switchInterruptTemplate
_switchInterruptTemplate:
  add rsp, 8
  pop rax
  pop qword ptr [rax + REC_RIP]
  pop qword ptr [rax + REC_CS]
  pop qword ptr [rax + REC_RFLAGS]
  pop qword ptr [rax + REC_RSP]
  pop qword ptr [rax + REC_SS]
  SAVE_DATA_SELECTORS
  SAVE_CALLEE_SAVED
  mov [rax + REC_STACK], rsp
  SAVE_CONTEXT_SLOT
  SAVE_PER_CPU_WORDS
  mov qword ptr [rax + REC_LIVE], 0
  mov rbx, rax
  and rsp, -16
  sub rsp, 32
  SAVE_CR3 rbx
  LOAD_NEXT
  .quad MARK_END

// Load only: the outgoing context is dropped (its record was reset).
  .globl _switchLoadTemplate
_switchLoadTemplate:
  LOAD_NEXT
  .quad MARK_END

// The switching interrupt entry. MARK_CONTEXT and MARK_FPU as in the switch
// templates; MARK_METHOD(MARK_OBJECT, interrupted rip) returns
// _interruptReturn or a copy of the switch from an interrupt or of the
// load-only switch.
  .globl _interruptEntryTemplate
_interruptEntryTemplate:
  push rax
  movabs rax, MARK_CONTEXT
  mov rax, [rax]
  SAVE_VOLATILE
  push rax
  movabs rcx, MARK_FPU
  mov rcx, [rcx]
  push rcx
  // Five frame words and two pushes: 40 more bytes align the calls.
  sub rsp, 40
  movabs rax, offset _fpuSaveEntry
  call rax
  fninit
  movabs rcx, MARK_OBJECT
  mov rdx, [rsp + 56]
  movabs rax, MARK_METHOD
  call rax
  add rsp, 40
  jmp rax
  .quad MARK_END

// The fault entry. MARK_CONTEXT: the handler's own record; MARK_FPU: its own
// extended-state record; MARK_ERROR: where the error code goes (a 32-bit
// word; 0 when the processor pushes none); MARK_STACK: the top of the
// handler's stack; MARK_CR2: where the fault address goes (0: not a page
// fault). MARK_METHOD(MARK_OBJECT) returns where to go on: the resume copy
// or a load-only switch.
  .globl _faultEntryTemplate
_faultEntryTemplate:
  push rax
  movabs rax, MARK_CONTEXT
  mov [rax + REC_RCX], rcx
  mov [rax + REC_RDX], rdx
  pop rcx
  mov [rax + REC_RAX], rcx
  movabs rcx, MARK_ERROR
  test rcx, rcx
  jz 1f
  pop rdx
  mov [rcx], edx
1:
  pop qword ptr [rax + REC_RIP]
  pop qword ptr [rax + REC_CS]
  pop qword ptr [rax + REC_RFLAGS]
  pop qword ptr [rax + REC_RSP]
  pop qword ptr [rax + REC_SS]
  mov [rax + REC_R8], r8
  mov [rax + REC_R9], r9
  mov [rax + REC_R10], r10
  mov [rax + REC_R11], r11
  SAVE_CALLEE_SAVED
  SAVE_DATA_SELECTORS
  SAVE_PER_CPU_WORDS
  mov [rax + REC_STACK], rsp
  SAVE_CONTEXT_SLOT
  mov qword ptr [rax + REC_LIVE], 0
  cld
  movabs rsp, MARK_STACK
  and rsp, -16
  sub rsp, 32
  movabs rcx, MARK_FPU
  movabs rax, offset _fpuSaveEntry
  call rax
  movabs rbx, MARK_CONTEXT
  SAVE_CR3 rbx
  movabs rcx, MARK_CR2
  test rcx, rcx
  jz 2f
  mov rdx, cr2
  mov [rcx], rdx
2:
  movabs rcx, MARK_OBJECT
  movabs rax, MARK_METHOD
  call rax
  jmp rax
  .quad MARK_END

// The resume after a fault: everything back from the handler's record
// (which the handler may have changed) except CR3, the context slot and the
// per-processor words, then IRETQ to the record's rip, rsp and flags.
  .globl _faultResumeTemplate
_faultResumeTemplate:
  and rsp, -16
  sub rsp, 32
  movabs rcx, MARK_FPU
  movabs rax, offset _fpuRestoreEntry
  call rax
  movabs rax, MARK_CONTEXT
  mov rsp, [rax + REC_STACK]
  mov rdx, [rax + REC_RFLAGS]
  PUSH_RETURN_FRAME rcx, ecx, [rax + REC_RSP], rdx, [rax + REC_RIP]
  mov r15, [rax + REC_R15]
  mov r14, [rax + REC_R14]
  mov r13, [rax + REC_R13]
  mov r12, [rax + REC_R12]
  mov rbp, [rax + REC_RBP]
  mov rdi, [rax + REC_RDI]
  mov rsi, [rax + REC_RSI]
  mov rbx, [rax + REC_RBX]
  RETURN_WITH_VOLATILE
  .quad MARK_END

// The Win32 thunk: the patched value in r9, on to the Win32 forwarding
// entry with every other argument register as the caller left it.
  .globl _win32ThunkTemplate
_win32ThunkTemplate:
  movabs r9, MARK_THUNK
  movabs rax, offset _w32ForwardEntry
  jmp rax
  .quad MARK_END

// A host gate handler bound to one piece of entry code: the simulated
// machine calls it with the interrupt frame in rdi; it passes the code
// (MARK_OBJECT) and the stack for the processor frame (MARK_STACK, 0: the
// interrupted one) on to the adapter (MARK_METHOD) in rsi and rdx.
  .globl _gateStubTemplate
_gateStubTemplate:
  movabs rsi, MARK_OBJECT
  movabs rdx, MARK_STACK
  movabs rax, MARK_METHOD
  jmp rax
  .quad MARK_END

  .section .note.GNU-stack, "", @progbits
