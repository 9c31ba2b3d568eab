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

// The same forms as template code has them: copied elsewhere before they
// run, so nothing in them may be RIP-relative. pvCopiedTemplate(value rdi):
// CLI, CR0 := value, STI, returns CR0 in rax; the bytes end at
// pvCopiedTemplateEnd.
  .section .data.rel.ro.templates, "aw"
  PV_COPIED_CODE
  .globl pvCopiedTemplate
pvCopiedTemplate:
  PV_CLI
  PV_WRITE_CR0 rdi, rax
  PV_STI
  PV_READ_CR0 rax
  ret
  .globl pvCopiedTemplateEnd
pvCopiedTemplateEnd:

  .section .note.GNU-stack, "", @progbits
