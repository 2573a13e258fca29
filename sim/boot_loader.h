#pragma once

#include "sim/chip.h"
#include "sim/component.h"
#include "sim/fault.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace camsim {

// The boot loaders' times. Public so that tests and benchmarks can count on them.
struct BootLoaderTiming {
    // Always: from the reset into the boot loader, once the line leads to it, to its reset
    // acknowledge. Longer than the tool's pause and purge after routing the line.
    static constexpr int startupMs = 500;
    // Always: a request whose bytes stop coming for this long is dropped.
    static constexpr int requestGapMs = 100;
    // Busy with the flash, under --realtime only. Round figures of our own.
    static constexpr int eraseMs = 20; // one erase block
    static constexpr int writeMs = 2;  // one write command
};

// One memory block of the map, its end inclusive.
struct MemoryBlock {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// What a boot loader is, as its options give it.
struct BootLoaderConfig {
    int protocol = 0x02;
    bool crc = true;
    bool read = true;
    std::uint32_t sdid = 0; // 12 bits, or the whole 32-bit register for Kinetis
    int revision = 0;       // 0..15, sent with the SDID by the S08-style and ColdFire records
    std::vector<MemoryBlock> blocks;
    std::uint32_t eraseSize = 512;
    std::uint32_t writeSize = 64;
    std::uint32_t newVectors = 0;       // where the application's vectors go
    std::uint32_t vectors = 0;          // the original vector table; for ColdFire its size
    std::array<std::uint8_t, 8> data{}; // HC08 only
    std::string version;
    int calibratePulses = 1; // the pulse it answers first; 0: never
    std::uint8_t resetAck = 0xFC;

    // 2, 3 or 4 bytes.
    int addressWidth() const;
    // The block holding the address, or -1.
    int blockOf(std::uint32_t address) const;
};

// The options a boot loader declares, each with "preset" as its default but the preset itself.
std::vector<ChipOption> bootLoaderOptions();
// The configuration the options give; option(name) returns an option's value. Throws
// std::invalid_argument, naming `chip`, for a bad value or an inconsistent memory map.
BootLoaderConfig bootLoaderConfig(const std::string &chip,
                                  const std::function<std::string(const std::string &)> &option);

// CRC-16, polynomial 1021, most significant bit first, from FFFF, no final XOR.
std::uint16_t crc16(const Bytes &bytes, std::uint16_t crc = 0xFFFF);

// The identification record as sent, without its CRC, and the CRC the boot loader sends with it.
struct IdentificationRecord {
    Bytes bytes;
    std::uint16_t crc = 0;
};
IdentificationRecord identificationRecord(const BootLoaderConfig &config);

enum class BootLoaderPhase {
    Off,         // running the application: never reset into the boot loader, or left it
    Starting,    // reset into the boot loader, not yet announced
    Announced,   // reset acknowledge sent; waits for it to come back
    Calibrating, // locked; waits for calibration pulses
    Ready,       // calibrated; takes commands
    Closed,      // Q taken: hears nothing until the next reset
};

struct BootLoaderState {
    BootLoaderPhase phase = BootLoaderPhase::Off;
    int resets = 0; // resets into the boot loader so far
    int pulses = 0; // calibration pulses heard in this session
    // Commands carried out, over all sessions.
    int erases = 0;
    int writes = 0;
    int reads = 0;
};

// The serial boot loader of a microcontroller: reset acknowledge, calibration, identification,
// erase, write, read and close, over a flash model. MasterBootLoader and MotorBootLoader are the
// camera's two.
class BootLoader : public Component
{
public:
    BootLoader(Route route, const ChipSetup &setup);

    // The type of the boot loader behind `route`: its exchanges are named after the chip
    // (master-erase, motor-erase, ...).
    static ChipType type(Route route);

    const char *name() const override { return routeName(route_); }
    int speed() const override { return fastBaud; }
    std::size_t onBytes(const Bytes &bytes) override;
    // The Master restarts into its boot loader as the line comes to it; the Motor, reset by
    // the ISP, announces itself once the line has come to it.
    void routed() override;
    void onEvent(const Event &event) override;
    // master.bin or motor.bin: memory().
    void saveState(const StateDir &dir) const override;

    const BootLoaderConfig &config() const { return config_; }
    BootLoaderState state() const { return state_; }
    // The memory from address 0 to the last address of the highest block; 00 outside the
    // blocks.
    Bytes memory() const;

private:
    using Spoil = ChipFaults::Spoil;

    void reset();
    void announce();
    void process();
    void pulse();
    // Takes one request off the input if it is complete; false when more bytes are needed.
    bool request();
    void identify(Spoil spoil);
    void erase(std::uint32_t address, Spoil spoil);
    void write(std::uint32_t address, const Bytes &data, Spoil spoil);
    void read(std::uint32_t address, std::size_t length, Spoil spoil);
    void requestGapPassed();
    // Runs the exchange through the faults; a refusal is the status FE.
    void exchange(const std::string &what, std::function<void(Spoil)> answer);
    // Sends bytes followed, while CRC is on, by their CRC.
    void reply(const Bytes &bytes, Spoil spoil = Spoil::None);
    void refuse(const std::string &why);
    void hold(int ms, std::function<void()> fn);
    void note(const std::string &text);
    std::uint8_t &at(std::uint32_t address);

    Route route_;
    std::string prefix_; // master or motor
    Line &line_;
    BootLoaderConfig config_;
    ChipFaults faults_;
    BootLoaderState state_;
    std::vector<Bytes> flash_; // one per memory block
    std::uint8_t ackSent_ = 0;
    Bytes input_;
    // Cancelled when a new session starts.
    Timer startup_;
    Timer busy_;
    Timer requestGap_;
};

class MasterBootLoader : public BootLoader
{
public:
    explicit MasterBootLoader(const ChipSetup &setup) : BootLoader(Route::MasterBootLoader, setup)
    {
    }
    static ChipType type() { return BootLoader::type(Route::MasterBootLoader); }
};

class MotorBootLoader : public BootLoader
{
public:
    explicit MotorBootLoader(const ChipSetup &setup) : BootLoader(Route::MotorBootLoader, setup) {}
    static ChipType type() { return BootLoader::type(Route::MotorBootLoader); }
};

} // namespace camsim
