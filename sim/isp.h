#pragma once

#include "sim/chip.h"
#include "sim/component.h"
#include "sim/fault.h"
#include "sim/keys.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace camsim {

// The ISP's times. Public so that a benchmark can compute the least time a job can take.
struct IspTiming {
    // Busy with the flash, under --realtime only. Round figures of our own; the tool waits far
    // longer.
    static constexpr int eraseMs = 4000; // the whole flash
    static constexpr int blockMs = 1;    // programming one data frame
    // Always: a frame's bytes follow each other closely, so a partial frame that hears nothing
    // for this long was no frame.
    static constexpr int frameGapMs = 100;
    // Always: the bypass takes this long to come up, so the Motor boot loader hears nothing the
    // tool sends sooner, and speaks no sooner, giving the tool time to discard its input.
    static constexpr int bypassSettleMs = 50;
};

// How far the ISP has come in its current session. Each step needs the one before.
enum class IspPhase {
    Idle,         // the bridge has just opened
    DownloadMode, // 51 03 accepted
    Initialised,  // 52 02 accepted
    Erased,       // 52 01 done: data frames and the checksum are taken
};

struct IspState {
    IspPhase phase = IspPhase::Idle;
    bool motorDownloadMode = false; // 51 04 accepted
    bool bypass = false;            // the line leads on to the Motor boot loader
    std::uint8_t checksum = 0;      // XOR of the data bytes written since the erase
};

// The image signal processor behind the main controller's download-mode bridge: its command
// and data frames, its flash, and the bypass to the Motor boot loader.
class Isp : public Component
{
public:
    static constexpr std::size_t flashSize = 4 * 1024 * 1024;
    static constexpr std::size_t maxBlock = 251;

    // The second byte of an acknowledgement.
    enum Status : std::uint8_t {
        Refused = 0x00, // the refuse fault: no reason given
        Accepted = 0x01,
        BadFrame = 0x02,   // wrong key, sum or data checksum; unknown command; bad length
        OutOfOrder = 0x03, // the step it needs has not been taken
        Mismatch = 0x04,   // the checksum differs from the data written
        Full = 0x05,       // the data would run past the end of the flash
    };

    explicit Isp(const ChipSetup &setup);

    static ChipType type();
    // The exchanges that --fault can name for this chip.
    static const std::vector<std::string> &exchanges();

    const char *name() const override { return "isp"; }
    int speed() const override { return fastBaud; }
    std::size_t onBytes(const Bytes &bytes) override;
    void routed() override;
    std::optional<Bridge> onward() const override;
    // isp.bin: written().
    void saveState(const StateDir &dir) const override;

    IspState state() const { return state_; }
    // The flash from address 0 up to the end of what was written since the last erase.
    Bytes written() const { return Bytes(flash_.begin(), flash_.begin() + writtenEnd_); }

private:
    // Not while busy, and not once the bypass has handed the line on.
    bool listening() const { return !busy_.pending() && !state_.bypass; }
    void parse();
    void frameGapPassed();
    void handle(const Bytes &frame);
    void command(const Bytes &frame);
    void data(const Bytes &frame);
    // Applies the exchange's fault, if any, then answers; `answer` runs at once or later.
    void exchange(const char *name, std::function<void()> answer);
    // What the ISP held while busy and the bypass opened meanwhile never reaches the Motor.
    void dropAfterBypass();
    // Keeps the ISP busy for ms, holding what the tool sends meanwhile, then does fn; at once
    // when ms is 0.
    void hold(int ms, std::function<void()> fn);
    // Needs the session to have reached `phase`; refuses otherwise.
    bool reached(IspPhase phase, const char *what);
    void acknowledge(std::uint8_t status);
    void refuse(std::uint8_t status, const std::string &why);
    void note(const std::string &text) { line_.note("isp: " + text); }

    Line &line_;
    Keys keys_;
    ChipFaults faults_;
    IspState state_;
    std::vector<std::uint8_t> flash_;
    std::size_t writtenEnd_ = 0;
    Bytes input_;
    // Both are cancelled when a new session starts.
    Timer frameGap_; // a partial frame that hears nothing more
    Timer busy_;     // erasing or programming
};

} // namespace camsim
