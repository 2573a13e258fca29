/*
 * Plays the camera's main controller, which answers VISCA packets and decides where the line
 * leads. onBytes gathers a packet up to its 0xFF and handle matches the body; exchange then pairs
 * the answer with a refusal for the fault layer, and command adds the ack, the busy time and the
 * completion. Control frames come in separately through writeRegister. Speed and route are worked
 * out from the registers and the download-mode flag at each call, so there is no second copy to
 * keep in step.
 */
#include "sim/main_controller.h"

#include "sim/options.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace camsim {

namespace {

// Registers whose values decide the route (see README.md).
constexpr std::uint8_t serviceRegister = 0x80; // 0x80: service mode, VISCA at 115200
constexpr std::uint8_t bootRegister = 0x42;    // 0xDF: Master boot loader; 0xEF: DSP enable
constexpr std::uint8_t moduleRegister = 0x44;  // 0x7F: CM boot ROM; 0xFF: DSP

constexpr std::uint8_t header = 0x81; // from the tool to camera address 1
constexpr std::size_t maxPacket = 16; // VISCA's longest message

const Bytes ack{0x90, 0x41, 0xFF};
const Bytes completion{0x90, 0x51, 0xFF};
const Bytes lengthError{0x90, 0x60, 0x01, 0xFF};
const Bytes syntaxError{0x90, 0x60, 0x02, 0xFF};
const Bytes commandNotExecutable{0x90, 0x61, 0x41, 0xFF}; // in socket 1, after the ack
const Bytes inquiryNotExecutable{0x90, 0x60, 0x41, 0xFF};

bool startsWith(const Bytes &bytes, std::initializer_list<std::uint8_t> prefix)
{
    // The size test must come first, since std::equal reads as many bytes as the prefix has.
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

} // namespace

MainController::MainController(const ChipSetup &setup)
    : line_(setup.line), keys_(setup.keys), faults_(setup.faults, setup.line, *this, {0xFF, 0x90}),
      serial_(setup.options.serialNumber.begin(), setup.options.serialNumber.end())
{
    if (serial_.size() > maxSerialNumber)
        throw std::invalid_argument("the serial number is longer than " +
                                    std::to_string(maxSerialNumber) + " bytes");
    // As the closing frames leave them.
    registers_[bootRegister] = 0xFF;
    // With these two at 0xFF and register 0x80 still 0, no case in route() applies: a new
    // controller keeps the line and listens at slowBaud.
    registers_[moduleRegister] = 0xFF;
}

ChipType MainController::type()
{
    return {Route::MainController, exchanges(), {}, [](const ChipSetup &setup) {
                return std::make_unique<MainController>(setup);
            }};
}

std::optional<Bridge> MainController::onward() const
{
    const Route to = route();
    // An empty result says that the line ends here. Of the other routes, the ISP's alone takes
    // time to come up.
    if (to == Route::MainController)
        return std::nullopt;
    return Bridge{to, to == Route::Isp ? bridgeSettleMs : 0};
}

void MainController::saveState(const StateDir &dir) const
{
    dir.write("serial.txt", serial_);
}

const std::vector<std::string> &MainController::exchanges()
{
    static const std::vector<std::string> names{"camera-ready", "download-mode", "serial-read",
                                                "serial-write", "exposure",      "iris"};
    return names;
}

int MainController::speed() const
{
    return registers_[serviceRegister] == 0x80 ? fastBaud : slowBaud;
}

Route MainController::route() const
{
    // The order is a precedence. Download mode outranks the registers, and 0x42 = 0xDF together
    // with 0x44 = 0x7F gives the Master boot loader, not the CM boot ROM.
    if (downloadMode_)
        return Route::Isp;
    if (registers_[bootRegister] == 0xDF)
        return Route::MasterBootLoader;
    if (registers_[moduleRegister] == 0x7F)
        return Route::CmBootRom;
    // 0x44 starts as 0xFF, so from the initial state the DSP needs two writes: 0xEF to 0x42 and
    // 0x80 to 0x80.
    if (registers_[moduleRegister] == 0xFF && registers_[bootRegister] == 0xEF &&
        registers_[serviceRegister] == 0x80)
        return Route::Dsp;
    return Route::MainController;
}

void MainController::writeRegister(std::uint8_t reg, std::uint8_t value)
{
    registers_[reg] = value;
    // Any write to 0x80 ends download mode, even one that leaves the value as it was.
    if (reg == serviceRegister && downloadMode_) {
        downloadMode_ = false;
        line_.note("mc: download mode ends");
    }
}

// Takes the whole run, even if a packet in it changes the route, so nothing is left over for the
// next chip. An unfinished packet waits in packet_ for the next call.
std::size_t MainController::onBytes(const Bytes &bytes)
{
    for (auto b : bytes) {
        if (overflow_) {
            // Too long for a packet: skip to its end and say so, as VISCA does.
            if (b == 0xFF) {
                overflow_ = false;
                // packet_ was emptied at the overflow, hence the saved header: a message for
                // another address gets no error reply.
                if (overflowHeader_ == header) {
                    line_.note("mc: VISCA message longer than 16 bytes");
                    send(lengthError);
                }
            }
            continue;
        }
        if (packet_.empty()) {
            // Between packets only a header byte starts one; anything else is line noise.
            if ((b & 0xF0) == 0x80)
                packet_.push_back(b);
            continue;
        }
        packet_.push_back(b);
        // Tested before the length, so a packet whose 16th byte is 0xFF is still complete.
        if (b == 0xFF) {
            handle(packet_);
            packet_.clear();
        } else if (packet_.size() == maxPacket) {
            overflow_ = true;
            overflowHeader_ = packet_[0];
            packet_.clear();
        }
    }
    return bytes.size();
}

void MainController::handle(const Bytes &packet)
{
    // Packets with headers 0x80 to 0x8F are gathered whole, so those for other addresses are
    // dropped here as a unit.
    if (packet[0] != header) {
        line_.note("mc: VISCA packet not for address 1: ignored");
        return;
    }
    // A packet has at least its header and 0xFF, so the range is valid; "81 FF" gives an empty
    // body and ends as a syntax error.
    const Bytes body(packet.begin() + 1, packet.end() - 1);
    if (body == Bytes{0x01, 0x04, 0x39, 0x03}) {
        exchange("exposure", true, command(20, [] {}));
    } else if (body.size() == 7 && startsWith(body, {0x01, 0x04, 0x4B}) &&
               std::all_of(body.begin() + 3, body.end(), [](auto b) { return b <= 0x0F; })) {
        // The effect is empty: the position is acknowledged and completed but not stored.
        exchange("iris", true, command(200, [] {}));
    } else if (body.size() == 6 && startsWith(body, {0x01, 0x04, 0x75})) {
        downloadModeCommand(body);
    } else if (body == Bytes{0x09, 0x04, 0x06}) {
        exchange("camera-ready", false, [this] { send({0x90, 0x50, 0x02, 0xFF}); });
    } else if (body == Bytes{0x09, 0x02, 0x18}) {
        exchange("serial-read", false, [this] {
            // Two bytes in front and 0xFF behind: 13 serial bytes make 16, VISCA's longest
            // message.
            Bytes reply(serial_.size() + 3);
            reply[0] = 0x90;
            reply[1] = 0x50;
            std::copy(serial_.begin(), serial_.end(), reply.begin() + 2);
            reply.back() = 0xFF;
            send(reply);
        });
    } else if (startsWith(body, {0x02, 0x18})) {
        // Copied, since packet_ is cleared before a delayed completion stores it. A 16-byte packet
        // leaves room for 12 serial bytes here, one fewer than the constructor accepts.
        const Bytes serial(body.begin() + 2, body.end());
        exchange("serial-write", true, command(50, [this, serial] {
                     serial_ = serial;
                     line_.note("mc: serial number stored, " + std::to_string(serial.size()) +
                                " bytes");
                 }));
    } else {
        line_.note("mc: unknown VISCA packet: syntax error");
        send(syntaxError);
    }
}

void MainController::downloadModeCommand(const Bytes &body)
{
    // handle has checked for 6 bytes, so the three key bytes at 3 to 5 exist.
    if (!std::equal(keys_.downloadMode.begin(), keys_.downloadMode.end(), body.begin() + 3)) {
        exchange("download-mode", true, [this] {
            line_.note("mc: download-mode: wrong key");
            send(ack);
            send(commandNotExecutable);
        });
        return;
    }
    exchange("download-mode", true, command(100, [this] {
                 downloadMode_ = true;
                 line_.note("mc: download mode: bridge at 115200 to the ISP");
             }));
}

void MainController::exchange(const char *name, bool isCommand, std::function<void()> answer)
{
    faults_.exchange(
        name,
        [this, isCommand] {
            // A refused command is acknowledged first and fails in its socket; a refused inquiry
            // gets the error alone.
            if (isCommand) {
                send(ack);
                send(commandNotExecutable);
            } else {
                send(inquiryNotExecutable);
            }
        },
        std::move(answer));
}

std::function<void()> MainController::command(int busyMs, std::function<void()> effect)
{
    return [this, busyMs, effect = std::move(effect)] {
        send(ack);
        // The completion leaves before the effect, which may take the line away from us.
        auto complete = [this, effect] {
            send(completion);
            effect();
        };
        // Asked when the answer runs, not when it is built. With 0 the completion and the effect
        // follow within this same call; otherwise a timer holds its own copy of the effect.
        const int ms = line_.busy(busyMs);
        if (ms > 0)
            line_.after(ms, complete);
        else
            complete();
    };
}

} // namespace camsim
