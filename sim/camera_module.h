#pragma once

#include "sim/chip.h"
#include "sim/cm_flash.h"
#include "sim/component.h"
#include "sim/fault.h"
#include "sim/keys.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct uc_struct; // Unicorn's engine, kept out of this header

namespace camsim {

// The camera module's times. Public so that a benchmark can compute the least time a job can
// take.
struct CmTiming {
    // The flash's busy times, under --realtime only. Round figures of our own; the tool waits
    // far longer.
    static constexpr int protectEraseUs = 10000;
    static constexpr int chipEraseUs = 2000000; // the whole 1 MiB
    static constexpr int programUs = 100;       // one 16-byte unit
    static constexpr int protectProgramUs = 1000;
    // Always: a program that runs without waiting runs for at most sliceMs in every
    // slicePeriodMs, so that the simulator serves the rest of the camera in between.
    static constexpr int sliceMs = 10;
    static constexpr int slicePeriodMs = 20;
    // On a virtual clock, where the program's own run takes no time, a slice is this many
    // blocks: about what a slice runs on the host.
    static constexpr std::uint32_t sliceBlocks = 200000;
};

// Where the boot ROM is in its exchange.
enum class CmRomPhase {
    Hunting,        // waiting for 86
    Synchronised,   // 86 echoed, waiting for the transfer command 10
    Password,       // 12 password bytes and their checksum
    Load,           // address, byte count, checksum
    Stream,         // the program's bytes
    WriterChecksum, // the byte that closes them
    Running,        // the CPU runs the program; bytes go to the UART
    Locked,         // refused something: deaf until the next session
};

// What the CPU is doing.
enum class CmCpuState {
    Off,          // not started in this session
    Running,      // runs, or will run in its next slice
    WaitingInput, // polls an empty UART
    WaitingFlash, // polls a busy flash
    Stopped,      // for good: a branch to itself, or a fault
};

// The camera module behind the main controller's route cm-rom: its boot ROM, and the emulated
// Cortex-M3 that runs whatever program the boot ROM was given, with its UART and NOR flash.
class CameraModule : public Component
{
public:
    static constexpr std::uint32_t ramStart = 0x20000000;
    static constexpr std::uint32_t ramSize = 32 * 1024;
    static constexpr std::uint32_t romReserved = 0x400; // RAM the boot ROM keeps for itself
    static constexpr std::size_t uartFifo = 1024;

    // Throws std::invalid_argument for a bad cm-rom.protection.
    explicit CameraModule(const ChipSetup &setup);
    ~CameraModule() override;

    static ChipType type();
    static const std::vector<std::string> &exchanges();

    const char *name() const override { return "cm-rom"; }
    int speed() const override { return fastBaud; }
    std::size_t onBytes(const Bytes &bytes) override;
    void routed() override;
    // cm.bin: the whole flash.
    void saveState(const StateDir &dir) const override;

    const CmFlash &flash() const { return flash_; }
    CmRomPhase romPhase() const { return phase_; }
    CmCpuState cpuState() const { return cpu_; }
    // Why the CPU stopped, for a test; empty while it has not.
    const std::string &stopReason() const { return stopReason_; }

private:
    enum class Sleep { None, Input, Flash };

    void serveRom();
    // Once the program runs: what the tool sends goes to the UART's receive FIFO.
    void toUart();
    void password(const Bytes &bytes);
    void load(const Bytes &bytes);
    void writerChecksum(std::uint8_t checksum);
    // The ROM's step: the fault, if any, then answer(); a refusal from the password on locks.
    void romExchange(const char *name, bool locks, std::function<void()> answer);
    void refuseAndLock(const std::string &why);
    void startCpu();
    void closeCpu();
    // `timed`: called by nextSlice_, at sliceDue_.
    void run(bool timed = false);
    void stopCpu(const std::string &why);
    void transmit(std::uint8_t byte);
    void flashCommand(CmFlash::Command command);
    void flashDone(CmFlash::Command command);
    void note(const std::string &text) { line_.note("cm-rom: " + text); }

    // Unicorn's callbacks.
    static std::uint64_t readUart(uc_struct *, std::uint64_t offset, unsigned size, void *self);
    static void writeUart(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                          void *self);
    static std::uint64_t readFlashControl(uc_struct *, std::uint64_t offset, unsigned size,
                                          void *self);
    static void writeIgnored(uc_struct *, std::uint64_t, unsigned, std::uint64_t, void *) {}
    static std::uint64_t readFlash(uc_struct *, std::uint64_t offset, unsigned size, void *self);
    static void writeFlash(uc_struct *, std::uint64_t offset, unsigned size, std::uint64_t value,
                           void *self);
    static void onBlock(uc_struct *, std::uint64_t address, std::uint32_t size, void *self);

    Line &line_;
    Keys keys_;
    bool realtime_;
    bool countedSlices_; // a slice is sliceBlocks blocks, not sliceMs of the host's time
    std::uint32_t startBlocks_ = 0, startPages_ = 0; // the protection at start
    // The boot ROM holds its input while a late answer waits; the running program does not
    // wait for its own late answers.
    ChipFaults romFaults_;
    ChipFaults writerFaults_;
    CmFlash flash_;

    CmRomPhase phase_ = CmRomPhase::Hunting;
    Bytes input_;       // what the boot ROM has not taken yet
    bool held_ = false; // a late answer holds the boot ROM's input
    std::uint32_t loadAddress_ = 0;
    std::size_t loadCount_ = 0;
    Bytes program_;

    uc_struct *uc_ = nullptr;
    CmCpuState cpu_ = CmCpuState::Off;
    std::string stopReason_;
    std::deque<std::uint8_t> rx_;
    bool overrun_ = false; // noted once a session
    std::size_t sent_ = 0; // bytes the program has sent in this session
    Sleep sleep_ = Sleep::None;
    int idlePolls_ = 0;
    bool halted_ = false;
    bool sliceOver_ = false;
    std::uint32_t blocks_ = 0;
    std::uint32_t sliceBlocks_ = 0; // in the slice under way
    std::chrono::steady_clock::time_point sliceEnd_;
    std::chrono::steady_clock::time_point sliceDue_; // when the next slice falls due

    // All cancelled when a new session starts.
    Timer late_;
    Timer flashBusy_;
    Timer nextSlice_;
};

} // namespace camsim
