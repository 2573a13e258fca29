/*
 * Simulates the ISP's side of a download session. onBytes() collects the line's bytes, parse()
 * cuts whole frames from them, and handle() sends each to command() or data(), which go through
 * the fault layer before they act. Commands move the session's phase forward, and data frames are
 * appended to the flash after an erase. While busy_ is pending nothing is parsed: the input waits
 * until hold() finishes and parses it. The bypass ends the listening, and onward() then names the
 * Motor boot loader.
 */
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

// Late answers go through hold(), so input waits during them as it does during flash work. The
// lambda may only run after construction, as busy_ is initialised after faults_.
Isp::Isp(const ChipSetup &setup)
    : line_(setup.line), keys_(setup.keys),
      faults_(setup.faults, setup.line, *this, {ackStart, frameEnd},
              [this](int ms, std::function<void()> answer) { hold(ms, std::move(answer)); }),
      flash_(flashSize, 0xFF), frameGap_(setup.line), busy_(setup.line)
{
}

ChipType Isp::type()
{
    return {Route::Isp, exchanges(), {}, [](const ChipSetup &setup) {
                return std::make_unique<Isp>(setup);
            }};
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
    frameGap_.cancel();
    busy_.cancel();
    // writtenEnd_ and the checksum also stay, but data frames and the checksum command need
    // IspPhase::Erased again, and the erase that leads there resets both.
    state_.phase = IspPhase::Idle;
    state_.motorDownloadMode = false;
    state_.bypass = false;
    input_.clear();
}

std::optional<Bridge> Isp::onward() const
{
    if (state_.bypass)
        return Bridge{Route::MotorBootLoader, IspTiming::bypassSettleMs};
    return std::nullopt;
}

void Isp::saveState(const StateDir &dir) const
{
    dir.write("isp.bin", written());
}

std::size_t Isp::onBytes(const Bytes &bytes)
{
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    parse();
    if (!state_.bypass)
        return bytes.size();
    // The bypass frame ended within these bytes; what follows it is for the Motor boot loader.
    const std::size_t rest = input_.size();
    input_.clear();
    // With a 12-byte bypass frame and 3 bytes after it in one call, rest is 3 and 12 is returned
    // as taken.
    return bytes.size() - rest;
}

void Isp::parse()
{
    // Checked again for each frame, as the one just handled may have started busy_ or set the
    // bypass; the bytes behind it then stay in input_.
    while (listening()) {
        // Anything before a frame's start is line noise.
        input_.erase(input_.begin(), std::find(input_.begin(), input_.end(), frameStart));
        if (input_.size() < 2)
            break;
        // A0 n, n + 1 more bytes, n, FF: a command frame is the layout with n = 7.
        const std::size_t n = input_[1], length = n + 5;
        // For a command n is 7 and the frame 12 bytes: A0, 07, seven bytes, their sum at index 9,
        // 07 at 10 and FF at 11.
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
    // frameGapPassed() erases the first byte unchecked, so the timer must be pending only while
    // input_ holds something.
    if (listening() && !input_.empty())
        frameGap_.start(IspTiming::frameGapMs, [this] { frameGapPassed(); });
    else
        frameGap_.cancel();
}

// A stray A0 before a command gives A0 A0 07, read as n = 160 and a frame of 165 bytes that does
// not come. Dropping just the first A0 lets parse() find the real frame behind it.
void Isp::frameGapPassed()
{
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
            // max() keeps a repeated 51 03 from setting back a session that has already been
            // initialised or erased.
            state_.phase = std::max(state_.phase, IspPhase::DownloadMode);
            note("download mode");
            acknowledge(Accepted);
        });
        break;
    case 0x5104:
        exchange("motor-download-mode", [this] {
            state_.motorDownloadMode = true;
            note("Motor download mode: the Motor restarts into its boot loader");
            line_.tell(*this, Route::MotorBootLoader,
                       {Event::Kind::Reset, BootMode::BootLoader, Route::Isp});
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
            // The flash changes only when hold() runs this, so a new session that cancels busy_
            // first leaves the old contents whole.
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
    // frame is captured by value because a late answer or a realtime hold runs after the caller's
    // frame is gone.
    exchange("isp-block", [this, frame, n] {
        if (!reached(IspPhase::Erased, "data"))
            return;
        // For data 01 02 03 the sum is 06 and the byte expected is F9. The cast is needed, as ~
        // works on int and gives -7 there, which no byte equals.
        if (std::uint8_t(~sum(frame, 2, n)) != frame[n + 2]) {
            refuse(BadFrame, "data frame with a wrong checksum");
            return;
        }
        // An exact fill is allowed: after 16710 blocks of 251 bytes 94 remain, so 94 more fit and
        // 95 are refused.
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
    faults_.exchange(
        name, [this] { acknowledge(Refused); }, std::move(answer));
}

void Isp::hold(int ms, std::function<void()> fn)
{
    if (ms <= 0) {
        fn();
        return;
    }
    // fn comes first, as it may start another hold, such as an erase after a late answer; parse()
    // then sees busy_ pending and leaves the input waiting.
    busy_.start(ms, [this, fn = std::move(fn)] {
        fn();
        parse();
        dropAfterBypass();
    });
}

void Isp::dropAfterBypass()
{
    // onBytes() has already reported these bytes as taken, so they can no longer be passed on to
    // the next chip.
    if (!state_.bypass || input_.empty())
        return;
    note(std::to_string(input_.size()) + " bytes held while busy are lost behind the bypass");
    input_.clear();
}

bool Isp::reached(IspPhase phase, const char *what)
{
    if (state_.phase >= phase)
        return true;
    // Indexed by IspPhase, so the entries must follow its order: a data frame in phase Initialised
    // looks up Erased, index 3, and is noted as "data before an erase".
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

} // namespace camsim
