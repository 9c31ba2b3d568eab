// The copy loop of copyGuarded (fault.h). A fault anywhere inside it sends
// the fault handler to the fixup, which answers 1 instead of the copy's 0;
// the routine touches nothing but its arguments, so leaving it there is safe.
// System V calling convention: destination rdi, source rsi, length rdx.

  .intel_syntax noprefix
  .text

  .globl machine_guardedCopy
  .hidden machine_guardedCopy
  .type machine_guardedCopy, @function
machine_guardedCopy:
  mov rcx, rdx
  rep movsb
  xor eax, eax
  ret

  .globl machine_guardedCopyFixup
  .hidden machine_guardedCopyFixup
machine_guardedCopyFixup:
  mov eax, 1
  ret
  .size machine_guardedCopy, . - machine_guardedCopy

  .section .note.GNU-stack, "", @progbits
