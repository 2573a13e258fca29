#pragma once

#include "sim/component.h"
#include "sim/fault.h"
#include "sim/keys.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct Options;

// A setting a chip takes from the command line: --chip-option CHIP.NAME=VALUE.
struct ChipOption {
    std::string name;
    std::string meaning; // one line for --help
    std::string defaultValue;
};

// What a chip is given when the simulator makes it.
class ChipSetup
{
public:
    ChipSetup(Line &line, FaultPlan &faults, const Options &options, std::string chip,
              const std::vector<ChipOption> &declared);

    Line &line;
    FaultPlan &faults;
    const Keys &keys;
    const Options &options; // the whole camera's: serial number, real time, ...

    // The value of one of the chip's own declared options, or its default. Asking for an
    // option the chip did not declare is a programming error: std::logic_error.
    std::string option(const std::string &name) const;

private:
    std::string chip_;
    const std::vector<ChipOption> &declared_;
};

// One kind of chip: the route it serves, what --fault and --chip-option may name for it, and
// how to make it. Each chip's own file gives its ChipType; builtInChips() lists them.
struct ChipType {
    Route route;
    std::vector<std::string> exchanges;
    std::vector<ChipOption> options;
    // May throw std::invalid_argument for a bad option value.
    std::function<std::unique_ptr<Component>(const ChipSetup &)> make;
    // The exchanges whose answers carry a CRC or data, with the spoiling fault modes each
    // takes (bad-crc, wrong-byte); no other exchange takes them.
    std::map<std::string, std::vector<FaultMode>> spoils = {};

    const char *name() const { return routeName(route); }
};

// Every chip the simulated camera has.
std::vector<ChipType> builtInChips();

} // namespace camsim
