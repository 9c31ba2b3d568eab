// Probes for the non-local jump and context tests: registers set to known
// values, the routine under test, the registers read back.
  .intel_syntax noprefix
  .text

// What a kernel DLL's setjmp does with a Windows x64 jump buffer (rcx).
  .globl winSetjmp
winSetjmp:
  mov [rcx], rbp
  mov [rcx + 8], rbx
  lea rax, [rsp + 8]
  mov [rcx + 16], rax
  mov [rcx + 24], rbp
  mov [rcx + 32], rsi
  mov [rcx + 40], rdi
  mov [rcx + 48], r12
  mov [rcx + 56], r13
  mov [rcx + 64], r14
  mov [rcx + 72], r15
  mov rax, [rsp]
  mov [rcx + 80], rax
  stmxcsr [rcx + 88]
  fnstcw [rcx + 92]
  movdqu [rcx + 96], xmm6
  movdqu [rcx + 112], xmm7
  movdqu [rcx + 128], xmm8
  movdqu [rcx + 144], xmm9
  movdqu [rcx + 160], xmm10
  movdqu [rcx + 176], xmm11
  movdqu [rcx + 192], xmm12
  movdqu [rcx + 208], xmm13
  movdqu [rcx + 224], xmm14
  movdqu [rcx + 240], xmm15
  xor eax, eax
  ret

// JumpState (jump_test.cpp): 0 rbx, rbp, rsi, rdi, r12-r15; 64 xmm6-xmm15;
// 224 MXCSR; 228 x87 control word; 232 rax.

.macro LOAD_JUMP_STATE
  ldmxcsr [rsi + 224]
  fldcw [rsi + 228]
  movdqu xmm6, [rsi + 64]
  movdqu xmm7, [rsi + 80]
  movdqu xmm8, [rsi + 96]
  movdqu xmm9, [rsi + 112]
  movdqu xmm10, [rsi + 128]
  movdqu xmm11, [rsi + 144]
  movdqu xmm12, [rsi + 160]
  movdqu xmm13, [rsi + 176]
  movdqu xmm14, [rsi + 192]
  movdqu xmm15, [rsi + 208]
  mov rbx, [rsi]
  mov rbp, [rsi + 8]
  mov rdi, [rsi + 24]
  mov r12, [rsi + 32]
  mov r13, [rsi + 40]
  mov r14, [rsi + 48]
  mov r15, [rsi + 56]
  mov rsi, [rsi + 16]
.endm

.macro CLOBBER
  mov rbx, -1
  mov rbp, -2
  mov rsi, -3
  mov rdi, -4
  mov r8, -5
  mov r9, -6
  mov r10, -7
  mov r11, -8
  mov r12, -9
  mov r13, -10
  mov r14, -11
  mov r15, -12
  pcmpeqb xmm0, xmm0
  pcmpeqb xmm1, xmm1
  pcmpeqb xmm2, xmm2
  pcmpeqb xmm3, xmm3
  pcmpeqb xmm4, xmm4
  pcmpeqb xmm5, xmm5
  pcmpeqb xmm6, xmm6
  pcmpeqb xmm7, xmm7
  pcmpeqb xmm8, xmm8
  pcmpeqb xmm9, xmm9
  pcmpeqb xmm10, xmm10
  pcmpeqb xmm11, xmm11
  pcmpeqb xmm12, xmm12
  pcmpeqb xmm13, xmm13
  pcmpeqb xmm14, xmm14
  pcmpeqb xmm15, xmm15
  push 0x1F80
  ldmxcsr [rsp]
  mov word ptr [rsp], 0x37F
  fldcw [rsp]
  add rsp, 8
.endm

.macro STORE_JUMP_STATE
  mov [rsp], rax
  mov rax, [rsp + 16]
  mov [rax], rbx
  mov [rax + 8], rbp
  mov [rax + 16], rsi
  mov [rax + 24], rdi
  mov [rax + 32], r12
  mov [rax + 40], r13
  mov [rax + 48], r14
  mov [rax + 56], r15
  movdqu [rax + 64], xmm6
  movdqu [rax + 80], xmm7
  movdqu [rax + 96], xmm8
  movdqu [rax + 112], xmm9
  movdqu [rax + 128], xmm10
  movdqu [rax + 144], xmm11
  movdqu [rax + 160], xmm12
  movdqu [rax + 176], xmm13
  movdqu [rax + 192], xmm14
  movdqu [rax + 208], xmm15
  stmxcsr [rax + 224]
  fnstcw [rax + 228]
  mov rcx, [rsp]
  mov [rax + 232], rcx
.endm

// Saves the callee-saved registers and keeps three argument words:
// [rsp] the fourth argument, [rsp + 8] the first, [rsp + 16] the third.
.macro PROLOGUE
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  push r13
  push r14
  push r15
  push rdx
  push rdi
  push rcx
.endm

.macro EPILOGUE
  add rsp, 24
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbx
  pop rbp
  push 0x1F80
  ldmxcsr [rsp]
  mov word ptr [rsp], 0x37F
  fldcw [rsp]
  add rsp, 8
  ret
.endm

// void jumpProbe(_JUMP_BUFFER* buffer, const JumpState* in, JumpState* out,
//                uint64_t value): setjmp with the state of in; the first
// return clobbers everything and long-jumps with value; the second stores
// the state and setjmp's result into out.
  .globl jumpProbe
jumpProbe:
  PROLOGUE
  mov qword ptr [rip + probePasses], 0
  LOAD_JUMP_STATE
  mov rcx, [rsp + 8]
  call winSetjmp
  inc qword ptr [rip + probePasses]
  cmp qword ptr [rip + probePasses], 1
  jne 1f
  CLOBBER
  mov rcx, [rsp + 8]
  mov rdx, [rsp]
  sub rsp, 32
  call _longJump
  ud2
1:
  STORE_JUMP_STATE
  EPILOGUE

// CaptureState (jump_test.cpp): 0 rax, rbx, rdx, rbp, rsi, rdi, r8-r15;
// 112 xmm0-xmm15; 368 rcx (out only).

// void captureProbe(CONTEXT* context, const CaptureState* in,
//                   CaptureState* out): captures with the state of in; the
// first pass flips the interrupt flag, clobbers everything and restores the
// context; the second stores the state into out.
  .globl captureProbe
captureProbe:
  PROLOGUE
  mov qword ptr [rip + probePasses], 0
  movdqu xmm0, [rsi + 112]
  movdqu xmm1, [rsi + 128]
  movdqu xmm2, [rsi + 144]
  movdqu xmm3, [rsi + 160]
  movdqu xmm4, [rsi + 176]
  movdqu xmm5, [rsi + 192]
  movdqu xmm6, [rsi + 208]
  movdqu xmm7, [rsi + 224]
  movdqu xmm8, [rsi + 240]
  movdqu xmm9, [rsi + 256]
  movdqu xmm10, [rsi + 272]
  movdqu xmm11, [rsi + 288]
  movdqu xmm12, [rsi + 304]
  movdqu xmm13, [rsi + 320]
  movdqu xmm14, [rsi + 336]
  movdqu xmm15, [rsi + 352]
  mov rax, [rsi]
  mov rbx, [rsi + 8]
  mov rdx, [rsi + 16]
  mov rbp, [rsi + 24]
  mov rdi, [rsi + 40]
  mov r8, [rsi + 48]
  mov r9, [rsi + 56]
  mov r10, [rsi + 64]
  mov r11, [rsi + 72]
  mov r12, [rsi + 80]
  mov r13, [rsi + 88]
  mov r14, [rsi + 96]
  mov r15, [rsi + 104]
  mov rsi, [rsi + 32]
  mov rcx, [rsp + 8]
  call _captureContext
  .globl captureReturn
captureReturn:
  inc qword ptr [rip + probePasses]
  cmp qword ptr [rip + probePasses], 1
  jne 1f
  call flipInterruptFlag
  CLOBBER
  mov rax, -13
  mov rdx, -14
  mov rcx, [rsp + 8]
  sub rsp, 32
  call _restoreContext
  ud2
1:
  mov [rsp], rax
  mov rax, [rsp + 16]
  mov [rax + 8], rbx
  mov [rax + 16], rdx
  mov [rax + 24], rbp
  mov [rax + 32], rsi
  mov [rax + 40], rdi
  mov [rax + 48], r8
  mov [rax + 56], r9
  mov [rax + 64], r10
  mov [rax + 72], r11
  mov [rax + 80], r12
  mov [rax + 88], r13
  mov [rax + 96], r14
  mov [rax + 104], r15
  mov [rax + 368], rcx
  movdqu [rax + 112], xmm0
  movdqu [rax + 128], xmm1
  movdqu [rax + 144], xmm2
  movdqu [rax + 160], xmm3
  movdqu [rax + 176], xmm4
  movdqu [rax + 192], xmm5
  movdqu [rax + 208], xmm6
  movdqu [rax + 224], xmm7
  movdqu [rax + 240], xmm8
  movdqu [rax + 256], xmm9
  movdqu [rax + 272], xmm10
  movdqu [rax + 288], xmm11
  movdqu [rax + 304], xmm12
  movdqu [rax + 320], xmm13
  movdqu [rax + 336], xmm14
  movdqu [rax + 352], xmm15
  mov rcx, [rsp]
  mov [rax], rcx
  EPILOGUE

// void accessorProbe(uint64_t* out, void* stack): out[0] rsp right after
// _callerStackPointer returned and out[1] what it said; out[2] rsp on return
// from _switchStack(stack) and out[3] rbp after _writeRbp(0x5A5A) read back
// with _readRbp. Returns on its own stack.
  .globl accessorProbe
accessorProbe:
  push rbp
  push rbx
  push r12
  mov rbx, rdi
  mov r12, rsp
  sub rsp, 32
  call _callerStackPointer
  mov [rbx + 8], rax
  mov [rbx], rsp
  mov rcx, rsi
  call _switchStack
  mov [rbx + 16], rsp
  mov rsp, r12
  sub rsp, 32
  mov ecx, 0x5A5A
  call _writeRbp
  call _readRbp
  mov [rbx + 24], rax
  mov rsp, r12
  pop r12
  pop rbx
  pop rbp
  ret

  .section .note.GNU-stack, "", @progbits
