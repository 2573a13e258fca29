#pragma once

#include "sim/chip.h"
#include "sim/component.h"
#include "sim/fault.h"
#include "sim/keys.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace camsim {

// The camera's main controller: the registers that control frames set, the route that follows
// from them, and the VISCA port with the serial number and the download-mode command.
class MainController : public Component
{
public:
    // The longest serial number a 16-byte reply can carry.
    static constexpr std::size_t maxSerialNumber = 13;
    // Always: the download-mode bridge to the ISP takes this long to come up after the
    // command's completion has left; what the tool sends meanwhile is lost. The tool pauses
    // far longer before its first ISP frame.
    static constexpr int bridgeSettleMs = 300;

    // Throws std::invalid_argument for a serial number longer than maxSerialNumber.
    explicit MainController(const ChipSetup &setup);

    static ChipType type();
    // The exchanges that --fault can name for this chip.
    static const std::vector<std::string> &exchanges();

    const char *name() const override { return "mc"; }
    int speed() const override;
    std::size_t onBytes(const Bytes &bytes) override;
    // The route its registers and download mode select, when that is not the controller itself.
    std::optional<Bridge> onward() const override;
    // serial.txt: the serial number's bytes, no line end.
    void saveState(const StateDir &dir) const override;

    // A control frame, as the line switch took it.
    void writeRegister(std::uint8_t reg, std::uint8_t value);
    std::uint8_t registerValue(std::uint8_t reg) const { return registers_[reg]; }
    bool downloadMode() const { return downloadMode_; }
    Route route() const;
    const Bytes &serialNumber() const { return serial_; }

private:
    void handle(const Bytes &packet);
    void downloadModeCommand(const Bytes &body);
    // Applies the exchange's fault, if any, to its answer.
    void exchange(const char *name, bool isCommand, std::function<void()> answer);
    // The answer to a command: acknowledge now; after busyMs the completion, then the effect.
    std::function<void()> command(int busyMs, std::function<void()> effect);
    void send(const Bytes &bytes) { line_.send(*this, bytes); }

    Line &line_;
    Keys keys_;
    ChipFaults faults_;
    std::array<std::uint8_t, 256> registers_{};
    bool downloadMode_ = false;
    Bytes serial_;
    Bytes packet_;
    bool overflow_ = false;
    std::uint8_t overflowHeader_ = 0;
};

} // namespace camsim
