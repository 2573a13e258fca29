#pragma once

#include "sim/wire.h"

#include <functional>
#include <optional>
#include <string>

namespace camsim {

class Component;

// The line as a chip sees it: it answers through it and asks it for time.
class Line
{
public:
    // Sends bytes to the tool at the sender's current speed. A chip the line is not routed to
    // is not heard.
    virtual void send(const Component &from, const Bytes &bytes) = 0;
    // Runs fn after ms milliseconds on the simulator's thread.
    virtual void after(int ms, std::function<void()> fn) = 0;
    // How long a device is busy with something that takes ms on the camera: ms in real-time
    // mode, 0 otherwise.
    virtual int busy(int ms) const = 0;
    virtual void note(const std::string &text) = 0;

protected:
    ~Line() = default;
};

// One chip of the camera behind the router.
class Component
{
public:
    virtual ~Component() = default;
    // Name in the trace.
    virtual const char *name() const = 0;
    // The speed it listens and answers at now.
    virtual int speed() const = 0;
    // Bytes from the tool as this chip hears them (already garbled if the speeds differ).
    virtual void onBytes(const Bytes &bytes) = 0;
    // The line has just come to this chip, from the main controller or over a bridge.
    virtual void routed() {}
    // The route this chip passes the line on to once it has become a bridge; the chip itself
    // then hears nothing.
    virtual std::optional<Route> onward() const { return std::nullopt; }
};

} // namespace camsim
