#pragma once

#include "sim/chip.h"
#include "sim/fault.h"
#include "sim/options.h"
#include "sim/router.h"
#include "sim/trace.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace camsim {

// The simulated camera without a terminal or a thread: its chips behind the router, on the
// camera's clock (Options::clock). Whoever owns it brings the tool's bytes (router().receive),
// calls router().service() when it says something falls due, and takes what the camera sends
// through `port`. The pseudo-terminal front (Simulator) and the tests' virtual line are its two
// owners. Not thread-safe.
class Camera
{
public:
    // Throws std::invalid_argument for a fault that names no exchange of the chips, an option
    // that no chip declares, or what a chip refuses (a serial number that is too long, a bad
    // option value).
    Camera(const Options &options, Port &port);
    Camera(const Camera &) = delete;
    Camera &operator=(const Camera &) = delete;

    const Options &options() const { return options_; }
    Router &router() { return router_; }
    Trace &trace() { return trace_; }
    const Trace &trace() const { return trace_; }

    // The chip of type Chip (the one behind `route`, if given), given to fn; what fn returns.
    // Throws std::logic_error if the camera has no such chip.
    template <class Chip, class Fn> auto inspect(std::optional<Route> route, Fn fn) const
    {
        for (const auto &chip : chips()) {
            const auto *found = dynamic_cast<const Chip *>(chip.second);
            if (found && (!route || chip.first == *route))
                return fn(*found);
        }
        throw std::logic_error("the simulated camera has no such chip");
    }
    std::vector<std::pair<Route, const Component *>> chips() const;

    // Has every chip write what it holds into dir (created if missing). Throws
    // std::runtime_error if it cannot.
    void saveState(const std::string &dir) const;

private:
    const Options options_;
    Trace trace_;
    FaultPlan faults_;
    Router router_;
    std::vector<std::unique_ptr<Component>> chips_; // after the router, which they use
};

} // namespace camsim
