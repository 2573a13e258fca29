#include "sim/isp.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>

namespace camsim {

namespace {

constexpr std::uint8_t frameStart = 0xA0;
constexpr std::uint8_t ackStart = 0xB0;
constexpr std::uint8_t frameEnd = 0xFF;
constexpr std::size_t commandLength = 7; // the length byte of a command frame

// Low byte of the sum of bytes [first, first + count) of the frame.
std::uint8_t sum(const Bytes &frame, std::size_t first, std::size_t count)
{
    return std::uint8_t(std::accumulate(frame.begin() + std::ptrdiff_t(first),
                                        frame.begin() + std::ptrdiff_t(first + count), 0u));
}

std::string hexByte(std::uint8_t b)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

} // namespace

Isp::Isp(Line &line, const Keys &keys, FaultPlan &faults)
    : line_(line), keys_(keys), faults_(faults), flash_(flashSize, 0xFF)
{
}

const std::vector<std::string> &Isp::exchanges()
{
    static const std::vector<std::string> names{
        "isp-download-mode", "motor-download-mode", "isp-init",    "isp-erase",
        "isp-block",         "isp-checksum",        "motor-bypass"};
    return names;
}

void Isp::routed()
{
    // A new download mode is a new session; the flash keeps what it holds.
    ++session_;
    state_.phase = IspPhase::Idle;
    state_.motorDownloadMode = false;
    state_.bypass = false;
    input_.clear();
    busy_ = false;
}

std::optional<Route> Isp::onward() const
{
    if (state_.bypass)
        return Route::MotorBootLoader;
    return std::nullopt;
}

void Isp::onBytes(const Bytes &bytes)
{
    ++inputCount_;
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    parse();
}

void Isp::parse()
{
    while (listening()) {
        // Anything before a frame's start is line noise.
        input_.erase(input_.begin(), std::find(input_.begin(), input_.end(), frameStart));
        if (input_.size() < 2)
            break;
        // A0 n, n + 1 more bytes, n, FF: a command frame is the layout with n = 7.
        const std::size_t n = input_[1], length = n + 5;
        if (input_.size() < length)
            break;
        if (input_[n + 3] != n || input_[n + 4] != frameEnd) {
            // This A0 starts no frame; look for one after it.
            input_.erase(input_.begin());
            continue;
        }
        const Bytes frame(input_.begin(), input_.begin() + std::ptrdiff_t(length));
        input_.erase(input_.begin(), input_.begin() + std::ptrdiff_t(length));
        handle(frame);
    }
    if (listening() && !input_.empty()) {
        line_.after(IspTiming::frameGapMs, [this, count = inputCount_, session = session_] {
            if (session == session_)
                frameGapPassed(count);
        });
    }
}

void Isp::frameGapPassed(std::uint64_t input)
{
    if (input != inputCount_ || !listening() || input_.empty())
        return;
    note("A0 not followed by a frame in time: skipped");
    input_.erase(input_.begin());
    parse();
}

void Isp::handle(const Bytes &frame)
{
    if (frame[1] != commandLength) {
        data(frame);
        return;
    }
    // Seven data bytes share the command frame's layout; the sum tells them apart, plain for a
    // command and complemented for data, and the two never coincide.
    const std::uint8_t plain = sum(frame, 2, commandLength);
    if (frame[9] == plain)
        command(frame);
    else if (frame[9] == std::uint8_t(~plain))
        data(frame);
    else
        refuse(BadFrame, "command frame with a wrong sum");
}

void Isp::command(const Bytes &frame)
{
    if (!std::equal(keys_.ispCommand.begin(), keys_.ispCommand.end(), frame.begin() + 2)) {
        refuse(BadFrame, "command frame with a wrong key");
        return;
    }
    const std::uint8_t cmd = frame[6], sub = frame[7], argument = frame[8];
    switch (cmd << 8 | sub) {
    case 0x5103:
        exchange("isp-download-mode", [this] {
            state_.phase = std::max(state_.phase, IspPhase::DownloadMode);
            note("download mode");
            acknowledge(Accepted);
        });
        break;
    case 0x5104:
        exchange("motor-download-mode", [this] {
            state_.motorDownloadMode = true;
            note("Motor download mode: the Motor restarts into its boot loader");
            acknowledge(Accepted);
        });
        break;
    case 0x5202:
        exchange("isp-init", [this] {
            if (!reached(IspPhase::DownloadMode, "initialise"))
                return;
            state_.phase = std::max(state_.phase, IspPhase::Initialised);
            note("initialised");
            acknowledge(Accepted);
        });
        break;
    case 0x5201:
        exchange("isp-erase", [this] {
            if (!reached(IspPhase::Initialised, "erase"))
                return;
            hold(line_.busy(IspTiming::eraseMs), [this] {
                std::fill(flash_.begin(), flash_.end(), 0xFF);
                writtenEnd_ = 0;
                state_.checksum = 0;
                state_.phase = IspPhase::Erased;
                note("flash erased");
                acknowledge(Accepted);
            });
        });
        break;
    case 0x5204:
        exchange("isp-checksum", [this, argument] {
            if (!reached(IspPhase::Erased, "checksum"))
                return;
            if (argument != state_.checksum) {
                refuse(Mismatch, "checksum " + hexByte(argument) + ", data written " +
                                     hexByte(state_.checksum));
                return;
            }
            note("checksum " + hexByte(argument) + " matches");
            acknowledge(Accepted);
        });
        break;
    case 0x5200:
        // Not acknowledged: the tool does not wait for it, and an FF reaching it after the
        // line has moved on would pass for the Motor boot loader's reset acknowledge.
        exchange("motor-bypass", [this] {
            if (!state_.motorDownloadMode) {
                refuse(OutOfOrder, "bypass without the Motor download mode");
                return;
            }
            state_.bypass = true;
            note("bypass: the line leads on to the Motor boot loader");
        });
        break;
    default:
        refuse(BadFrame, "unknown command " + hexByte(cmd) + " " + hexByte(sub));
    }
}

void Isp::data(const Bytes &frame)
{
    const std::size_t n = frame[1];
    if (n < 1 || n > maxBlock) {
        refuse(BadFrame, "data frame of " + std::to_string(n) + " bytes");
        return;
    }
    exchange("isp-block", [this, frame, n] {
        if (!reached(IspPhase::Erased, "data"))
            return;
        if (std::uint8_t(~sum(frame, 2, n)) != frame[n + 2]) {
            refuse(BadFrame, "data frame with a wrong checksum");
            return;
        }
        if (writtenEnd_ + n > flash_.size()) {
            refuse(Full, "data frame past the end of the flash");
            return;
        }
        hold(line_.busy(IspTiming::blockMs), [this, frame, n] {
            std::copy(frame.begin() + 2, frame.begin() + std::ptrdiff_t(2 + n),
                      flash_.begin() + std::ptrdiff_t(writtenEnd_));
            writtenEnd_ += n;
            for (std::size_t i = 2; i < 2 + n; ++i)
                state_.checksum ^= frame[i];
            acknowledge(Accepted);
        });
    });
}

void Isp::exchange(const char *name, std::function<void()> answer)
{
    const auto fault = faults_.next(name);
    if (!fault) {
        answer();
        return;
    }
    note(std::string(name) + ": fault " + faultModeName(fault->mode));
    switch (fault->mode) {
    case FaultMode::Silent:
        break;
    case FaultMode::Refuse:
        acknowledge(Refused);
        break;
    case FaultMode::Noise:
        line_.send(*this, noise());
        break;
    case FaultMode::Late:
        hold(fault->lateMs, std::move(answer));
        break;
    }
}

void Isp::hold(int ms, std::function<void()> fn)
{
    if (ms <= 0) {
        fn();
        return;
    }
    busy_ = true;
    line_.after(ms, [this, fn = std::move(fn), session = session_] {
        if (session != session_)
            return;
        busy_ = false;
        fn();
        parse();
    });
}

bool Isp::reached(IspPhase phase, const char *what)
{
    if (state_.phase >= phase)
        return true;
    static const char *const needs[] = {"", "the download mode", "initialise", "an erase"};
    refuse(OutOfOrder, std::string(what) + " before " + needs[int(phase)]);
    return false;
}

void Isp::acknowledge(std::uint8_t status)
{
    line_.send(*this, {ackStart, status, frameEnd});
}

void Isp::refuse(std::uint8_t status, const std::string &why)
{
    note(why + ": refused");
    acknowledge(status);
}

Bytes Isp::noise()
{
    // Without B0 and FF nothing in it, nor anything it runs into, reads as an acknowledgement.
    std::uniform_int_distribution<int> length(4, 7), value(0, 255);
    Bytes bytes;
    for (int n = length(random_); int(bytes.size()) < n;) {
        const auto b = std::uint8_t(value(random_));
        if (b != ackStart && b != frameEnd)
            bytes.push_back(b);
    }
    return bytes;
}

} // namespace camsim
