#pragma once

#include "serial/virtual_line.h"
#include "sim/camera.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The simulated camera on a virtual line, in the test's own process: the tool's worker reaches
// it through line() (Worker and MasterThread::usePlatform), and it answers on the line's clock,
// pacing its bytes at the line speed and taking the devices' busy times, as tarnex-camsim
// --realtime does, but without any real time passing.
class VirtualCamera final : private VirtualLine::Device, private camsim::Port
{
public:
    // `lineTime` false keeps options.realtime as given: without it the camera answers at once
    // and is never busy, as tarnex-camsim without --realtime.
    // `portName` tells several cameras of one test apart.
    explicit VirtualCamera(camsim::Options options = {}, bool lineTime = true,
                           const std::string &portName = "virtual-camera");
    ~VirtualCamera();
    VirtualCamera(const VirtualCamera &) = delete;
    VirtualCamera &operator=(const VirtualCamera &) = delete;

    VirtualLine &line() { return wire; }
    std::string port() const { return wire.portName(); }

    // The chip of type Chip (the one behind `route`, if given), given to fn.
    template <class Chip, class Fn> auto inspect(Fn fn) const
    {
        std::lock_guard<std::recursive_mutex> hold(wire.mutex());
        return camera->inspect<Chip>(std::nullopt, fn);
    }
    template <class Chip, class Fn> auto inspect(camsim::Route route, Fn fn) const
    {
        std::lock_guard<std::recursive_mutex> hold(wire.mutex());
        return camera->inspect<Chip>(route, fn);
    }
    std::vector<camsim::TraceEvent> trace() const;
    camsim::Route route() const;
    bool settling() const;
    void saveState(const std::string &dir) const;
    // The camera vanishes from the line; with Unplug::Fails its port goes too.
    void unplug(VirtualLine::Unplug how = VirtualLine::Unplug::Silent) { wire.unplug(how); }

private:
    void fromTool(const std::uint8_t *data, std::size_t size, int speed) override;
    std::optional<VirtualLine::TimePoint> due() const override { return next; }
    void service() override;
    void toolSpeedChanged(int speed) override;
    int toolSpeed() const override { return wire.toolSpeed(); }
    std::size_t write(const std::uint8_t *data, std::size_t size) override;

    VirtualLine wire;
    std::unique_ptr<camsim::Camera> camera;
    std::optional<VirtualLine::TimePoint> next;
};
