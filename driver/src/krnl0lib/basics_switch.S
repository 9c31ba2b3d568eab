// The task switch: save the running task's callee-saved context into its
// register frame and load another frame. A load restores every general
// register and the arithmetic flags, leaves through an indirect jump whose
// target it parks below the incoming stack's red zone, and enables
// interrupts (when the frame had them enabled) right before that jump, so
// that an interrupt taken there finds the task's complete state.
//
// Called from C++ (System V), with interrupts disabled. The extended-state
// hooks use the Windows x64 convention.

  .intel_syntax noprefix

  .set F_RIP, 0
  .set F_RFLAGS, 8
  .set F_RAX, 16
  .set F_RCX, 24
  .set F_RDX, 32
  .set F_RBX, 40
  .set F_RSI, 48
  .set F_RDI, 56
  .set F_RSP, 64
  .set F_RBP, 72
  .set F_R8, 80
  .set F_R9, 88
  .set F_R10, 96
  .set F_R11, 104
  .set F_R12, 112
  .set F_R13, 120
  .set F_R14, 128
  .set F_R15, 136
  .set F_CR3, 192
  .set F_CONTEXT, 200
  .set F_SAVESTACK, 208
  .set F_LIVE, 216
  .set F_PERCPU58, 224
  .set F_PERCPU60, 232

  .set FPU_SAVED, 24

  // Flags a load restores: CF PF AF ZF SF OF and DF, with the fixed bit 1.
  .set LOAD_FLAGS, 0xCD5
  // Below the 128-byte red zone of the incoming stack.
  .set PARK_RIP, 136
  .set PARK_FLAGS, 144

  .text

// _taskSwitch(out rdi, outFpu rsi, in rdx, inFpu rcx)
  .globl _taskSwitch
  .type _taskSwitch, @function
_taskSwitch:
  lea rax, [rip + .Lresume]
  mov [rdi + F_RIP], rax
  mov qword ptr [rdi + F_RFLAGS], 0x202
  mov [rdi + F_RBX], rbx
  mov [rdi + F_RSI], rsi
  mov [rdi + F_RDI], rdi
  mov [rdi + F_RBP], rbp
  mov [rdi + F_R12], r12
  mov [rdi + F_R13], r13
  mov [rdi + F_R14], r14
  mov [rdi + F_R15], r15
  mov [rdi + F_RSP], rsp
  mov [rdi + F_SAVESTACK], rsp
  mov eax, [rip + _taskContextSlot]
  mov rax, gs:[rax]
  mov [rdi + F_CONTEXT], rax
  mov rax, gs:[0x58]
  mov [rdi + F_PERCPU58], rax
  mov rax, gs:[0x60]
  mov [rdi + F_PERCPU60], rax
  // The callee-saved registers are in the frame: use them as scratch.
  mov rbx, rdi
  mov r12, rdx
  mov r13, rcx
  mov rcx, rsi
  sub rsp, 40
  call _fpuSaveEntry
  add rsp, 40
  mov qword ptr [rbx + F_LIVE], 0
  mov rdi, r12
  mov rsi, r13
  jmp .Lload
.Lresume:
  ret
  .size _taskSwitch, . - _taskSwitch

// _taskLoad(in rdi, inFpu rsi)
  .globl _taskLoad
  .type _taskLoad, @function
_taskLoad:
.Lload:
  mov rbx, rdi
  and rsp, -16
  sub rsp, 48
  mov rcx, rsi
  cmp byte ptr [rcx + FPU_SAVED], 0
  je 1f
  call _fpuRestoreEntry
  jmp 2f
1:
  call _fpuReinit
  mov dword ptr [rsp + 40], 0x1F80
  ldmxcsr [rsp + 40]
2:
  mov rax, [rbx + F_CR3]
  test rax, rax
  jz 3f
  and rax, -2
  mov cr3, rax
3:
  mov eax, [rip + _taskContextSlot]
  mov rcx, [rbx + F_CONTEXT]
  mov gs:[rax], rcx
  mov rcx, [rbx + F_PERCPU58]
  mov gs:[0x58], rcx
  mov rcx, [rbx + F_PERCPU60]
  mov gs:[0x60], rcx

  mov rsp, [rbx + F_RSP]
  mov rax, [rbx + F_RIP]
  mov [rsp - PARK_RIP], rax
  mov rax, [rbx + F_RFLAGS]
  and rax, LOAD_FLAGS
  or rax, 2
  mov [rsp - PARK_FLAGS], rax
  // From here on only moves: CF carries the frame's interrupt flag.
  bt qword ptr [rbx + F_RFLAGS], 9
  mov rcx, [rbx + F_RCX]
  mov rdx, [rbx + F_RDX]
  mov rsi, [rbx + F_RSI]
  mov rdi, [rbx + F_RDI]
  mov rbp, [rbx + F_RBP]
  mov r8, [rbx + F_R8]
  mov r9, [rbx + F_R9]
  mov r10, [rbx + F_R10]
  mov r11, [rbx + F_R11]
  mov r12, [rbx + F_R12]
  mov r13, [rbx + F_R13]
  mov r14, [rbx + F_R14]
  mov r15, [rbx + F_R15]
  mov rax, [rbx + F_RAX]
  mov rbx, [rbx + F_RBX]
  jnc 4f
  lea rsp, [rsp - PARK_FLAGS]
  popfq
  lea rsp, [rsp + PARK_RIP]
  sti
  .globl _taskResumeJump
_taskResumeJump:
  jmp qword ptr [rsp - PARK_RIP]
4:
  lea rsp, [rsp - PARK_FLAGS]
  popfq
  lea rsp, [rsp + PARK_RIP]
  jmp qword ptr [rsp - PARK_RIP]
  .size _taskLoad, . - _taskLoad

  .section .note.GNU-stack, "", @progbits
