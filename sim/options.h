#pragma once

#include "sim/chip.h"
#include "sim/fault.h"
#include "sim/keys.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace camsim {

// The simulated camera's configuration, as the command line gives it.
struct Options {
    Keys keys;
    std::string serialNumber;  // at most 13 bytes
    std::vector<Fault> faults; // exchanges of the simulated chips only
    bool realtime = false;     // pace replies at the line speed, model busy times
    std::string tracePath;     // also write the trace to this file
    bool keepTrace = true;     // keep the trace in memory for trace()
    // "CHIP.NAME" -> value, for the options the chips declare.
    std::map<std::string, std::string> chipOptions;
    // The camera's clock; empty for the system's monotonic clock. A test's virtual line puts its
    // own here, on which time moves only when the tool waits: a running program's slices are then
    // counted in blocks rather than timed, so that a run repeats exactly.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The chips, one per route; the main controller's is required.
    std::vector<ChipType> chips = builtInChips();
};

// Parses CHIP.NAME=VALUE into options.chipOptions; throws std::invalid_argument when the text
// has no such form. The names are checked by the simulator.
void addChipOption(Options &options, const std::string &text);

} // namespace camsim
