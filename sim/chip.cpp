/*
 * Resolves one chip's options: the name must be among those the chip declared, then a command-line
 * value wins over the declared default.
 */
#include "sim/chip.h"

#include "sim/options.h"

#include <stdexcept>

namespace camsim {

// The declared list is held by reference and must outlive this object.
ChipSetup::ChipSetup(Line &line, FaultPlan &faults, const Options &options, std::string chip,
                     const std::vector<ChipOption> &declared)
    : line(line), faults(faults), keys(options.keys), options(options), chip_(std::move(chip)),
      declared_(declared)
{
}

std::string ChipSetup::option(const std::string &name) const
{
    for (const auto &option : declared_) {
        if (option.name != name)
            continue;
        // A chip "dsp" asking for "ready-ms" looks up the key "dsp.ready-ms".
        const auto given = options.chipOptions.find(chip_ + "." + name);
        return given == options.chipOptions.end() ? option.defaultValue : given->second;
    }
    throw std::logic_error(chip_ + " reads option '" + name + "', which it does not declare");
}

} // namespace camsim
