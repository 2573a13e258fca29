/*
 * The camera module's flash writer. The boot ROM starts it once the tool has
 * uploaded it; it then takes the image command and the image's pages from the
 * same line, erases the flash, programs every page and protects the flash again.
 *
 * On the line:
 *   image command  4 address bytes, 2 page-count bytes (most significant first),
 *                  checksum; all 7 add up to 0 modulo 256. A bad sum gets no
 *                  answer; more pages than the flash holds, or a protection clear
 *                  or erase that fails, gets 0x15; a clean erase gets 0x06.
 *   each page      256 data bytes and a checksum, all 257 adding up to 0;
 *                  0x06 once programmed, 0x15 on a bad sum or a failed program.
 * After any 0x15 or a bad image command the writer stops and stays silent. The
 * address in the image command only counts for the checksum: page n always
 * goes to FLASH_BASE + n * 256.
 */
#include "module_hw.h"

#include <stdint.h>

enum { ACK = 0x06, NAK = 0x15 };
enum {
    PAGE_BYTES = 256,
    PAGE_WORDS = PAGE_BYTES / 4,
    UNIT_BYTES = 16,
    UNIT_WORDS = UNIT_BYTES / 4
};
enum { FLASH_PAGES = FLASH_BYTES / PAGE_BYTES, PROTECTION_PAGES = 8, PROTECTED_BLOCKS_END = 16 };

/* Flash command bytes. */
enum {
    CMD_UNLOCK1 = 0xAA,
    CMD_UNLOCK2 = 0x55,
    CMD_ERASE_SETUP = 0x80,
    CMD_CHIP_ERASE = 0x10,
    CMD_PROGRAM = 0xA0,
    CMD_PROTECT_ERASE = 0x6A,
    CMD_PROTECT_PROGRAM = 0x9A,
};

void writer_entry(void) __attribute__((noreturn));

static uint8_t receive(void)
{
    /* Unbounded: the host decides how long a missing byte may take. */
    while (!(UART_SR & UART_SR_RXNE))
        ;
    return (uint8_t)UART_DR;
}

static void answer(uint8_t byte)
{
    while (!(UART_SR & UART_SR_TXE))
        ;
    UART_DR = byte;
}

static void cycle(uint32_t address, uint32_t value)
{
    MODULE_REG(address) = value;
}

/* The two command addresses of the half of the flash that holds `offset`. */
static uint32_t command1(uint32_t offset)
{
    return FLASH_BASE + (offset & FLASH_HALF_BYTES) + FLASH_CMD1_OFFSET;
}

static uint32_t command2(uint32_t offset)
{
    return FLASH_BASE + (offset & FLASH_HALF_BYTES) + FLASH_CMD2_OFFSET;
}

static void unlock(uint32_t offset)
{
    cycle(command1(offset), CMD_UNLOCK1);
    cycle(command2(offset), CMD_UNLOCK2);
}

/* Every wait is bounded, so a flash that never finishes ends in 0x15, not a hang. */
static int wait_ready(uint32_t polls)
{
    while (polls--) {
        const uint32_t status = FLASH_SR;
        if (status & FLASH_SR_READY)
            return !(status & FLASH_SR_ERR);
    }
    return 0;
}

static int clear_protection(void)
{
    unlock(0);
    cycle(command1(0), CMD_PROTECT_ERASE);
    cycle(FLASH_BASE, CMD_PROTECT_ERASE);
    return wait_ready(FLASH_POLLS_PROTECT);
}

static int anything_protected(void)
{
    return (FLASH_BLOCK_PROT & ~1u) != 0 || (FLASH_PAGE_PROT & 0xFFu) != 0;
}

static int erase_chip(void)
{
    unlock(0);
    cycle(command1(0), CMD_ERASE_SETUP);
    unlock(0);
    cycle(command1(0), CMD_CHIP_ERASE);
    return wait_ready(FLASH_POLLS_ERASE);
}

static int unit_protected(uint32_t offset)
{
    const uint32_t block = offset >> FLASH_BLOCK_SHIFT;
    if (block == 0)
        return (FLASH_PAGE_PROT >> (offset >> FLASH_PROT_PAGE_SHIFT)) & 1u;
    return (FLASH_BLOCK_PROT >> block) & 1u;
}

static int program_unit(uint32_t offset, const uint32_t *words)
{
    if (unit_protected(offset))
        return 0;
    unlock(offset);
    cycle(command1(offset), CMD_PROGRAM);
    for (uint32_t i = 0; i < UNIT_WORDS; ++i)
        cycle(FLASH_BASE + offset + 4 * i, words[i]);
    return wait_ready(FLASH_POLLS_PROGRAM);
}

static int receive_page(uint32_t *words)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < PAGE_WORDS; ++i) {
        uint32_t word = 0;
        for (uint32_t b = 0; b < 4; ++b) {
            const uint8_t byte = receive();
            sum += byte;
            word |= (uint32_t)byte << (8 * b);
        }
        words[i] = word;
    }
    sum += receive();
    return sum == 0;
}

/* Protection of pages 0 to 7 and blocks 1 to 15 goes back on once the image is in. */
static void set_protection(void)
{
    for (uint32_t i = 0; i < PROTECTION_PAGES + PROTECTED_BLOCKS_END - 1; ++i) {
        const uint32_t offset = i < PROTECTION_PAGES
                                    ? i << FLASH_PROT_PAGE_SHIFT
                                    : (i - PROTECTION_PAGES + 1) << FLASH_BLOCK_SHIFT;
        unlock(0);
        cycle(command1(0), CMD_PROTECT_PROGRAM);
        cycle(FLASH_BASE + offset, CMD_PROTECT_PROGRAM);
        if (!wait_ready(FLASH_POLLS_PROTECT))
            return;
    }
}

static void writer_main(void)
{
    __asm volatile("cpsid i" ::: "memory");

    uint8_t command[7];
    uint8_t sum = 0;
    for (uint32_t i = 0; i < sizeof command; ++i) {
        command[i] = receive();
        sum += command[i];
    }
    if (sum != 0)
        return;
    const uint32_t pages = (uint32_t)command[4] << 8 | command[5];
    if (pages > FLASH_PAGES || !clear_protection() || anything_protected() || !erase_chip()) {
        answer(NAK);
        return;
    }
    answer(ACK);

    uint32_t words[PAGE_WORDS];
    for (uint32_t page = 0; page < pages; ++page) {
        if (!receive_page(words)) {
            answer(NAK);
            return;
        }
        for (uint32_t unit = 0; unit < PAGE_WORDS; unit += UNIT_WORDS) {
            if (!program_unit(page * PAGE_BYTES + unit * 4, words + unit)) {
                answer(NAK);
                return;
            }
        }
        answer(ACK);
    }
    set_protection();
}

extern uint32_t __bss_start[], __bss_end[];

void writer_entry(void)
{
    for (uint32_t *p = __bss_start; p < __bss_end; ++p)
        *p = 0;
    writer_main();
    for (;;)
        ;
}
