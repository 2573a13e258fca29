/*
 * Joins a simulated camera to a virtual line: bytes from the tool go into the camera's router, and
 * the camera's own writes go back out over the line. After each such event the router is serviced,
 * and the time it returns is kept in next, which the line reads through due(). The const queries
 * take the line's mutex themselves.
 */
#include "tests/support/virtual_camera.h"

VirtualCamera::VirtualCamera(camsim::Options options, bool lineTime, const std::string &portName)
    : wire(portName)
{
    options.realtime = options.realtime || lineTime;
    options.clock = [this] { return wire.time(); };
    camera = std::make_unique<camsim::Camera>(options, static_cast<camsim::Port &>(*this));
    if (!camera->options().tracePath.empty())
        camera->trace().writeTo(camera->options().tracePath);
    camera->trace().setStart(wire.time());
    camera->trace().note("camera on " + wire.portName());
    camera->router().followRoute();
    next = camera->router().service();
    // Attached last, so that the camera and next exist before the line can call back into this
    // object.
    wire.attach(*this, true);
}

VirtualCamera::~VirtualCamera()
{
    // Members are destroyed in reverse order, the camera before the wire, so the unplugging is
    // done here while both still exist.
    wire.unplug();
}

void VirtualCamera::fromTool(const std::uint8_t *data, std::size_t size, int speed)
{
    camera->router().receive(data, size, speed);
    next = camera->router().service();
}

void VirtualCamera::toolSpeedChanged(int speed)
{
    camera->router().toolSpeedChanged(speed);
    next = camera->router().service();
}

void VirtualCamera::service()
{
    next = camera->router().service();
}

std::size_t VirtualCamera::write(const std::uint8_t *data, std::size_t size)
{
    wire.toTool(data, size, wire.toolSpeed());
    return size;
}

std::vector<camsim::TraceEvent> VirtualCamera::trace() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return camera->trace().events();
}

camsim::Route VirtualCamera::route() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return camera->router().route();
}

bool VirtualCamera::settling() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return camera->router().settling();
}

void VirtualCamera::saveState(const std::string &dir) const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    camera->saveState(dir);
}
