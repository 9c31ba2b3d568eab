// Busy loop that holds patterns in every general register but rsp and in
// the vector registers 0-14, and checks them on every iteration, so that a
// context switch that loses or mixes up any of them is seen.
//
// int name(const uint64_t* values, RegisterLoopControl* control)
//   values: 15 general-register patterns (rax rbx rcx rdx rsi rdi rbp r8-r15),
//   then 15 vector patterns of 4 (AVX) or 2 (SSE) quadwords.
//   control: {volatile uint64_t stop; uint64_t iterations;}
// Returns 0 after stop with every register intact, else 1 + the index of the
// first register found changed (general registers first, then vectors).
    .text
    .globl machine_test_register_loop_avx
    .type machine_test_register_loop_avx, @function
machine_test_register_loop_avx:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    sub $616, %rsp
    mov %rsi, 0(%rsp)
    mov 0(%rdi), %rax
    mov %rax, 8(%rsp)
    mov 8(%rdi), %rax
    mov %rax, 16(%rsp)
    mov 16(%rdi), %rax
    mov %rax, 24(%rsp)
    mov 24(%rdi), %rax
    mov %rax, 32(%rsp)
    mov 32(%rdi), %rax
    mov %rax, 40(%rsp)
    mov 40(%rdi), %rax
    mov %rax, 48(%rsp)
    mov 48(%rdi), %rax
    mov %rax, 56(%rsp)
    mov 56(%rdi), %rax
    mov %rax, 64(%rsp)
    mov 64(%rdi), %rax
    mov %rax, 72(%rsp)
    mov 72(%rdi), %rax
    mov %rax, 80(%rsp)
    mov 80(%rdi), %rax
    mov %rax, 88(%rsp)
    mov 88(%rdi), %rax
    mov %rax, 96(%rsp)
    mov 96(%rdi), %rax
    mov %rax, 104(%rsp)
    mov 104(%rdi), %rax
    mov %rax, 112(%rsp)
    mov 112(%rdi), %rax
    mov %rax, 120(%rsp)
    mov 120(%rdi), %rax
    mov %rax, 136(%rsp)
    mov 128(%rdi), %rax
    mov %rax, 144(%rsp)
    mov 136(%rdi), %rax
    mov %rax, 152(%rsp)
    mov 144(%rdi), %rax
    mov %rax, 160(%rsp)
    mov 152(%rdi), %rax
    mov %rax, 168(%rsp)
    mov 160(%rdi), %rax
    mov %rax, 176(%rsp)
    mov 168(%rdi), %rax
    mov %rax, 184(%rsp)
    mov 176(%rdi), %rax
    mov %rax, 192(%rsp)
    mov 184(%rdi), %rax
    mov %rax, 200(%rsp)
    mov 192(%rdi), %rax
    mov %rax, 208(%rsp)
    mov 200(%rdi), %rax
    mov %rax, 216(%rsp)
    mov 208(%rdi), %rax
    mov %rax, 224(%rsp)
    mov 216(%rdi), %rax
    mov %rax, 232(%rsp)
    mov 224(%rdi), %rax
    mov %rax, 240(%rsp)
    mov 232(%rdi), %rax
    mov %rax, 248(%rsp)
    mov 240(%rdi), %rax
    mov %rax, 256(%rsp)
    mov 248(%rdi), %rax
    mov %rax, 264(%rsp)
    mov 256(%rdi), %rax
    mov %rax, 272(%rsp)
    mov 264(%rdi), %rax
    mov %rax, 280(%rsp)
    mov 272(%rdi), %rax
    mov %rax, 288(%rsp)
    mov 280(%rdi), %rax
    mov %rax, 296(%rsp)
    mov 288(%rdi), %rax
    mov %rax, 304(%rsp)
    mov 296(%rdi), %rax
    mov %rax, 312(%rsp)
    mov 304(%rdi), %rax
    mov %rax, 320(%rsp)
    mov 312(%rdi), %rax
    mov %rax, 328(%rsp)
    mov 320(%rdi), %rax
    mov %rax, 336(%rsp)
    mov 328(%rdi), %rax
    mov %rax, 344(%rsp)
    mov 336(%rdi), %rax
    mov %rax, 352(%rsp)
    mov 344(%rdi), %rax
    mov %rax, 360(%rsp)
    mov 352(%rdi), %rax
    mov %rax, 368(%rsp)
    mov 360(%rdi), %rax
    mov %rax, 376(%rsp)
    mov 368(%rdi), %rax
    mov %rax, 384(%rsp)
    mov 376(%rdi), %rax
    mov %rax, 392(%rsp)
    mov 384(%rdi), %rax
    mov %rax, 400(%rsp)
    mov 392(%rdi), %rax
    mov %rax, 408(%rsp)
    mov 400(%rdi), %rax
    mov %rax, 416(%rsp)
    mov 408(%rdi), %rax
    mov %rax, 424(%rsp)
    mov 416(%rdi), %rax
    mov %rax, 432(%rsp)
    mov 424(%rdi), %rax
    mov %rax, 440(%rsp)
    mov 432(%rdi), %rax
    mov %rax, 448(%rsp)
    mov 440(%rdi), %rax
    mov %rax, 456(%rsp)
    mov 448(%rdi), %rax
    mov %rax, 464(%rsp)
    mov 456(%rdi), %rax
    mov %rax, 472(%rsp)
    mov 464(%rdi), %rax
    mov %rax, 480(%rsp)
    mov 472(%rdi), %rax
    mov %rax, 488(%rsp)
    mov 480(%rdi), %rax
    mov %rax, 496(%rsp)
    mov 488(%rdi), %rax
    mov %rax, 504(%rsp)
    mov 496(%rdi), %rax
    mov %rax, 512(%rsp)
    mov 504(%rdi), %rax
    mov %rax, 520(%rsp)
    mov 512(%rdi), %rax
    mov %rax, 528(%rsp)
    mov 520(%rdi), %rax
    mov %rax, 536(%rsp)
    mov 528(%rdi), %rax
    mov %rax, 544(%rsp)
    mov 536(%rdi), %rax
    mov %rax, 552(%rsp)
    mov 544(%rdi), %rax
    mov %rax, 560(%rsp)
    mov 552(%rdi), %rax
    mov %rax, 568(%rsp)
    mov 560(%rdi), %rax
    mov %rax, 576(%rsp)
    mov 568(%rdi), %rax
    mov %rax, 584(%rsp)
    mov 576(%rdi), %rax
    mov %rax, 592(%rsp)
    mov 584(%rdi), %rax
    mov %rax, 600(%rsp)
    mov 592(%rdi), %rax
    mov %rax, 608(%rsp)
    vmovdqu 136(%rsp), %ymm0
    vmovdqu 168(%rsp), %ymm1
    vmovdqu 200(%rsp), %ymm2
    vmovdqu 232(%rsp), %ymm3
    vmovdqu 264(%rsp), %ymm4
    vmovdqu 296(%rsp), %ymm5
    vmovdqu 328(%rsp), %ymm6
    vmovdqu 360(%rsp), %ymm7
    vmovdqu 392(%rsp), %ymm8
    vmovdqu 424(%rsp), %ymm9
    vmovdqu 456(%rsp), %ymm10
    vmovdqu 488(%rsp), %ymm11
    vmovdqu 520(%rsp), %ymm12
    vmovdqu 552(%rsp), %ymm13
    vmovdqu 584(%rsp), %ymm14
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
1:
    cmp 8(%rsp), %rax
    jne .Lmachine_test_register_loop_avx_bad0
    cmp 16(%rsp), %rbx
    jne .Lmachine_test_register_loop_avx_bad1
    cmp 24(%rsp), %rcx
    jne .Lmachine_test_register_loop_avx_bad2
    cmp 32(%rsp), %rdx
    jne .Lmachine_test_register_loop_avx_bad3
    cmp 40(%rsp), %rsi
    jne .Lmachine_test_register_loop_avx_bad4
    cmp 48(%rsp), %rdi
    jne .Lmachine_test_register_loop_avx_bad5
    cmp 56(%rsp), %rbp
    jne .Lmachine_test_register_loop_avx_bad6
    cmp 64(%rsp), %r8
    jne .Lmachine_test_register_loop_avx_bad7
    cmp 72(%rsp), %r9
    jne .Lmachine_test_register_loop_avx_bad8
    cmp 80(%rsp), %r10
    jne .Lmachine_test_register_loop_avx_bad9
    cmp 88(%rsp), %r11
    jne .Lmachine_test_register_loop_avx_bad10
    cmp 96(%rsp), %r12
    jne .Lmachine_test_register_loop_avx_bad11
    cmp 104(%rsp), %r13
    jne .Lmachine_test_register_loop_avx_bad12
    cmp 112(%rsp), %r14
    jne .Lmachine_test_register_loop_avx_bad13
    cmp 120(%rsp), %r15
    jne .Lmachine_test_register_loop_avx_bad14
    vpxor 136(%rsp), %ymm0, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad15
    vpxor 168(%rsp), %ymm1, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad16
    vpxor 200(%rsp), %ymm2, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad17
    vpxor 232(%rsp), %ymm3, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad18
    vpxor 264(%rsp), %ymm4, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad19
    vpxor 296(%rsp), %ymm5, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad20
    vpxor 328(%rsp), %ymm6, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad21
    vpxor 360(%rsp), %ymm7, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad22
    vpxor 392(%rsp), %ymm8, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad23
    vpxor 424(%rsp), %ymm9, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad24
    vpxor 456(%rsp), %ymm10, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad25
    vpxor 488(%rsp), %ymm11, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad26
    vpxor 520(%rsp), %ymm12, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad27
    vpxor 552(%rsp), %ymm13, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad28
    vpxor 584(%rsp), %ymm14, %ymm15
    vptest %ymm15, %ymm15
    jnz .Lmachine_test_register_loop_avx_bad29
    mov 0(%rsp), %rax
    incq 8(%rax)
    cmpq $0, (%rax)
    mov 8(%rsp), %rax
    je 1b
    xor %eax, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad0:
    mov $1, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad1:
    mov $2, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad2:
    mov $3, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad3:
    mov $4, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad4:
    mov $5, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad5:
    mov $6, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad6:
    mov $7, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad7:
    mov $8, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad8:
    mov $9, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad9:
    mov $10, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad10:
    mov $11, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad11:
    mov $12, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad12:
    mov $13, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad13:
    mov $14, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad14:
    mov $15, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad15:
    mov $16, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad16:
    mov $17, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad17:
    mov $18, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad18:
    mov $19, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad19:
    mov $20, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad20:
    mov $21, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad21:
    mov $22, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad22:
    mov $23, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad23:
    mov $24, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad24:
    mov $25, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad25:
    mov $26, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad26:
    mov $27, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad27:
    mov $28, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad28:
    mov $29, %eax
    jmp 2f
.Lmachine_test_register_loop_avx_bad29:
    mov $30, %eax
    jmp 2f
2:
    add $616, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    vzeroupper
    ret
    .size machine_test_register_loop_avx, .-machine_test_register_loop_avx
    .globl machine_test_register_loop_sse
    .type machine_test_register_loop_sse, @function
machine_test_register_loop_sse:
    push %rbx
    push %rbp
    push %r12
    push %r13
    push %r14
    push %r15
    sub $376, %rsp
    mov %rsi, 0(%rsp)
    mov 0(%rdi), %rax
    mov %rax, 8(%rsp)
    mov 8(%rdi), %rax
    mov %rax, 16(%rsp)
    mov 16(%rdi), %rax
    mov %rax, 24(%rsp)
    mov 24(%rdi), %rax
    mov %rax, 32(%rsp)
    mov 32(%rdi), %rax
    mov %rax, 40(%rsp)
    mov 40(%rdi), %rax
    mov %rax, 48(%rsp)
    mov 48(%rdi), %rax
    mov %rax, 56(%rsp)
    mov 56(%rdi), %rax
    mov %rax, 64(%rsp)
    mov 64(%rdi), %rax
    mov %rax, 72(%rsp)
    mov 72(%rdi), %rax
    mov %rax, 80(%rsp)
    mov 80(%rdi), %rax
    mov %rax, 88(%rsp)
    mov 88(%rdi), %rax
    mov %rax, 96(%rsp)
    mov 96(%rdi), %rax
    mov %rax, 104(%rsp)
    mov 104(%rdi), %rax
    mov %rax, 112(%rsp)
    mov 112(%rdi), %rax
    mov %rax, 120(%rsp)
    mov 120(%rdi), %rax
    mov %rax, 136(%rsp)
    mov 128(%rdi), %rax
    mov %rax, 144(%rsp)
    mov 136(%rdi), %rax
    mov %rax, 152(%rsp)
    mov 144(%rdi), %rax
    mov %rax, 160(%rsp)
    mov 152(%rdi), %rax
    mov %rax, 168(%rsp)
    mov 160(%rdi), %rax
    mov %rax, 176(%rsp)
    mov 168(%rdi), %rax
    mov %rax, 184(%rsp)
    mov 176(%rdi), %rax
    mov %rax, 192(%rsp)
    mov 184(%rdi), %rax
    mov %rax, 200(%rsp)
    mov 192(%rdi), %rax
    mov %rax, 208(%rsp)
    mov 200(%rdi), %rax
    mov %rax, 216(%rsp)
    mov 208(%rdi), %rax
    mov %rax, 224(%rsp)
    mov 216(%rdi), %rax
    mov %rax, 232(%rsp)
    mov 224(%rdi), %rax
    mov %rax, 240(%rsp)
    mov 232(%rdi), %rax
    mov %rax, 248(%rsp)
    mov 240(%rdi), %rax
    mov %rax, 256(%rsp)
    mov 248(%rdi), %rax
    mov %rax, 264(%rsp)
    mov 256(%rdi), %rax
    mov %rax, 272(%rsp)
    mov 264(%rdi), %rax
    mov %rax, 280(%rsp)
    mov 272(%rdi), %rax
    mov %rax, 288(%rsp)
    mov 280(%rdi), %rax
    mov %rax, 296(%rsp)
    mov 288(%rdi), %rax
    mov %rax, 304(%rsp)
    mov 296(%rdi), %rax
    mov %rax, 312(%rsp)
    mov 304(%rdi), %rax
    mov %rax, 320(%rsp)
    mov 312(%rdi), %rax
    mov %rax, 328(%rsp)
    mov 320(%rdi), %rax
    mov %rax, 336(%rsp)
    mov 328(%rdi), %rax
    mov %rax, 344(%rsp)
    mov 336(%rdi), %rax
    mov %rax, 352(%rsp)
    mov 344(%rdi), %rax
    mov %rax, 360(%rsp)
    mov 352(%rdi), %rax
    mov %rax, 368(%rsp)
    movdqu 136(%rsp), %xmm0
    movdqu 152(%rsp), %xmm1
    movdqu 168(%rsp), %xmm2
    movdqu 184(%rsp), %xmm3
    movdqu 200(%rsp), %xmm4
    movdqu 216(%rsp), %xmm5
    movdqu 232(%rsp), %xmm6
    movdqu 248(%rsp), %xmm7
    movdqu 264(%rsp), %xmm8
    movdqu 280(%rsp), %xmm9
    movdqu 296(%rsp), %xmm10
    movdqu 312(%rsp), %xmm11
    movdqu 328(%rsp), %xmm12
    movdqu 344(%rsp), %xmm13
    movdqu 360(%rsp), %xmm14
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
1:
    cmp 8(%rsp), %rax
    jne .Lmachine_test_register_loop_sse_bad0
    cmp 16(%rsp), %rbx
    jne .Lmachine_test_register_loop_sse_bad1
    cmp 24(%rsp), %rcx
    jne .Lmachine_test_register_loop_sse_bad2
    cmp 32(%rsp), %rdx
    jne .Lmachine_test_register_loop_sse_bad3
    cmp 40(%rsp), %rsi
    jne .Lmachine_test_register_loop_sse_bad4
    cmp 48(%rsp), %rdi
    jne .Lmachine_test_register_loop_sse_bad5
    cmp 56(%rsp), %rbp
    jne .Lmachine_test_register_loop_sse_bad6
    cmp 64(%rsp), %r8
    jne .Lmachine_test_register_loop_sse_bad7
    cmp 72(%rsp), %r9
    jne .Lmachine_test_register_loop_sse_bad8
    cmp 80(%rsp), %r10
    jne .Lmachine_test_register_loop_sse_bad9
    cmp 88(%rsp), %r11
    jne .Lmachine_test_register_loop_sse_bad10
    cmp 96(%rsp), %r12
    jne .Lmachine_test_register_loop_sse_bad11
    cmp 104(%rsp), %r13
    jne .Lmachine_test_register_loop_sse_bad12
    cmp 112(%rsp), %r14
    jne .Lmachine_test_register_loop_sse_bad13
    cmp 120(%rsp), %r15
    jne .Lmachine_test_register_loop_sse_bad14
    movdqu 136(%rsp), %xmm15
    pxor %xmm0, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad15
    movdqu 152(%rsp), %xmm15
    pxor %xmm1, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad16
    movdqu 168(%rsp), %xmm15
    pxor %xmm2, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad17
    movdqu 184(%rsp), %xmm15
    pxor %xmm3, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad18
    movdqu 200(%rsp), %xmm15
    pxor %xmm4, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad19
    movdqu 216(%rsp), %xmm15
    pxor %xmm5, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad20
    movdqu 232(%rsp), %xmm15
    pxor %xmm6, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad21
    movdqu 248(%rsp), %xmm15
    pxor %xmm7, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad22
    movdqu 264(%rsp), %xmm15
    pxor %xmm8, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad23
    movdqu 280(%rsp), %xmm15
    pxor %xmm9, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad24
    movdqu 296(%rsp), %xmm15
    pxor %xmm10, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad25
    movdqu 312(%rsp), %xmm15
    pxor %xmm11, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad26
    movdqu 328(%rsp), %xmm15
    pxor %xmm12, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad27
    movdqu 344(%rsp), %xmm15
    pxor %xmm13, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad28
    movdqu 360(%rsp), %xmm15
    pxor %xmm14, %xmm15
    ptest %xmm15, %xmm15
    jnz .Lmachine_test_register_loop_sse_bad29
    mov 0(%rsp), %rax
    incq 8(%rax)
    cmpq $0, (%rax)
    mov 8(%rsp), %rax
    je 1b
    xor %eax, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad0:
    mov $1, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad1:
    mov $2, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad2:
    mov $3, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad3:
    mov $4, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad4:
    mov $5, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad5:
    mov $6, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad6:
    mov $7, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad7:
    mov $8, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad8:
    mov $9, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad9:
    mov $10, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad10:
    mov $11, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad11:
    mov $12, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad12:
    mov $13, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad13:
    mov $14, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad14:
    mov $15, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad15:
    mov $16, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad16:
    mov $17, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad17:
    mov $18, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad18:
    mov $19, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad19:
    mov $20, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad20:
    mov $21, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad21:
    mov $22, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad22:
    mov $23, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad23:
    mov $24, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad24:
    mov $25, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad25:
    mov $26, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad26:
    mov $27, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad27:
    mov $28, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad28:
    mov $29, %eax
    jmp 2f
.Lmachine_test_register_loop_sse_bad29:
    mov $30, %eax
    jmp 2f
2:
    add $376, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rbp
    pop %rbx
    ret
    .size machine_test_register_loop_sse, .-machine_test_register_loop_sse
    .section .note.GNU-stack,"",@progbits
