# i386 code with every relative branch form the scan knows and absolute
# pointers that become R_386_RELATIVE relocations.
        .text
        .globl  _start
        .hidden _start
        .type   _start, @function
_start:
        call    helper                  # E8
        call    helper
        call    sample_mix
        call    external_function@PLT   # through the PLT
        jmp     far_code                # E9
        je      far_code                # 0F 84
        jne     far_code                # 0F 85
        jl      far_code                # 0F 8C
        jg      far_code                # 0F 8F
        jp      far_code                # 0F 8A: not a reference
        jnp     far_code                # 0F 8B: not a reference
        jmp     1f                      # EB: short, not a reference
1:
        ret
        .size   _start, . - _start

        .hidden helper
        .type   helper, @function
helper:
        ret
        .skip   200, 0x90
        .hidden far_code
        .type   far_code, @function
far_code:
        call    helper
        jmp     _start
        ret

        .section .data.rel.ro, "aw"
        .p2align 2
table:
        .long   _start, helper, far_code, helper, sample_mix
table_end:

        .data
        .p2align 2
        .globl  pointer_to_table
pointer_to_table:
        .long   table, table + 8, 0x12345678
