@ ARM and Thumb code with every branch form of the ARM branch coding:
@ Thumb 16-bit conditional and unconditional branches, ARM B/BL/BLX,
@ Thumb-2 BL/BLX/B.W and Thumb-2 conditional branches; pointers become
@ R_ARM_RELATIVE relocations.
        .syntax unified
        .arch   armv7-a
        .text

        .arm
        .globl  _start
        .hidden _start
        .type   _start, %function
_start:
        bl      arm_helper              @ ARM BL
        b       arm_tail                @ ARM B
        beq     arm_tail                @ ARM conditional B
        blx     thumb_entry             @ ARM BLX to Thumb
        bl      external_function       @ through the PLT
        bl      sample_mix
        .hidden arm_helper
        .type   arm_helper, %function
arm_helper:
        bx      lr
arm_tail:
        bl      arm_helper
        bx      lr

        .thumb
        .p2align 2
        .hidden thumb_entry
        .type   thumb_entry, %function
        .thumb_func
thumb_entry:
        beq.n   1f                      @ Thumb 16-bit conditional
        bne.n   1f
        b.n     1f                      @ Thumb 16-bit unconditional
1:      bl      thumb_helper            @ Thumb-2 BL
        bl      thumb_helper
        bl      thumb_helper
        blx     arm_helper              @ Thumb-2 BLX at an address with rva & 3 == 0 or 2
        nop
        blx     arm_helper              @ and at the other one
        bl      thumb_helper
        bl      thumb_helper
        bl      thumb_helper
        b.w     far_thumb               @ Thumb-2 B.W (T4)
        beq.w   far_thumb               @ Thumb-2 conditional (T3)
        bgt.w   far_thumb
        bx      lr

        .hidden thumb_helper
        .type   thumb_helper, %function
        .thumb_func
thumb_helper:
        bx      lr
        .skip   300, 0
        .hidden far_thumb
        .type   far_thumb, %function
        .thumb_func
far_thumb:
        bl      thumb_helper
        b.w     thumb_entry
        bx      lr

        .section .data.rel.ro, "aw"
        .p2align 2
table:
        .word   _start, arm_helper, thumb_entry, thumb_helper, far_thumb, sample_mix

        .data
        .p2align 2
        .globl  pointer_to_table
pointer_to_table:
        .word   table, table + 8, 0x12345678
