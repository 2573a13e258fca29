#include "sim/cm_flash.h"

#include <algorithm>

namespace camsim {

namespace {

// Where a cycle of a sequence goes, within the half that the first cycle chose.
enum class At {
    First,  // the half's first command address
    Second, // its second command address
    Start,  // the half's first byte
    InHalf, // any address in the half
    Unit,   // the next word of a 16-byte aligned unit in the half
};

struct Step {
    At at;
    int value; // the command byte in bits 7..0; -1 for a data word
};

struct Sequence {
    CmFlash::Command command;
    std::vector<Step> steps;
};

const Sequence sequences[] = {
    {CmFlash::Command::ProtectErase,
     {{At::First, 0xAA}, {At::Second, 0x55}, {At::First, 0x6A}, {At::Start, 0x6A}}},
    {CmFlash::Command::ChipErase,
     {{At::First, 0xAA},
      {At::Second, 0x55},
      {At::First, 0x80},
      {At::First, 0xAA},
      {At::Second, 0x55},
      {At::First, 0x10}}},
    {CmFlash::Command::Program,
     {{At::First, 0xAA},
      {At::Second, 0x55},
      {At::First, 0xA0},
      {At::Unit, -1},
      {At::Unit, -1},
      {At::Unit, -1},
      {At::Unit, -1}}},
    {CmFlash::Command::ProtectProgram,
     {{At::First, 0xAA}, {At::Second, 0x55}, {At::First, 0x9A}, {At::InHalf, 0x9A}}},
};

// The first data word of a program sequence.
constexpr std::size_t firstDataCycle = 3;

struct Half {
    std::uint32_t first, second, start;
};
const Half halves[] = {{0x05400, 0x0AA00, 0x00000}, {0x85400, 0x8AA00, 0x80000}};
constexpr std::uint32_t halfSize = CmFlash::size / 2;

// The cycles so far are the start of the sequence, in the half their first cycle chose.
bool fits(const Sequence &sequence, const std::vector<CmFlash::Cycle> &cycles)
{
    const auto half = std::find_if(std::begin(halves), std::end(halves),
                                   [&](const Half &h) { return h.first == cycles[0].offset; });
    if (half == std::end(halves) || sequence.steps.size() < cycles.size())
        return false;
    const auto inHalf = [&](std::uint32_t offset) {
        return offset >= half->start && offset < half->start + halfSize;
    };
    for (std::size_t i = 0; i < cycles.size(); ++i) {
        const Step &step = sequence.steps[i];
        const std::uint32_t at = cycles[i].offset;
        if (step.value >= 0 && (cycles[i].value & 0xFF) != std::uint32_t(step.value))
            return false;
        bool placed = false;
        switch (step.at) {
        case At::First:
            placed = at == half->first;
            break;
        case At::Second:
            placed = at == half->second;
            break;
        case At::Start:
            placed = at == half->start;
            break;
        case At::InHalf:
            placed = inHalf(at);
            break;
        case At::Unit: {
            const std::uint32_t unit = cycles[firstDataCycle].offset;
            placed = unit % CmFlash::unitSize == 0 && inHalf(unit) &&
                     at == unit + 4 * std::uint32_t(i - firstDataCycle);
            break;
        }
        }
        if (!placed)
            return false;
    }
    return true;
}

} // namespace

const char *commandName(CmFlash::Command command)
{
    switch (command) {
    case CmFlash::Command::ProtectErase:
        return "protect erase";
    case CmFlash::Command::ChipErase:
        return "chip erase";
    case CmFlash::Command::Program:
        return "program";
    case CmFlash::Command::ProtectProgram:
        return "protect program";
    }
    return "?";
}

CmFlash::CmFlash() : array_(size, 0xFF) {}

std::uint32_t CmFlash::read(std::uint32_t offset, unsigned bytes) const
{
    std::uint32_t value = 0;
    for (unsigned i = 0; i < bytes && offset + i < size; ++i)
        value |= std::uint32_t(array_[offset + i]) << (8 * i);
    return value;
}

std::optional<CmFlash::Command> CmFlash::write(std::uint32_t offset, std::uint32_t value,
                                               unsigned bytes)
{
    if (running_)
        return std::nullopt;
    const Cycle cycle{offset, value};
    if (!take(cycle, bytes)) {
        // Back to the start, where this cycle may begin a sequence of its own.
        cycles_.clear();
        take(cycle, bytes);
        return std::nullopt;
    }
    for (const auto &sequence : sequences) {
        if (sequence.steps.size() == cycles_.size() && fits(sequence, cycles_)) {
            running_ = sequence.command;
            runningCycles_.swap(cycles_);
            cycles_.clear();
            failed_ = false;
            return running_;
        }
    }
    return std::nullopt;
}

bool CmFlash::take(const Cycle &cycle, unsigned bytes)
{
    if (bytes != 4)
        return false;
    cycles_.push_back(cycle);
    if (matches(cycles_))
        return true;
    cycles_.pop_back();
    return false;
}

bool CmFlash::matches(const std::vector<Cycle> &cycles) const
{
    return std::any_of(std::begin(sequences), std::end(sequences),
                       [&](const Sequence &sequence) { return fits(sequence, cycles); });
}

void CmFlash::finish()
{
    if (!running_)
        return;
    switch (*running_) {
    case Command::ProtectErase:
        blockProtection_ = 0;
        pageProtection_ = 0;
        break;
    case Command::ChipErase:
        failed_ = blockProtection_ || pageProtection_;
        if (!failed_)
            std::fill(array_.begin(), array_.end(), 0xFF);
        break;
    case Command::Program: {
        const std::uint32_t unit = runningCycles_[firstDataCycle].offset;
        if (protectedAt(unit)) {
            failed_ = true;
            break;
        }
        // A NOR cell only goes from 1 to 0: the zeros asked for are written, and a 1 asked for
        // over a 0 stays 0 and fails the command.
        for (std::uint32_t i = 0; i < unitSize; ++i) {
            const auto wanted =
                std::uint8_t(runningCycles_[firstDataCycle + i / 4].value >> (8 * (i % 4)));
            std::uint8_t &cell = array_[unit + i];
            failed_ = failed_ || (wanted & ~cell);
            cell &= wanted;
        }
        break;
    }
    case Command::ProtectProgram: {
        const std::uint32_t target = runningCycles_.back().offset;
        if (target < blockSize)
            pageProtection_ |= 1u << (target / pageSize);
        else
            blockProtection_ |= 1u << (target / blockSize);
        break;
    }
    }
    running_.reset();
}

void CmFlash::protect(std::uint32_t blocks, std::uint32_t pages)
{
    blockProtection_ |= blocks & ~1u;
    pageProtection_ |= pages & 0xFFu;
}

bool CmFlash::protectedAt(std::uint32_t offset) const
{
    if (offset < blockSize)
        return pageProtection_ & (1u << (offset / pageSize));
    return blockProtection_ & (1u << (offset / blockSize));
}

} // namespace camsim
