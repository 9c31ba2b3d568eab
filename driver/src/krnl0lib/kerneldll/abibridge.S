// The two crossings between the driver's own calling convention (System V)
// and that of PE code (Microsoft x64). Each is entered from a small stub
// that holds the target in RAX.

  .intel_syntax noprefix
  .text

// PE code calls a driver function of up to nine integer or pointer
// arguments. RSI, RDI and XMM6-XMM15 are preserved for the caller, as the
// Microsoft convention asks and System V does not. Arguments 7 to 9 are
// taken from the caller's frame whether or not the target reads them.
  .globl _qxcMsToSysvBridge
  .type _qxcMsToSysvBridge, @function
_qxcMsToSysvBridge:
  push rbp
  mov rbp, rsp
  push rsi
  push rdi
  sub rsp, 192
  movdqu [rsp + 32], xmm6
  movdqu [rsp + 48], xmm7
  movdqu [rsp + 64], xmm8
  movdqu [rsp + 80], xmm9
  movdqu [rsp + 96], xmm10
  movdqu [rsp + 112], xmm11
  movdqu [rsp + 128], xmm12
  movdqu [rsp + 144], xmm13
  movdqu [rsp + 160], xmm14
  movdqu [rsp + 176], xmm15
  mov r10, [rbp + 0x40]
  mov [rsp], r10
  mov r10, [rbp + 0x48]
  mov [rsp + 8], r10
  mov r10, [rbp + 0x50]
  mov [rsp + 16], r10
  mov rdi, rcx
  mov rsi, rdx
  mov rdx, r8
  mov rcx, r9
  mov r8, [rbp + 0x30]
  mov r9, [rbp + 0x38]
  call rax
  movdqu xmm6, [rsp + 32]
  movdqu xmm7, [rsp + 48]
  movdqu xmm8, [rsp + 64]
  movdqu xmm9, [rsp + 80]
  movdqu xmm10, [rsp + 96]
  movdqu xmm11, [rsp + 112]
  movdqu xmm12, [rsp + 128]
  movdqu xmm13, [rsp + 144]
  movdqu xmm14, [rsp + 160]
  movdqu xmm15, [rsp + 176]
  add rsp, 192
  pop rdi
  pop rsi
  pop rbp
  ret
  .size _qxcMsToSysvBridge, . - _qxcMsToSysvBridge

// The driver calls a PE routine of up to six arguments as a System V
// function (callbacks and tasks on a kernel-DLL function): the Microsoft
// convention takes four in registers and the rest above 32 bytes of home
// space.
  .globl _qxcSysvToMsBridge
  .type _qxcSysvToMsBridge, @function
_qxcSysvToMsBridge:
  push rbp
  mov rbp, rsp
  sub rsp, 48
  mov [rsp + 32], r8
  mov [rsp + 40], r9
  mov r8, rdx
  mov r9, rcx
  mov rcx, rdi
  mov rdx, rsi
  call rax
  leave
  ret
  .size _qxcSysvToMsBridge, . - _qxcSysvToMsBridge

  .section .note.GNU-stack, "", @progbits
