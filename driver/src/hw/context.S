// Processor-state routines that ordinary functions cannot express: saving
// and restoring the x87/SSE/AVX state around interrupts and task switches,
// and the interrupt-entry templates that are copied and patched at run time.
//
// Every routine here uses the Windows x64 calling convention (arguments in
// RCX, RDX, R8, R9; RSI, RDI and XMM6-XMM15 preserved), the convention the
// templates call with. C++ declares them __attribute__((ms_abi)).
//
// CR0 and EFER are read and written with the real instructions: on the
// simulated machine the processor's fault handler carries them out.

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

  // Interrupted-register record.
  .set REC_RAX, 16
  .set REC_RCX, 24
  .set REC_RDX, 32
  .set REC_R8, 80
  .set REC_R9, 88
  .set REC_R10, 96
  .set REC_R11, 104

  // Placeholders that the copy of a template replaces.
  .set MARK_CONTEXT, 0x4354584C4142454C
  .set MARK_FPU, 0x4650554C4142454C
  .set MARK_METHOD, 0x4D45544C4142454C
  .set MARK_OBJECT, 0x4F424A4C4142454C
  .set MARK_END, 0x454E444C4142454C

  .text

// Stores CR0 at [rdx] and clears TS and EM, so that the save instruction
// that follows cannot raise #NM. Leaves rcx and rdx as they were.
.macro SAVE_CR0
  mov rax, cr0
  mov [rdx], rax
  and rax, ~(CR0_TS | CR0_EM)
  mov cr0, rax
.endm

.macro CLEAR_TS_EM
  mov rax, cr0
  and rax, ~(CR0_TS | CR0_EM)
  mov cr0, rax
.endm

// Clears EFER.FFXSR for the duration of one FXSAVE64/FXRSTOR64: with it set,
// those instructions skip the XMM registers at ring 0 in 64-bit mode. The
// area stays in r8; the old EFER low word in r9d.
.macro FFXSR_OFF
  mov r8, rcx
  mov ecx, MSR_EFER
  rdmsr
  mov r9d, eax
  and eax, ~EFER_FFXSR
  wrmsr
.endm

.macro FFXSR_BACK
  mov ecx, MSR_EFER
  mov eax, r9d
  wrmsr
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

// restore(area rcx, saved CR0 rdx): the state first, then CR0 as it was.
  .globl _fpuRestoreFrstor
_fpuRestoreFrstor:
  CLEAR_TS_EM
  frstor [rcx]
  mov cr0, rdx
  ret

  .globl _fpuRestoreFxrstor
_fpuRestoreFxrstor:
  CLEAR_TS_EM
  fxrstor64 [rcx]
  mov cr0, rdx
  ret

  .globl _fpuRestoreFxrstorFast
_fpuRestoreFxrstorFast:
  CLEAR_TS_EM
  mov r10, rdx
  FFXSR_OFF
  fxrstor64 [r8]
  FFXSR_BACK
  mov cr0, r10
  ret

  .globl _fpuRestoreXrstor
_fpuRestoreXrstor:
  CLEAR_TS_EM
  mov r10, rdx
  mov r8, rcx
  mov eax, -1
  mov edx, -1
  xrstor64 [r8]
  mov cr0, r10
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

// Inter-processor call entry. Saves the volatile registers into the record,
// saves the extended state, calls method(object, interrupted rip) and jumps
// to the address the method returns: the tail below, in the same copy.
  .globl _ipiEntryTemplate
_ipiEntryTemplate:
  push rax
  movabs rax, MARK_CONTEXT
  mov [rax + REC_RCX], rcx
  mov [rax + REC_RDX], rdx
  mov [rax + REC_R8], r8
  mov [rax + REC_R9], r9
  mov [rax + REC_R10], r10
  mov [rax + REC_R11], r11
  pop rcx
  mov [rax + REC_RAX], rcx
  cld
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

  .section .note.GNU-stack, "", @progbits
