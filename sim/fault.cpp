#include "sim/fault.h"

#include <cctype>
#include <stdexcept>

namespace camsim
{

namespace
{

// A positive decimal number, or -1.
int positive(const std::string &text)
{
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

FaultSpec parseFault(const std::string &text)
{
    const auto bad = [&](const std::string &why) {
        return std::invalid_argument("bad fault '" + text + "': " + why +
                                     " (expected NAME:MODE[:COUNT], MODE silent, refuse, "
                                     "late[=MS] or noise)");
    };
    const auto first = text.find(':');
    if (first == std::string::npos || first == 0)
        throw bad("no exchange name");
    FaultSpec spec;
    spec.exchange = text.substr(0, first);
    const auto second = text.find(':', first + 1);
    const std::string mode = text.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (mode == "silent") {
        spec.mode = FaultMode::Silent;
    } else if (mode == "refuse") {
        spec.mode = FaultMode::Refuse;
    } else if (mode == "noise") {
        spec.mode = FaultMode::Noise;
    } else if (mode == "late") {
        spec.mode = FaultMode::Late;
    } else if (mode.rfind("late=", 0) == 0) {
        spec.mode = FaultMode::Late;
        spec.lateMs = positive(mode.substr(5));
        if (spec.lateMs < 0)
            throw bad("the delay is not a positive number of milliseconds");
    } else {
        throw bad("unknown mode");
    }
    if (second != std::string::npos) {
        spec.count = positive(text.substr(second + 1));
        if (spec.count < 0)
            throw bad("the count is not a positive number");
    }
    return spec;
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
    }
    return "?";
}

void FaultPlan::add(const FaultSpec &spec)
{
    specs_.push_back(spec);
}

std::optional<FaultSpec> FaultPlan::next(const std::string &exchange)
{
    for (auto &spec : specs_) {
        if (spec.exchange != exchange || spec.count == 0)
            continue;
        if (spec.count > 0)
            --spec.count;
        return spec;
    }
    return std::nullopt;
}

} // namespace camsim
