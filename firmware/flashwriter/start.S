/*
 * The first 16 bytes of the writer, where the boot ROM jumps: load the stack
 * pointer from the word at byte 8, the entry address from the word at byte 12,
 * and go there. The boot ROM leaves the stack pointer undefined for us.
 */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .stub, "ax"
    .global writer_stub
    .type writer_stub, %function
writer_stub:
    ldr r0, stack_top
    mov sp, r0
    ldr r0, entry
    bx r0
    .p2align 2
stack_top:
    .word 0x20007F00
entry:
    .word writer_entry
    .size writer_stub, . - writer_stub
