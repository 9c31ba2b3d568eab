// The paravirtual instruction forms wrapped as System V functions, so that
// the tests run exactly what template code assembles.
#include "machine/paravirtual.h"

  .intel_syntax noprefix
  .text

  .globl pvCli
pvCli:
  PV_CLI
  ret

  .globl pvSti
pvSti:
  PV_STI
  ret

  .globl pvReadCr0
pvReadCr0:
  PV_READ_CR0 rax
  ret

// pvWriteCr0(value rdi)
  .globl pvWriteCr0
pvWriteCr0:
  PV_WRITE_CR0 rdi, rax
  ret

  .section .note.GNU-stack, "", @progbits
