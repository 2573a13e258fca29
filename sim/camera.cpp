/*
 * Checks the options, builds the camera's chips from them and hands those chips out again. Names
 * are checked before the first member is constructed, so a bad fault or option name throws with
 * nothing built. The constructor then fills the fault plan, makes the chips in the order of the
 * options and attaches each to the router under its route. The later walks over the chips rely on
 * that order.
 */
#include "sim/camera.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>

namespace camsim {

namespace {

std::string joined(const std::vector<std::string> &names)
{
    std::string list;
    for (const auto &name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

// What the options name must be something a chip declares.
void checkNames(const Options &options)
{
    std::vector<std::string> exchanges, chipOptions;
    std::map<std::string, std::vector<FaultMode>> spoils;
    bool controller = false;
    for (const auto &chip : options.chips) {
        controller = controller || chip.route == Route::MainController;
        exchanges.insert(exchanges.end(), chip.exchanges.begin(), chip.exchanges.end());
        // Keyed by exchange name; insert() keeps the entry already there, so if two chips declared
        // the same exchange, the first one's modes would count.
        spoils.insert(chip.spoils.begin(), chip.spoils.end());
        for (const auto &option : chip.options)
            chipOptions.push_back(std::string(chip.name()) + "." + option.name);
    }
    if (!controller)
        throw std::invalid_argument("the simulated camera needs its main controller");
    for (const auto &fault : options.faults) {
        if (std::find(exchanges.begin(), exchanges.end(), fault.exchange) == exchanges.end())
            throw std::invalid_argument("unknown exchange '" + fault.exchange +
                                        "' in fault; known: " + joined(exchanges));
        // Just these two modes alter the content of an answer, so they need an exchange that
        // declares them; for the other modes a known exchange name is enough.
        if (fault.mode != FaultMode::BadCrc && fault.mode != FaultMode::WrongByte)
            continue;
        const auto spoiled = spoils.find(fault.exchange);
        if (spoiled == spoils.end() || std::find(spoiled->second.begin(), spoiled->second.end(),
                                                 fault.mode) == spoiled->second.end())
            throw std::invalid_argument(std::string("the exchange '") + fault.exchange +
                                        "' has no answer that " + faultModeName(fault.mode) +
                                        " can spoil");
    }
    for (const auto &given : options.chipOptions) {
        if (std::find(chipOptions.begin(), chipOptions.end(), given.first) == chipOptions.end())
            throw std::invalid_argument(
                "unknown chip option '" + given.first +
                "'; known: " + (chipOptions.empty() ? std::string("none") : joined(chipOptions)));
    }
}
} // namespace

// The comma expression runs checkNames first and then yields the options to copy, which puts the
// check ahead of the trace, the router and the chips.
Camera::Camera(const Options &options, Port &port)
    : options_((checkNames(options), options)), trace_(options.keepTrace, options.clock),
      router_(trace_, port, options.realtime, options.clock)
{
    for (const auto &fault : options_.faults)
        faults_.add(fault);
    for (const auto &type : options_.chips) {
        chips_.push_back(
            type.make(ChipSetup(router_, faults_, options_, type.name(), type.options)));
        router_.attach(type.route, *chips_.back());
    }
}

std::vector<std::pair<Route, const Component *>> Camera::chips() const
{
    std::vector<std::pair<Route, const Component *>> chips;
    // chips_[i] was made from options_.chips[i], and both stay unchanged after construction, so
    // one index pairs a chip with its route.
    for (std::size_t i = 0; i < chips_.size(); ++i)
        chips.emplace_back(options_.chips[i].route, chips_[i].get());
    return chips;
}

void Camera::saveState(const std::string &dir) const
{
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
    const StateDir state(dir);
    for (const auto &chip : chips_)
        chip->saveState(state);
}

} // namespace camsim
