#pragma once

#include "sim/boot_loader.h"
#include "sim/chip.h"
#include "sim/fault.h"
#include "sim/isp.h"
#include "sim/keys.h"
#include "sim/main_controller.h"
#include "sim/options.h"
#include "sim/trace.h"
#include "sim/wire.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace camsim {

// A camera on a pseudo-terminal, served by a thread of its own between start() and stop().
// Every accessor may be called from any thread.
class Simulator
{
public:
    // Throws std::invalid_argument for a fault that names no exchange of the chips, an option
    // that no chip declares, or what a chip refuses (a serial number that is too long, a bad
    // option value).
    explicit Simulator(const Options &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Opens the terminal and starts serving; throws std::runtime_error if it cannot.
    void start();
    // Stops serving and closes the terminal; the camera's state stays readable.
    void stop();

    // The terminal side's path, for the tool to open; empty before start().
    std::string terminalPath() const;

    // Where the line leads, over every bridge, including one that is still settling.
    Route route() const;
    // A bridge on the way is still coming up, so what the tool sends now is lost.
    bool settling() const;
    std::vector<TraceEvent> trace() const;

    // Runs fn on the chip of type Chip (the one behind `route`, if given) while the simulator
    // is held still, and returns what fn returns:
    // sim.inspect<camsim::Isp>([](const camsim::Isp &isp) { return isp.written(); }).
    // Throws std::logic_error if the camera has no such chip.
    template <class Chip, class Fn> auto inspect(Fn fn) const
    {
        return find<Chip>(std::nullopt, fn);
    }
    template <class Chip, class Fn> auto inspect(Route route, Fn fn) const
    {
        return find<Chip>(route, fn);
    }

    // Has every chip write what it holds into dir (created if missing). Throws
    // std::runtime_error if it cannot.
    void saveState(const std::string &dir) const;

private:
    template <class Chip, class Fn> auto find(std::optional<Route> route, Fn fn) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const auto &chip : chips()) {
            const auto *found = dynamic_cast<const Chip *>(chip.second);
            if (found && (!route || chip.first == *route))
                return fn(*found);
        }
        throw std::logic_error("the simulated camera has no such chip");
    }
    std::mutex &mutex() const;
    std::vector<std::pair<Route, const Component *>> chips() const;

    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace camsim
