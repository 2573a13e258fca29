#pragma once

#include <optional>
#include <string>
#include <vector>

namespace camsim {

enum class FaultMode {
    Silent, // no reply, nothing done
    Refuse, // an error reply, nothing done
    Late,   // the normal reply and effect, delayed
    Noise,  // bytes that form no valid reply, nothing done
};

struct Fault {
    std::string exchange;
    FaultMode mode = FaultMode::Silent;
    int lateMs = 1000;
    int count = -1; // occurrences it applies to; -1: every one
};

// Parses NAME:MODE[:COUNT] with MODE one of silent, refuse, late, late=MS, noise. Throws
// std::invalid_argument with a message for the user. The name is checked by the simulator, which
// knows the exchanges of its components.
Fault parseFault(const std::string &text);

const char *faultModeName(FaultMode mode);

// The faults of one session. Several faults for one exchange apply one after the other, in the
// order they were added.
class FaultPlan
{
public:
    void add(const Fault &fault);
    // The fault for this occurrence of the exchange, if any; counts it.
    std::optional<Fault> next(const std::string &exchange);

private:
    std::vector<Fault> faults_;
};

} // namespace camsim
