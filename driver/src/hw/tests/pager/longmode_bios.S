// A firmware image that does nothing but enter long mode with the page tables
// it is given and jump to a virtual address.
//   physical 0x600: CR3 (32 bits), then the 64-bit target address.
// The image is 64 KB and lies below 4 GB at 0xFFFF0000; the processor starts
// at its last 16 bytes.
        .set ROM, 0xFFFF0000
        .set PARAMS, 0x600
        .text
start:
        .code16
start16:
        cli
        xorw    %ax, %ax
        movw    %ax, %ds
        lgdtl   %cs:(gdt_desc - start)
        movl    %cr0, %eax
        orl     $1, %eax
        movl    %eax, %cr0
        ljmpl   $0x08, $(ROM + start32 - start)
        .code32
start32:
        movw    $0x10, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    PARAMS + 4, %esi
        movl    PARAMS + 8, %edi
        movl    %cr4, %eax
        orl     $0x20, %eax
        movl    %eax, %cr4
        movl    PARAMS, %eax
        movl    %eax, %cr3
        movl    $0xC0000080, %ecx
        rdmsr
        orl     $0x100, %eax
        wrmsr
        movl    %cr0, %eax
        orl     $0x80000000, %eax
        movl    %eax, %cr0
        ljmpl   $0x18, $(ROM + start64 - start)
        .code64
start64:
        movl    %edi, %edi
        shlq    $32, %rdi
        movl    %esi, %esi
        orq     %rsi, %rdi
        jmpq    *%rdi
        .balign 8
gdt:
        .quad   0
        .quad   0x00CF9A000000FFFF
        .quad   0x00CF92000000FFFF
        .quad   0x00AF9A000000FFFF
gdt_desc:
        .word   gdt_desc - gdt - 1
        .long   ROM + gdt - start
        .org    0xFFF0
        .code16
reset:
        jmp     start16
        .balign 16, 0xF4
