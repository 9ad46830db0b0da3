# x86-64 code with calls, jumps, conditional jumps, RIP-relative operands
# and indirect calls and jumps through RIP-relative slots.
        .text
        .globl  _start
        .hidden _start
        .type   _start, @function
_start:
        call    helper                          # E8
        call    sample_mix
        call    external_function@PLT           # E8 to the PLT, FF 25 there
        jmp     far_code                        # E9
        je      far_code                        # 0F 84
        jp      far_code                        # 0F 8A: not a reference
        leaq    table(%rip), %rax               # 48 8D 05
        movq    pointer_slot(%rip), %rax        # 48 8B 05
        leaq    table(%rip), %rcx               # 48 8D 0D
        leaq    (%rax,%rcx), %rax               # 48 8D 04: not a reference
        call    *external_function@GOTPCREL(%rip)   # FF 15
        jmp     *pointer_slot(%rip)             # FF 25
        .size   _start, . - _start

        .hidden helper
        .type   helper, @function
helper:
        ret
        .skip   200, 0x90
        .hidden far_code
far_code:
        call    helper
        jmp     _start

        .section .data.rel.ro, "aw"
        .p2align 3
table:
        .quad   _start, helper, far_code

        .data
        .p2align 3
pointer_slot:
        .quad   table
