#pragma once

#include "sim/chip.h"
#include "sim/component.h"
#include "sim/fault.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace camsim {

// The DSP's times. Public so that a benchmark can compute the least time a job can take.
struct DspTiming {
    // Busy storing one chunk, under --realtime only. A round figure of our own.
    static constexpr int chunkMs = 1;
    // Busy with the exposure and iris commands the line brings it, under --realtime only.
    static constexpr int exposureMs = 20;
    static constexpr int irisMs = 200;
};

// Where the DSP's session stands.
struct DspState {
    bool ready = false;     // past its start-up time since the line came to it
    bool granted = false;   // a chunk request was answered ready and no chunk has followed yet
    bool lowHalf = false;   // the check word's low half matched, since the program last changed
    bool highHalf = false;  // the same for the high half
    std::size_t stored = 0; // chunks stored since the line last came to it
};

// The camera's DSP, behind the main controller's DSP route: its readiness command, chunk
// requests, chunk frames into its program memory and the check word over that memory.
class Dsp : public Component
{
public:
    // Program memory, addresses 0x0000 to 0x5FFF, of which chunks may fill the program area.
    static constexpr std::size_t memorySize = 0x6000;
    static constexpr std::size_t programStart = 0x0080;
    static constexpr std::size_t maxChunk = 128; // data bytes one chunk frame may carry

    // Throws std::invalid_argument for a bad ready-ms option.
    explicit Dsp(const ChipSetup &setup);

    static ChipType type();
    // The exchanges that --fault can name for this chip.
    static const std::vector<std::string> &exchanges();

    // The check word the DSP expects for a program memory: the CRC-32 (as zlib's crc32()) of
    // memory[programStart, memorySize).
    static std::uint32_t checkWord(const Bytes &memory);

    const char *name() const override { return "dsp"; }
    int speed() const override { return fastBaud; }
    std::size_t onBytes(const Bytes &bytes) override;
    void routed() override;
    // dsp.bin: memory().
    void saveState(const StateDir &dir) const override;

    DspState state() const;
    // The whole program memory from address 0; bytes never written are FF.
    const Bytes &memory() const { return memory_; }

private:
    enum class Input { Between, Packet, Chunk };

    void parse();
    void packet(const Bytes &packet);
    void chunk(const Bytes &frame);
    void checkWordHalf(const Bytes &body);
    // Applies the exchange's fault, if any, then answers; `answer` runs at once or later.
    void exchange(const char *name, std::function<void()> refuse, std::function<void()> answer);
    // The answer to a VISCA command: acknowledge, after busyMs the completion.
    std::function<void()> command(int busyMs);
    // Keeps the DSP busy for ms, holding what the tool sends meanwhile, then does fn; at once
    // when ms is 0.
    void hold(int ms, std::function<void()> fn);
    void refuseChunk(const std::string &why);
    void send(const Bytes &bytes) { line_.send(*this, bytes); }
    void note(const std::string &text) { line_.note("dsp: " + text); }

    Line &line_;
    int readyMs_ = 0;
    ChipFaults faults_;
    Bytes memory_;
    bool granted_ = false;
    bool lowHalf_ = false, highHalf_ = false;
    std::size_t stored_ = 0;
    Bytes held_; // what came while busy
    Input input_ = Input::Between;
    Bytes current_; // the packet or chunk frame being received
    bool tooLong_ = false;
    // Cancelled when a new session starts.
    Timer startUp_; // pending until the DSP is ready
    Timer busy_;    // storing a chunk, or a late answer
};

} // namespace camsim
