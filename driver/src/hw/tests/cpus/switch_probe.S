// Probes for the task switch tests: they set the registers that a switch
// must keep to known values, make the switch call and read them back,
// without compiled code in between that could use them.
  .intel_syntax noprefix
  .text

// State layout (SwitchState in switch_test.cpp): 0 rbx, rbp, rsi, rdi, r12,
// r13, r14, r15; 64 three doubles (x87 stack, top last); 88 MXCSR; 96 ymm6,
// ymm7, ymm12, ymm15 (32 bytes each).

// void switchWithState(void (*call)(), const SwitchState* in, SwitchState* out)
  .globl switchWithState
switchWithState:
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  push r13
  push r14
  push r15
  push rdx
  push rdi
  sub rsp, 40
  // [rsp + 40] the call, [rsp + 48] out

  fninit
  fld qword ptr [rsi + 64]
  fld qword ptr [rsi + 72]
  fld qword ptr [rsi + 80]
  ldmxcsr [rsi + 88]
  // A state with its AVX word set touches only the low halves, with legacy
  // SSE moves after VZEROUPPER: the AVX component stays in its initial state.
  cmp dword ptr [rsi + 92], 0
  jne 1f
  vmovdqu ymm6, [rsi + 96]
  vmovdqu ymm7, [rsi + 128]
  vmovdqu ymm12, [rsi + 160]
  vmovdqu ymm15, [rsi + 192]
  jmp 2f
1:
  vzeroupper
  movdqu xmm6, [rsi + 96]
  movdqu xmm7, [rsi + 128]
  movdqu xmm12, [rsi + 160]
  movdqu xmm15, [rsi + 192]
2:
  mov rbx, [rsi]
  mov rbp, [rsi + 8]
  mov rdi, [rsi + 24]
  mov r12, [rsi + 32]
  mov r13, [rsi + 40]
  mov r14, [rsi + 48]
  mov r15, [rsi + 56]
  mov rsi, [rsi + 16]

  call qword ptr [rsp + 40]

  mov rax, [rsp + 48]
  mov [rax], rbx
  mov [rax + 8], rbp
  mov [rax + 16], rsi
  mov [rax + 24], rdi
  mov [rax + 32], r12
  mov [rax + 40], r13
  mov [rax + 48], r14
  mov [rax + 56], r15
  fstp qword ptr [rax + 80]
  fstp qword ptr [rax + 72]
  fstp qword ptr [rax + 64]
  stmxcsr [rax + 88]
  vmovdqu [rax + 96], ymm6
  vmovdqu [rax + 128], ymm7
  vmovdqu [rax + 160], ymm12
  vmovdqu [rax + 192], ymm15
  vzeroupper

  add rsp, 56
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbx
  pop rbp
  ret

// The first instruction of a context that never ran: stores every general
// register and the flags as the switch loaded them into peerArrival (rax,
// rcx, rdx, rbx, rsi, rdi, rbp, r8-r15, rsp, rflags), then calls
// peerMain(rdi) on an aligned stack. peerMain never returns.
  .globl peerEntry
peerEntry:
  push rax
  lea rax, [rip + peerArrival]
  pop qword ptr [rax]
  mov [rax + 8], rcx
  mov [rax + 16], rdx
  mov [rax + 24], rbx
  mov [rax + 32], rsi
  mov [rax + 40], rdi
  mov [rax + 48], rbp
  mov [rax + 56], r8
  mov [rax + 64], r9
  mov [rax + 72], r10
  mov [rax + 80], r11
  mov [rax + 88], r12
  mov [rax + 96], r13
  mov [rax + 104], r14
  mov [rax + 112], r15
  mov [rax + 120], rsp
  pushfq
  pop qword ptr [rax + 128]
  and rsp, -16
  call peerMain
  ud2

// Interrupted state layout (InterruptState in switch_test.cpp): 0 rbx, rbp,
// rsi, rdi, r8-r15; 96 three doubles; 120 MXCSR; 128 ymm0, ymm5, ymm8,
// ymm15; 256 rax, rcx, rdx as found after the interrupt (out only).

// Keeps the callee-saved registers; [rsp + 8] the first argument, [rsp + 16]
// the third (out).
.macro INTERRUPT_PROLOGUE
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  push r13
  push r14
  push r15
  push rdx
  push rdi
  sub rsp, 8
.endm

// Every register but rax, rcx and rdx from the state at rsi.
.macro LOAD_INTERRUPT_STATE
  fninit
  fld qword ptr [rsi + 96]
  fld qword ptr [rsi + 104]
  fld qword ptr [rsi + 112]
  ldmxcsr [rsi + 120]
  vmovdqu ymm0, [rsi + 128]
  vmovdqu ymm5, [rsi + 160]
  vmovdqu ymm8, [rsi + 192]
  vmovdqu ymm15, [rsi + 224]
  mov rbx, [rsi]
  mov rbp, [rsi + 8]
  mov rdi, [rsi + 24]
  mov r8, [rsi + 32]
  mov r9, [rsi + 40]
  mov r10, [rsi + 48]
  mov r11, [rsi + 56]
  mov r12, [rsi + 64]
  mov r13, [rsi + 72]
  mov r14, [rsi + 80]
  mov r15, [rsi + 88]
  mov rsi, [rsi + 16]
.endm

.macro STORE_INTERRUPT_STATE_AND_RETURN
  mov [rsp], rax
  mov rax, [rsp + 16]
  mov [rax], rbx
  mov [rax + 8], rbp
  mov [rax + 16], rsi
  mov [rax + 24], rdi
  mov [rax + 32], r8
  mov [rax + 40], r9
  mov [rax + 48], r10
  mov [rax + 56], r11
  mov [rax + 64], r12
  mov [rax + 72], r13
  mov [rax + 80], r14
  mov [rax + 88], r15
  mov [rax + 264], rcx
  mov [rax + 272], rdx
  mov rcx, [rsp]
  mov [rax + 256], rcx
  fstp qword ptr [rax + 112]
  fstp qword ptr [rax + 104]
  fstp qword ptr [rax + 96]
  stmxcsr [rax + 120]
  vmovdqu [rax + 128], ymm0
  vmovdqu [rax + 160], ymm5
  vmovdqu [rax + 192], ymm8
  vmovdqu [rax + 224], ymm15
  vzeroupper

  add rsp, 24
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbx
  pop rbp
  ret
.endm

// void interruptWithState(uint32_t vector, const InterruptState* in,
//                         InterruptState* out): sends itself vector through
// the x2APIC self-IPI register with every other register set from in, and
// stores them into out once the interrupt has returned here.
  .globl interruptWithState
interruptWithState:
  INTERRUPT_PROLOGUE

  LOAD_INTERRUPT_STATE
  mov eax, [rsp + 8]
  mov ecx, 0x83F
  xor edx, edx
  wrmsr

  STORE_INTERRUPT_STATE_AND_RETURN

// void faultWithState(int kind, const InterruptState* in, InterruptState* out):
// kind 0 executes UD2, 1 reads a non-canonical address (#GP), 2 reads
// address 0x18 (#PF), 3 pushes onto a stack at 0x1000 (#PF on a broken
// stack; the good one is kept in faultSavedRsp). The fault handler of the
// test skips the instruction.
  .globl faultWithState
faultWithState:
  INTERRUPT_PROLOGUE

  LOAD_INTERRUPT_STATE
  mov eax, 0x1234
  mov ecx, 0x5678
  mov edx, 0x9ABC
  cmp dword ptr [rsp + 8], 3
  je 4f
  cmp dword ptr [rsp + 8], 1
  je 1f
  jg 2f
  .globl faultUd2
faultUd2:
  ud2
  jmp 3f
1:
  movabs rcx, 0x8000000000000000
  .globl faultGp
faultGp:
  mov rcx, [rcx]
  jmp 3f
2:
  mov edx, 0x18
  .globl faultPf
faultPf:
  mov rdx, [rdx]
  jmp 3f
4:
  mov [rip + faultSavedRsp], rsp
  mov rsp, 0x1000
  .globl faultStack
faultStack:
  push rax
3:
  STORE_INTERRUPT_STATE_AND_RETURN

  .section .note.GNU-stack, "", @progbits
