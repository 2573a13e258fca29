/*
 * Simulates a microcontroller's boot ROM as a state machine over serial bytes, then runs the
 * program it was sent on an emulated Cortex-M3. Incoming bytes collect in input_ and serveRom()
 * spends them by phase: synchronisation, password, load command, program, checksum. From then on
 * they go to the emulated UART's FIFO, and what the program writes to the UART goes out on the
 * line. The CPU runs in slices on the caller's thread; device callbacks and the block hook set
 * flags, from which run() decides whether to sleep, go on later or stop. routed() takes it all
 * back to the start, except the flash contents.
 */
#include "sim/camera_module.h"

#include "sim/options.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <stdexcept>

namespace camsim {

namespace {

constexpr std::uint8_t sync = 0x86;
constexpr std::uint8_t transfer = 0x10; // also the boot ROM's yes
constexpr std::uint8_t refusal = 0x15;
constexpr std::uint8_t acknowledge = 0x06; // the writer's yes, kept out of noise

// 13 is three words of 4 bytes plus 1; 7 below is 4 bytes of address, 2 of count and 1 of
// checksum. serveRom() waits for the full length before it answers.
constexpr std::size_t passwordLength = 13; // three words and a checksum
constexpr std::size_t loadLength = 7;      // address, count, checksum

constexpr std::uint64_t uartBase = 0x40004000;
constexpr std::uint64_t flashControlBase = 0x40005000;
constexpr std::uint64_t deviceWindow = 0x400; // Unicorn maps in 1 KiB steps
constexpr std::uint32_t rxne = 1u << 0, txe = 1u << 1;

// A program that reads an empty UART or a busy flash this often in a row is waiting for it.
constexpr int pollsBeforeSleep = 4;
// The clock is read every this many blocks, not at each one.
constexpr std::uint32_t blocksPerClockCheck = 1024;
constexpr std::uint16_t branchToItself = 0xE7FE; // b .

// The protection an update leaves: pages 0 to 7 and blocks 1 to 15.
constexpr std::uint32_t updatePages = 0xFF, updateBlocks = 0xFFFE;

struct FlashTime {
    CmFlash::Command command;
    int us;
};
// Looked up by flashCommand() under realtime only; a command without an entry here would finish
// after 0 microseconds.
const FlashTime flashTimes[] = {
    {CmFlash::Command::ProtectErase, CmTiming::protectEraseUs},
    {CmFlash::Command::ChipErase, CmTiming::chipEraseUs},
    {CmFlash::Command::Program, CmTiming::programUs},
    {CmFlash::Command::ProtectProgram, CmTiming::protectProgramUs},
};

// The sum modulo 256. A block that ends in its checksum adds up to 0: 20 00 10 00 01 00 gives 31,
// so its checksum byte is CF.
std::uint8_t sum(const Bytes &bytes)
{
    return std::uint8_t(std::accumulate(bytes.begin(), bytes.end(), 0u));
}

std::string hex32(std::uint64_t value)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08X", unsigned(value));
    return text;
}

// The callbacks get back the pointer that startCpu() registered, which is the CameraModule itself.
CameraModule &module(void *self)
{
    return *static_cast<CameraModule *>(self);
}

} // namespace

CameraModule::CameraModule(const ChipSetup &setup)
    : line_(setup.line), keys_(setup.keys), realtime_(setup.options.realtime),
      countedSlices_(bool(setup.options.clock)),
      romFaults_(setup.faults, setup.line, *this, {sync, transfer, acknowledge, refusal},
                 [this](int ms, std::function<void()> answer) {
                     // The boot ROM takes nothing more until it has answered.
                     held_ = true;
                     // Bytes that arrive during the delay stay in input_. The flag is cleared
                     // before the answer, which may change the phase, and serveRom() then takes up
                     // the waiting bytes in that new phase.
                     late_.start(ms, [this, answer = std::move(answer)] {
                         held_ = false;
                         answer();
                         serveRom();
                     });
                 }),
      writerFaults_(setup.faults, setup.line, *this, {sync, transfer, acknowledge, refusal}),
      late_(setup.line), flashBusy_(setup.line), nextSlice_(setup.line)
{
    const std::string protection = setup.option("protection");
    if (protection == "update")
        flash_.protect(updateBlocks, updatePages);
    else if (protection != "none")
        throw std::invalid_argument("cm-rom.protection must be update or none, not '" + protection +
                                    "'");
}

CameraModule::~CameraModule()
{
    closeCpu();
}

ChipType CameraModule::type()
{
    return {
        Route::CmBootRom,
        exchanges(),
        {{"protection", "the flash's protection at start: update (pages 0-7, blocks 1-15) or none",
          "update"}},
        [](const ChipSetup &setup) { return std::make_unique<CameraModule>(setup); }};
}

// Must list each name passed to romExchange() and used in transmit(): the camera refuses a fault
// whose exchange no chip declares.
const std::vector<std::string> &CameraModule::exchanges()
{
    static const std::vector<std::string> names{
        "cm-sync", "cm-transfer", "cm-password", "cm-load", "cm-writer", "cm-image", "cm-page"};
    return names;
}

void CameraModule::routed()
{
    // Put into its boot mode: the boot ROM starts again; the flash keeps what it holds.
    late_.cancel();
    // Cancelling this timer drops the callback that would have completed a flash command under
    // way, so finish() is called directly below.
    flashBusy_.cancel();
    nextSlice_.cancel();
    flash_.finish();
    closeCpu();
    phase_ = CmRomPhase::Hunting;
    input_.clear();
    held_ = false;
    program_.clear();
    rx_.clear();
    overrun_ = false;
    sent_ = 0;
    stopReason_.clear();
}

void CameraModule::saveState(const StateDir &dir) const
{
    dir.write("cm.bin", flash_.array());
}

// Reports all bytes as taken, even while an answer is held back; they wait in input_.
std::size_t CameraModule::onBytes(const Bytes &bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    serveRom();
    return bytes.size();
}

// Goes on until the input is used up, an answer is held back or a fixed-length message is still
// incomplete. One call can pass through several phases when bytes arrive together.
void CameraModule::serveRom()
{
    while (!held_ && !input_.empty()) {
        const auto take = [this](std::size_t n) {
            Bytes taken(input_.begin(), input_.begin() + std::ptrdiff_t(n));
            input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(n));
            return taken;
        };
        switch (phase_) {
        case CmRomPhase::Hunting:
        // A repeated sync is answered again. A transfer byte counts only after a sync; other bytes
        // are dropped without an answer.
        case CmRomPhase::Synchronised: {
            const std::uint8_t b = take(1)[0];
            if (b == sync) {
                romExchange("cm-sync", false, [this] {
                    phase_ = CmRomPhase::Synchronised;
                    line_.send(*this, {sync});
                });
            } else if (b == transfer && phase_ == CmRomPhase::Synchronised) {
                romExchange("cm-transfer", false, [this] {
                    phase_ = CmRomPhase::Password;
                    line_.send(*this, {transfer});
                });
            }
            break;
        }
        case CmRomPhase::Password:
            if (input_.size() < passwordLength)
                return;
            password(take(passwordLength));
            break;
        case CmRomPhase::Load:
            if (input_.size() < loadLength)
                return;
            load(take(loadLength));
            break;
        case CmRomPhase::Stream: {
            // Takes no more than the program still lacks. With 900 of 1000 bytes loaded and 150
            // waiting, 100 are taken; the next one is the checksum, and the other 49 go to the
            // UART if the program starts.
            const Bytes part = take(std::min(input_.size(), loadCount_ - program_.size()));
            program_.insert(program_.end(), part.begin(), part.end());
            if (program_.size() == loadCount_)
                phase_ = CmRomPhase::WriterChecksum;
            break;
        }
        case CmRomPhase::WriterChecksum:
            writerChecksum(take(1)[0]);
            break;
        case CmRomPhase::Running:
            toUart();
            return;
        case CmRomPhase::Locked:
            input_.clear();
            return;
        }
    }
}

void CameraModule::toUart()
{
    // With room for 3 bytes and 5 arriving, the first 3 are kept and the last 2 lost. The
    // subtraction cannot wrap, since rx_ grows only here and never past uartFifo. The loss is
    // noted once per boot.
    const std::size_t kept = std::min(uartFifo - rx_.size(), input_.size());
    rx_.insert(rx_.end(), input_.begin(), input_.begin() + std::ptrdiff_t(kept));
    if (kept < input_.size() && !overrun_)
        note("UART receive FIFO full: bytes lost");
    overrun_ = overrun_ || kept < input_.size();
    input_.clear();
    // Only a CPU asleep on input is woken here. One that waits for the flash or its next slice
    // finds the bytes in the FIFO when it resumes.
    if (cpu_ == CmCpuState::WaitingInput) {
        cpu_ = CmCpuState::Running;
        run();
    }
}

// Expects the same 32-bit word three times, low byte first, then the checksum that brings the sum
// to 0. For a word 11223344 that is 44 33 22 11 three times, adding up to 1FE, and then 02.
void CameraModule::password(const Bytes &bytes)
{
    romExchange("cm-password", true, [this, bytes] {
        Bytes expected;
        for (int word = 0; word < 3; ++word) {
            for (int i = 0; i < 4; ++i)
                expected.push_back(std::uint8_t(keys_.cmBootPassword >> (8 * i)));
        }
        expected.push_back(std::uint8_t(-sum(expected)));
        if (bytes != expected) {
            refuseAndLock("wrong password");
            return;
        }
        note("password accepted");
        phase_ = CmRomPhase::Load;
        line_.send(*this, {transfer});
    });
}

void CameraModule::load(const Bytes &bytes)
{
    romExchange("cm-load", true, [this, bytes] {
        // High byte first, unlike the password: 20 00 10 00 01 00 CF means 256 bytes at 20001000.
        // The first byte is widened before the shift because 80 or more would not fit a signed
        // int.
        const std::uint32_t address =
            std::uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        const std::size_t count = std::size_t(bytes[4]) << 8 | bytes[5];
        if (sum(bytes) != 0) {
            refuseAndLock("load command with a wrong checksum");
            return;
        }
        // The start of RAM, romReserved bytes long, is closed to loads. The end is computed in 64
        // bits: FFFFFF00 plus 200 would wrap to 100 in 32 bits and look low enough.
        if (count == 0 || address < ramStart + romReserved ||
            std::uint64_t(address) + count > ramStart + ramSize) {
            refuseAndLock("load of " + std::to_string(count) + " bytes at " + hex32(address) +
                          " outside RAM");
            return;
        }
        note("loading " + std::to_string(count) + " bytes at " + hex32(address));
        loadAddress_ = address;
        loadCount_ = count;
        program_.clear();
        phase_ = CmRomPhase::Stream;
        line_.send(*this, {transfer});
    });
}

void CameraModule::writerChecksum(std::uint8_t checksum)
{
    romExchange("cm-writer", true, [this, checksum] {
        // Covers the program bytes alone; the load command had its own checksum.
        if (std::uint8_t(sum(program_) + checksum) != 0) {
            refuseAndLock("program checksum wrong");
            return;
        }
        // Sent before the CPU starts, because startCpu() runs the first slice at once and the
        // program's own bytes must come after this answer.
        line_.send(*this, {transfer});
        phase_ = CmRomPhase::Running;
        startCpu();
    });
}

// Passes an answer through the fault plan. When the plan refuses instead, `locks` decides whether
// the session is over: after a refused sync or transfer the phase stays as it was and the tool can
// try again.
void CameraModule::romExchange(const char *name, bool locks, std::function<void()> answer)
{
    romFaults_.exchange(
        name,
        [this, locks] {
            line_.send(*this, {refusal});
            if (locks)
                phase_ = CmRomPhase::Locked;
        },
        std::move(answer));
}

void CameraModule::refuseAndLock(const std::string &why)
{
    note(why + ": refused, locked until the next boot");
    phase_ = CmRomPhase::Locked;
    line_.send(*this, {refusal});
}

// The first error sticks and the later steps are skipped. The engine is kept in uc_ even then, so
// that closeCpu() can release it.
void CameraModule::startCpu()
{
    closeCpu();
    uc_engine *uc = nullptr;
    // M-profile through the CPU model: UC_MODE_MCLASS would give a Cortex-M33.
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
    if (!err)
        err = uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    if (!err)
        err = uc_mem_map(uc, ramStart, ramSize, UC_PROT_ALL);
    if (!err)
        err = uc_mmio_map(uc, uartBase, deviceWindow, readUart, this, writeUart, this);
    if (!err)
        err = uc_mmio_map(uc, flashControlBase, deviceWindow, readFlashControl, this, writeIgnored,
                          this);
    if (!err)
        err = uc_mmio_map(uc, CmFlash::base, CmFlash::size, readFlash, this, writeFlash, this);
    if (!err)
        err = uc_mem_write(uc, loadAddress_, program_.data(), program_.size());
    uc_hook hook;
    // A range whose begin, 1, lies above its end, 0, makes Unicorn call the hook for all
    // addresses.
    if (!err)
        err = uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(onBlock), this, 1, 0);
    // Execution begins at the first loaded byte, with no vector table read, and the stack grows
    // down from the end of RAM.
    const std::uint32_t sp = ramStart + ramSize, pc = loadAddress_;
    if (!err)
        err = uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    if (!err)
        err = uc_reg_write(uc, UC_ARM_REG_PC, &pc);
    uc_ = uc;
    if (err) {
        stopCpu(std::string("the CPU cannot be set up: ") + uc_strerror(err));
        return;
    }
    note("program started at " + hex32(loadAddress_));
    cpu_ = CmCpuState::Running;
    run();
}

void CameraModule::closeCpu()
{
    if (uc_)
        uc_close(uc_);
    uc_ = nullptr;
    cpu_ = CmCpuState::Off;
}

// Runs one slice and sets the state that decides who resumes the CPU: toUart(), the flash timer or
// nextSlice_. `timed` is true only from nextSlice_, when sliceDue_ holds the time this slice fell
// due; a wake-up counts from now.
void CameraModule::run(bool timed)
{
    if (cpu_ != CmCpuState::Running)
        return;
    const auto due = timed ? sliceDue_ : line_.now();
    std::uint32_t pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    // The flags are cleared before each start, since the callbacks only set them and a leftover
    // one would end the new slice at its first block or be misread afterwards.
    sleep_ = Sleep::None;
    idlePolls_ = 0;
    halted_ = false;
    sliceOver_ = false;
    sliceEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(CmTiming::sliceMs);
    sliceBlocks_ = 0;
    // Resumed in Thumb state; it stops at a block's start, from onBlock, or on a fault.
    const uc_err err = uc_emu_start(uc_, pc | 1, 0, 0, 0);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (err) {
        stopCpu(std::string(uc_strerror(err)) + " at " + hex32(pc));
    } else if (halted_) {
        stopCpu("branch to itself at " + hex32(pc));
    } else if (sleep_ == Sleep::Input) {
        cpu_ = CmCpuState::WaitingInput;
    } else if (sleep_ == Sleep::Flash) {
        cpu_ = CmCpuState::WaitingFlash;
    } else if (sliceOver_) {
        // Counted from when this slice fell due, so a period longer than the slice lets the
        // simulator's loop come round before the next one. A slice that ended late, on a busy
        // machine, still leaves the loop that pause: counted from the due time alone, every
        // next slice would already be due and the loop would never come round again.
        const std::chrono::milliseconds period(CmTiming::slicePeriodMs),
            pause(CmTiming::slicePeriodMs - CmTiming::sliceMs);
        // Were the period 10 ms and the slice 8, a slice due at 100 and ending at 108 would put
        // the next at 110; one ending at 125 would put it at 127, not at 110.
        sliceDue_ = std::max(due + period, line_.now() + pause);
        nextSlice_.startMicroseconds(
            std::chrono::duration_cast<std::chrono::microseconds>(sliceDue_ - due).count(),
            [this] { run(true); });
    } else {
        stopCpu("left the program at " + hex32(pc));
    }
}

// Leaves the engine open but ends execution for this boot: run() does nothing in this state, and
// only a new startCpu() leads out of it.
void CameraModule::stopCpu(const std::string &why)
{
    cpu_ = CmCpuState::Stopped;
    stopReason_ = why;
    note("CPU stopped: " + why);
}

void CameraModule::onBlock(uc_struct *uc, std::uint64_t address, std::uint32_t size, void *self)
{
    CameraModule &m = module(self);
    // Stopped here, at a block's start, and not in a device callback, after which Unicorn
    // would run the block again.
    if (m.sleep_ != Sleep::None) {
        uc_emu_stop(uc);
        return;
    }
    // A block of one 16-bit instruction. A branch to itself at the end of a longer block is caught
    // too, as its jump starts a new block holding just the branch.
    if (size == 2) {
        std::uint16_t instruction = 0;
        if (uc_mem_read(uc, address, &instruction, 2) == UC_ERR_OK &&
            instruction == branchToItself) {
            m.halted_ = true;
            uc_emu_stop(uc);
            return;
        }
    }
    ++m.sliceBlocks_;
    // With a clock given in the options a slice ends after a fixed number of blocks, so its length
    // does not depend on the host's speed. Otherwise it ends by real time, looked at when blocks_
    // reaches a multiple of 1024.
    const bool over = m.countedSlices_ ? m.sliceBlocks_ >= CmTiming::sliceBlocks
                                       : ++m.blocks_ % blocksPerClockCheck == 0 &&
                                             std::chrono::steady_clock::now() >= m.sliceEnd_;
    if (over) {
        m.sliceOver_ = true;
        uc_emu_stop(uc);
    }
}

std::uint64_t CameraModule::readUart(uc_struct *, std::uint64_t offset, unsigned size, void *self)
{
    CameraModule &m = module(self);
    if (size != 4)
        return 0;
    if (offset == 0) {
        if (m.rx_.empty())
            return 0;
        const std::uint8_t b = m.rx_.front();
        m.rx_.pop_front();
        m.idlePolls_ = 0;
        return b;
    }
    if (offset != 4)
        return 0;
    // The transmitter is reported ready in both cases, so the program never has to wait to send.
    if (!m.rx_.empty())
        return rxne | txe;
    // The fourth empty poll puts the CPU to sleep at the next block. The count is shared with the
    // flash status and restarts when a byte is read, a flash command begins or run() is entered.
    if (++m.idlePolls_ >= pollsBeforeSleep)
        m.sleep_ = Sleep::Input;
    return txe;
}

void CameraModule::writeUart(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                             void *self)
{
    if (offset == 0 && size == 4)
        module(self).transmit(std::uint8_t(value));
}

void CameraModule::transmit(std::uint8_t byte)
{
    // The first byte answers the image command, each later one a page.
    const char *exchange = sent_++ == 0 ? "cm-image" : "cm-page";
    writerFaults_.exchange(
        exchange, [this] { line_.send(*this, {refusal}); },
        [this, byte] { line_.send(*this, {byte}); });
}

std::uint64_t CameraModule::readFlashControl(uc_struct *, std::uint64_t offset, unsigned size,
                                             void *self)
{
    CameraModule &m = module(self);
    if (size != 4)
        return 0;
    switch (offset) {
    case 0: {
        const std::uint32_t status = m.flash_.status();
        // The count goes up only while the flash is busy, because the second operand is not
        // evaluated when the ready bit is set.
        if (!(status & CmFlash::ready) && ++m.idlePolls_ >= pollsBeforeSleep)
            m.sleep_ = Sleep::Flash;
        return status;
    }
    case 4:
        return m.flash_.blockProtection();
    case 8:
        return m.flash_.pageProtection();
    default:
        return 0;
    }
}

std::uint64_t CameraModule::readFlash(uc_struct *, std::uint64_t offset, unsigned size, void *self)
{
    return module(self).flash_.read(std::uint32_t(offset), size);
}

void CameraModule::writeFlash(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                              void *self)
{
    CameraModule &m = module(self);
    // Most writes need not start anything; flashCommand() runs only for one that yields a command.
    if (const auto command = m.flash_.write(std::uint32_t(offset), std::uint32_t(value), size))
        m.flashCommand(*command);
}

void CameraModule::flashCommand(CmFlash::Command command)
{
    idlePolls_ = 0;
    if (command != CmFlash::Command::Program)
        note(std::string("flash: ") + commandName(command));
    // Without realtime the command completes inside the write callback, before the program's next
    // instruction can poll the status.
    if (!realtime_) {
        flashDone(command);
        return;
    }
    int us = 0;
    for (const auto &time : flashTimes) {
        if (time.command == command)
            us = time.us;
    }
    flashBusy_.startMicroseconds(us, [this, command] {
        flashDone(command);
        // The program may have kept running instead of polling; then only the flash is finished
        // here and the CPU goes on with its slices.
        if (cpu_ == CmCpuState::WaitingFlash) {
            cpu_ = CmCpuState::Running;
            run();
        }
    });
}

// finish() comes first, since the error bit is read as the outcome of the completed command. A
// failed Program is noted here although its start is not.
void CameraModule::flashDone(CmFlash::Command command)
{
    flash_.finish();
    if (flash_.status() & CmFlash::error)
        note(std::string("flash: ") + commandName(command) + " failed (ERR)");
}

} // namespace camsim
