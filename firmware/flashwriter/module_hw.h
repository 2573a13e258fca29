/*
 * The camera module's hardware as the flash writer uses it. This header is the
 * one place that defines it; README.md describes the same hardware in words for
 * whoever models the module.
 *
 * Every register is 32 bits wide and is read and written with 32-bit accesses.
 */
#ifndef MODULE_HW_H
#define MODULE_HW_H

#include <stdint.h>

#define MODULE_REG(address) (*(volatile uint32_t *)(address))

/* RAM is 32 KB at 0x20000000; the writer runs from 0x20000400 with its stack
 * below 0x20007F00 (flashwriter.ld and start.S). */

/*
 * UART: the module's serial port, already set to the line's speed and format by
 * the boot ROM; the writer never changes its settings.
 *
 * UART_DR   read:  takes the oldest received byte (bits 7..0; bits 31..8 read 0)
 *                  out of the receive buffer; reading with RXNE clear gives an
 *                  undefined value.
 *           write: bits 7..0 go out on the line; the write is accepted only
 *                  while TXE is set.
 * UART_SR   read-only.
 *           RXNE (bit 0): at least one received byte is waiting in UART_DR.
 *           TXE  (bit 1): UART_DR can take a byte to send.
 */
#define UART_BASE 0x40004000u
#define UART_DR MODULE_REG(UART_BASE + 0x00u)
#define UART_SR MODULE_REG(UART_BASE + 0x04u)
#define UART_SR_RXNE (1u << 0)
#define UART_SR_TXE (1u << 1)

/*
 * Flash: 1 MiB of NOR flash at FLASH_BASE, 32 blocks of 32 KB. Block 0 is
 * protected in 8 protection pages of 4 KB, blocks 1 to 31 as whole blocks.
 * Reads of the flash range return the array's contents. Writes to it are
 * command cycles (32-bit stores, command byte in bits 7..0) decoded in
 * AMD style at the two command addresses of the half that holds the target:
 * FLASH_CMD1_LOW / FLASH_CMD2_LOW for blocks 0 to 15, FLASH_CMD1_HIGH /
 * FLASH_CMD2_HIGH for blocks 16 to 31.
 */
#define FLASH_BASE 0x5E000000u
#define FLASH_BYTES 0x00100000u
#define FLASH_BLOCK_SHIFT 15u     /* 32 KB blocks */
#define FLASH_PROT_PAGE_SHIFT 12u /* 4 KB protection pages of block 0 */
#define FLASH_HALF_BYTES 0x00080000u
#define FLASH_CMD1_OFFSET 0x5400u
#define FLASH_CMD2_OFFSET 0xAA00u

/*
 * Flash controller status, beside the array.
 *
 * FLASH_SR         read-only.
 *                  READY (bit 0): no command is in progress. It reads 0 from
 *                  the last cycle of a command until that command has ended.
 *                  ERR   (bit 1): the last command ended without doing its
 *                  work (for example a program or erase that met a protected
 *                  area); cleared when the next command starts.
 * FLASH_BLOCK_PROT read-only. Bit n (1 to 31): block n is protected. Bit 0
 *                  reads 0: block 0 is protected through FLASH_PAGE_PROT.
 * FLASH_PAGE_PROT  read-only. Bit n (0 to 7): protection page n of block 0
 *                  (FLASH_BASE + n * 4 KB) is protected. Bits 31..8 read 0.
 */
#define FLASH_CTRL_BASE 0x40005000u
#define FLASH_SR MODULE_REG(FLASH_CTRL_BASE + 0x00u)
#define FLASH_BLOCK_PROT MODULE_REG(FLASH_CTRL_BASE + 0x04u)
#define FLASH_PAGE_PROT MODULE_REG(FLASH_CTRL_BASE + 0x08u)
#define FLASH_SR_READY (1u << 0)
#define FLASH_SR_ERR (1u << 1)

/* Reads of FLASH_SR the writer makes before it gives a command up. */
#define FLASH_POLLS_PROTECT 1000000u
#define FLASH_POLLS_ERASE 16000000u
#define FLASH_POLLS_PROGRAM 100000u

#endif
