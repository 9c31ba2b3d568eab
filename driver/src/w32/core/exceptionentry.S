// The entries of RaiseException and RtlUnwindEx, which take the PE caller's
// registers as they are at the call (continuing after it) before any driver
// code runs, and the call of a frame's language handler, whose return site
// lets a later walk recognise the handler call and cross the driver frames
// below it. All Microsoft x64.
  .intel_syntax noprefix
  .text

  .set CX_RSP, 0x98
  .set CX_RIP, 0xF8
  .set CX_SIZE, 0x4D0
  // Shadow space, two stacked arguments, the four register arguments, the
  // context (16-byte aligned), and 8 to align the calls.
  .set EN_ARGS, 48
  .set EN_CTX, 80
  .set EN_FRAME, EN_CTX + CX_SIZE + 8

// Captures the caller's context at rsp + EN_CTX and saves the register
// arguments at rsp + EN_ARGS.
.macro CAPTURE_CALLER
  sub rsp, EN_FRAME
  mov [rsp + EN_ARGS], rcx
  mov [rsp + EN_ARGS + 8], rdx
  mov [rsp + EN_ARGS + 16], r8
  mov [rsp + EN_ARGS + 24], r9
  lea rcx, [rsp + EN_CTX]
  call _captureContext
  lea rcx, [rsp + EN_CTX]
  mov rax, [rsp + EN_FRAME]
  mov [rcx + CX_RIP], rax
  lea rax, [rsp + EN_FRAME + 8]
  mov [rcx + CX_RSP], rax
.endm

// RaiseException(code, flags, count, arguments) ->
// _raiseFromContext(caller context, code, flags, count, arguments).
  .globl _w32RaiseException
_w32RaiseException:
  CAPTURE_CALLER
  mov rdx, [rsp + EN_ARGS]
  mov r8, [rsp + EN_ARGS + 8]
  mov r9, [rsp + EN_ARGS + 16]
  mov rax, [rsp + EN_ARGS + 24]
  mov [rsp + 32], rax
  call _raiseFromContext
  add rsp, EN_FRAME
  ret

// RtlUnwindEx(target frame, target address, record, return value, context,
// history) -> _unwindFromContext(caller context, target frame, target
// address, record, return value, context); does not return.
  .globl _w32RtlUnwindEx
_w32RtlUnwindEx:
  CAPTURE_CALLER
  mov rdx, [rsp + EN_ARGS]
  mov r8, [rsp + EN_ARGS + 8]
  mov r9, [rsp + EN_ARGS + 16]
  mov rax, [rsp + EN_ARGS + 24]
  mov [rsp + 32], rax
  mov rax, [rsp + EN_FRAME + 8 + 32]
  mov [rsp + 40], rax
  call _unwindFromContext
  ud2

// _w32CallHandler(record, establisher frame, context, dispatcher context,
// handler, activation): handler(record, frame, context, dispatcher). The
// activation stays at return-site rsp + 40 while the handler runs.
  .globl _w32CallHandler
_w32CallHandler:
  sub rsp, 56
  mov rax, [rsp + 56 + 48]
  mov [rsp + 40], rax
  mov rax, [rsp + 56 + 40]
  call rax
  .globl _w32HandlerReturnSite
_w32HandlerReturnSite:
  add rsp, 56
  ret

  .section .note.GNU-stack, "", @progbits
