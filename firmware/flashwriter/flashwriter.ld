/* The writer runs where the boot ROM loads it; the start stub must come first. */
ENTRY(writer_stub)

WRITER_LOAD = 0x20000400;
STACK_TOP = 0x20007F00;
STACK_BYTES = 0x400;

MEMORY
{
    RAM (rwx) : ORIGIN = 0x20000400, LENGTH = 0x20007F00 - 0x20000400
}

SECTIONS
{
    .text :
    {
        KEEP(*(.stub))
        *(.text .text.*)
        *(.rodata .rodata.*)
    } > RAM

    .data :
    {
        *(.data .data.*)
    } > RAM

    /* The end of what the host uploads. */
    __writer_end = .;

    .bss (NOLOAD) :
    {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .comment .note*)
    }
}

ASSERT(writer_stub == WRITER_LOAD, "the start stub must be the first bytes of the writer")
ASSERT(__bss_end <= STACK_TOP - STACK_BYTES, "code, data and bss must stay below the stack")
