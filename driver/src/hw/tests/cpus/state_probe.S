// Test probes that set processor registers to known values, run the code
// under test and read the registers back, all without compiled code in
// between that could use them.
  .intel_syntax noprefix
  .text

// void fpuRoundTrip(save rdi, restore rsi, area rdx, out rcx, pattern r8)
// pattern: 0 three doubles (x87 stack), 24 MXCSR, 32.. four 32-byte YMM
// values (ymm0, ymm1, ymm8, ymm15).
// out: the same layout read back after save, clobber and restore, then at
// 160 the CR0 word the save stored.
  .globl fpuRoundTrip
fpuRoundTrip:
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  push r13
  push r14
  push r15
  sub rsp, 8
  mov r12, rdi
  mov r13, rsi
  mov r14, rdx
  mov r15, rcx
  mov rbx, r8

  fninit
  fld qword ptr [rbx]
  fld qword ptr [rbx + 8]
  fld qword ptr [rbx + 16]
  ldmxcsr [rbx + 24]
  vmovdqu ymm0, [rbx + 32]
  vmovdqu ymm1, [rbx + 64]
  vmovdqu ymm8, [rbx + 96]
  vmovdqu ymm15, [rbx + 128]

  sub rsp, 32
  mov rcx, r14
  lea rdx, [r15 + 160]
  call r12
  add rsp, 32

  // Clobber everything the save covered.
  fninit
  vzeroall
  push 0x1F80
  ldmxcsr [rsp]
  add rsp, 8

  sub rsp, 32
  mov rcx, r14
  mov rdx, [r15 + 160]
  call r13
  add rsp, 32

  fstp qword ptr [r15 + 16]
  fstp qword ptr [r15 + 8]
  fstp qword ptr [r15]
  stmxcsr [r15 + 24]
  vmovdqu [r15 + 32], ymm0
  vmovdqu [r15 + 64], ymm1
  vmovdqu [r15 + 96], ymm8
  vmovdqu [r15 + 128], ymm15
  vzeroupper

  add rsp, 8
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbx
  pop rbp
  ret

// void runInterruptCode(code rdi, regs rsi): loads rax, rcx, rdx, r8-r11 and
// xmm0 from regs[0..6] and regs[8..9], enters code as an interrupt and
// stores the same registers back into regs[10..16] and regs[18..19].
  .globl runInterruptCode
runInterruptCode:
  push rbp
  mov rbp, rsp
  push rbx
  push r12
  mov r12, rsi
  mov rbx, rdi
  movdqu xmm0, [r12 + 64]
  mov rax, [r12]
  mov rcx, [r12 + 8]
  mov rdx, [r12 + 16]
  mov r8, [r12 + 24]
  mov r9, [r12 + 32]
  mov r10, [r12 + 40]
  mov r11, [r12 + 48]
  // Processor-style frame: aligned, SS, RSP, RFLAGS, CS, RIP.
  mov rsi, rsp
  and rsp, -16
  push rax
  mov eax, ss
  mov [rsp], rax
  push rsi
  pushfq
  push rax
  mov eax, cs
  mov [rsp], rax
  push rax
  lea rax, [rip + 1f]
  mov [rsp], rax
  mov rax, [r12]
  jmp rbx
1:
  mov [r12 + 80], rax
  mov [r12 + 88], rcx
  mov [r12 + 96], rdx
  mov [r12 + 104], r8
  mov [r12 + 112], r9
  mov [r12 + 120], r10
  mov [r12 + 128], r11
  movdqu [r12 + 144], xmm0
  pop r12
  pop rbx
  pop rbp
  ret

  .section .note.GNU-stack, "", @progbits
