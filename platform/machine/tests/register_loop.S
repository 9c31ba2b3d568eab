// Busy loop that holds patterns in every general register but rsp and in the
// vector registers 0-14, and checks them on every iteration, so that a context
// switch that loses or mixes up any of them is seen.
//
// int machine_test_register_loop_avx(const uint64_t* values, RegisterLoopControl* control)
// int machine_test_register_loop_sse(const uint64_t* values, RegisterLoopControl* control)
//   values: 15 general-register patterns (rax rbx rcx rdx rsi rdi rbp r8-r15),
//   then 15 vector patterns of 4 (AVX: ymm) or 2 (SSE: xmm) quadwords; 75
//   quadwords are read either way.
//   control: {volatile uint64_t stop; uint64_t iterations;}
// Returns 0 after stop with every register intact, else 1 + the index of the
// first register found changed (general registers 0-14, vectors 15-29).
//
// Frame: 0 the control pointer, 8 the general patterns, 128 the vector
// patterns. ymm15/xmm15 is the scratch register of the vector checks.

    .set FRAME, 616
    .set VECTORS, 128

.macro CHECK_GPR reg, index
    cmp (8 + 8 * \index)(%rsp), %\reg
    je 91f
    mov $(\index + 1), %eax
    jmp 99f
91:
.endm

.macro CHECK_VECTOR avx, k
.if \avx
    vpxor (VECTORS + 32 * \k)(%rsp), %ymm\k, %ymm15
    vptest %ymm15, %ymm15
.else
    movdqu (VECTORS + 16 * \k)(%rsp), %xmm15
    pxor %xmm\k, %xmm15
    ptest %xmm15, %xmm15
.endif
    jz 92f
    mov $(16 + \k), %eax
    jmp 99f
92:
.endm

.macro REGISTER_LOOP name, avx
    .globl \name
    .type \name, @function
\name:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    sub $FRAME, %rsp
    mov %rsi, (%rsp)
    xor %ecx, %ecx
1:  mov (%rdi,%rcx,8), %rax
    mov %rax, 8(%rsp,%rcx,8)
    inc %ecx
    cmp $75, %ecx
    jne 1b
    .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14
.if \avx
    vmovdqu (VECTORS + 32 * \k)(%rsp), %ymm\k
.else
    movdqu (VECTORS + 16 * \k)(%rsp), %xmm\k
.endif
    .endr
    mov 120(%rsp), %r15
    mov 112(%rsp), %r14
    mov 104(%rsp), %r13
    mov 96(%rsp), %r12
    mov 88(%rsp), %r11
    mov 80(%rsp), %r10
    mov 72(%rsp), %r9
    mov 64(%rsp), %r8
    mov 56(%rsp), %rbp
    mov 48(%rsp), %rdi
    mov 40(%rsp), %rsi
    mov 32(%rsp), %rdx
    mov 24(%rsp), %rcx
    mov 16(%rsp), %rbx
    mov 8(%rsp), %rax
2:
    CHECK_GPR rax, 0
    CHECK_GPR rbx, 1
    CHECK_GPR rcx, 2
    CHECK_GPR rdx, 3
    CHECK_GPR rsi, 4
    CHECK_GPR rdi, 5
    CHECK_GPR rbp, 6
    CHECK_GPR r8, 7
    CHECK_GPR r9, 8
    CHECK_GPR r10, 9
    CHECK_GPR r11, 10
    CHECK_GPR r12, 11
    CHECK_GPR r13, 12
    CHECK_GPR r14, 13
    CHECK_GPR r15, 14
    .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14
    CHECK_VECTOR \avx, \k
    .endr
    // rax doubles as the pointer to the control block, then gets its pattern back.
    mov (%rsp), %rax
    incq 8(%rax)
    cmpq $0, (%rax)
    mov 8(%rsp), %rax
    je 2b
    xor %eax, %eax
99:
    add $FRAME, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
.if \avx
    vzeroupper
.endif
    ret
    .size \name, .-\name
.endm

    .text
    REGISTER_LOOP machine_test_register_loop_avx, 1
    REGISTER_LOOP machine_test_register_loop_sse, 0

    .section .note.GNU-stack,"",@progbits
