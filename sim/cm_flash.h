#pragma once

#include "sim/wire.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace camsim {

// The camera module's NOR flash: 1 MiB in 32 blocks of 32 KB, block 0 also in 8 protection
// pages of 4 KB, written through AMD-style command cycles (see README.md). It keeps no time:
// write() says which command its last cycle started, and its owner calls finish() once the
// command's busy time has passed.
class CmFlash
{
public:
    static constexpr std::uint32_t base = 0x5E000000;
    static constexpr std::uint32_t size = 1024 * 1024;
    static constexpr std::uint32_t blockSize = 32 * 1024;
    static constexpr std::uint32_t pageSize = 4 * 1024; // protection pages of block 0
    static constexpr std::uint32_t unitSize = 16;       // what one program command writes

    // FLASH_SR
    static constexpr std::uint32_t ready = 1u << 0;
    static constexpr std::uint32_t error = 1u << 1;

    enum class Command { ProtectErase, ChipErase, Program, ProtectProgram };

    CmFlash();

    // A read of `bytes` (1, 2 or 4) bytes at offset from base, least significant byte first.
    std::uint32_t read(std::uint32_t offset, unsigned bytes) const;
    // A store of `bytes` bytes at offset from base: one command cycle. Returns the command it
    // started when it was the command's last cycle. Ignored while a command runs.
    std::optional<Command> write(std::uint32_t offset, std::uint32_t value, unsigned bytes);
    // The running command ends: its effect is done and ERR set if it failed.
    void finish();

    std::uint32_t status() const { return (running_ ? 0 : ready) | (failed_ ? error : 0); }
    // FLASH_BLOCK_PROT: bit n for block n, 1 to 31.
    std::uint32_t blockProtection() const { return blockProtection_; }
    // FLASH_PAGE_PROT: bit n for protection page n of block 0.
    std::uint32_t pageProtection() const { return pageProtection_; }
    // Sets protection bits directly, as an earlier update left them.
    void protect(std::uint32_t blocks, std::uint32_t pages);
    const Bytes &array() const { return array_; }

    // One store, as the decoder keeps it.
    struct Cycle {
        std::uint32_t offset;
        std::uint32_t value;
    };

private:
    bool take(const Cycle &cycle, unsigned bytes);
    bool matches(const std::vector<Cycle> &cycles) const;
    bool protectedAt(std::uint32_t offset) const;

    Bytes array_;
    std::uint32_t blockProtection_ = 0;
    std::uint32_t pageProtection_ = 0;
    // The sequence so far; its first cycle fixes the half of the flash.
    std::vector<Cycle> cycles_;
    std::optional<Command> running_;
    std::vector<Cycle> runningCycles_;
    bool failed_ = false;
};

const char *commandName(CmFlash::Command command);

} // namespace camsim
