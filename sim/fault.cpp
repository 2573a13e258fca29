/*
 * Turns fault texts into entries of a plan and applies them when a chip handles an exchange.
 * parseFault() builds one Fault, FaultPlan keeps them in the order added, and
 * ChipFaults::exchange() asks the plan at each occurrence whether to answer, refuse, stay silent,
 * delay, send noise or have the answer spoiled. The plan is held by reference and its counts go
 * down as faults are used, so asking it changes what the next occurrence gets.
 */
#include "sim/fault.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace camsim {

namespace {

// A positive decimal number, or -1.
int positive(const std::string &text)
{
    // Nine digits at most keep the value within a 32-bit int; ten could overflow it below. An
    // empty text, such as the count in x:silent:, fails here too.
    if (text.empty() || text.size() > 9)
        return -1;
    int value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value > 0 ? value : -1;
}

} // namespace

Fault parseFault(const std::string &text)
{
    const auto bad = [&](const std::string &why) {
        return std::invalid_argument("bad fault '" + text + "': " + why +
                                     " (expected NAME:MODE[:COUNT], MODE silent, refuse, "
                                     "late[=MS], noise, bad-crc or wrong-byte)");
    };
    const auto first = text.find(':');
    if (first == std::string::npos || first == 0)
        throw bad("no exchange name");
    Fault fault;
    fault.exchange = text.substr(0, first);
    const auto second = text.find(':', first + 1);
    // In isp-block:late=250:2 the colons are at 9 and 18, so the mode is the 8 characters
    // late=250. Everything after the second colon is the count, so a third colon makes the count
    // invalid.
    const std::string mode = text.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (mode == "silent") {
        fault.mode = FaultMode::Silent;
    } else if (mode == "refuse") {
        fault.mode = FaultMode::Refuse;
    } else if (mode == "noise") {
        fault.mode = FaultMode::Noise;
    } else if (mode == "bad-crc") {
        fault.mode = FaultMode::BadCrc;
    } else if (mode == "wrong-byte") {
        fault.mode = FaultMode::WrongByte;
    } else if (mode == "late") {
        fault.mode = FaultMode::Late;
    } else if (mode.rfind("late=", 0) == 0) {
        fault.mode = FaultMode::Late;
        fault.lateMs = positive(mode.substr(5));
        if (fault.lateMs < 0)
            throw bad("the delay is not a positive number of milliseconds");
    } else {
        throw bad("unknown mode");
    }
    if (second != std::string::npos) {
        fault.count = positive(text.substr(second + 1));
        if (fault.count < 0)
            throw bad("the count is not a positive number");
    }
    return fault;
}

const char *faultModeName(FaultMode mode)
{
    switch (mode) {
    case FaultMode::Silent:
        return "silent";
    case FaultMode::Refuse:
        return "refuse";
    case FaultMode::Late:
        return "late";
    case FaultMode::Noise:
        return "noise";
    case FaultMode::BadCrc:
        return "bad-crc";
    case FaultMode::WrongByte:
        return "wrong-byte";
    }
    return "?";
}

void FaultPlan::add(const Fault &fault)
{
    faults_.push_back(fault);
}

std::optional<Fault> FaultPlan::next(const std::string &exchange)
{
    for (auto &fault : faults_) {
        // A used-up fault, count 0, is passed over so that the next one for the exchange takes its
        // turn. A count of -1 never runs down, so a fault added after it for the same exchange is
        // never reached.
        if (fault.exchange != exchange || fault.count == 0)
            continue;
        if (fault.count > 0)
            --fault.count;
        return fault;
    }
    return std::nullopt;
}

ChipFaults::ChipFaults(FaultPlan &plan, Line &line, const Component &chip, Bytes noiseAvoids,
                       Delay delay)
    : plan_(plan), line_(line), chip_(chip), noiseAvoids_(std::move(noiseAvoids)),
      delay_(std::move(delay))
{
}

// The wrapper takes a Spoil, which selects the other overload; a lambda without that parameter
// would call this one again without end.
void ChipFaults::exchange(const std::string &name, const std::function<void()> &refuse,
                          std::function<void()> answer)
{
    // The simulator lets the spoiling modes name only exchanges that can be spoiled.
    exchange(name, refuse, [answer = std::move(answer)](Spoil) { answer(); });
}

void ChipFaults::exchange(const std::string &name, const std::function<void()> &refuse,
                          std::function<void(Spoil)> answer)
{
    // Counted before answer() runs, so an occurrence the chip then refuses because of its state
    // still uses one up.
    const auto fault = plan_.next(name);
    if (!fault) {
        answer(Spoil::None);
        return;
    }
    line_.note(std::string(chip_.name()) + ": " + name + ": fault " + faultModeName(fault->mode));
    switch (fault->mode) {
    case FaultMode::Silent:
        break;
    case FaultMode::Refuse:
        refuse();
        break;
    case FaultMode::Noise:
        line_.send(chip_, noise());
        break;
    case FaultMode::Late: {
        auto late = [answer = std::move(answer)] { answer(Spoil::None); };
        if (delay_)
            delay_(fault->lateMs, std::move(late));
        else
            line_.after(fault->lateMs, std::move(late));
        break;
    }
    case FaultMode::BadCrc:
        answer(Spoil::Crc);
        break;
    case FaultMode::WrongByte:
        answer(Spoil::Byte);
        break;
    }
}

Bytes ChipFaults::noise()
{
    // Without the bytes that frame a reply, nothing in it, nor anything it runs into, reads as
    // one.
    std::uniform_int_distribution<int> length(noiseLeast_, noiseMost_), value(0, 255);
    Bytes bytes;
    // Avoided bytes are drawn again and do not count towards n, so the length holds; the loop
    // needs at least one byte value that is not avoided.
    for (int n = length(random_); int(bytes.size()) < n;) {
        const auto b = std::uint8_t(value(random_));
        if (std::find(noiseAvoids_.begin(), noiseAvoids_.end(), b) == noiseAvoids_.end())
            bytes.push_back(b);
    }
    return bytes;
}

} // namespace camsim
