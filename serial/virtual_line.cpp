#include "virtual_line.h"

#include "channel_limits.h"
#include "serial_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

struct serial_port {
};

namespace {

using std::chrono::microseconds;

microseconds byteTime(int baudRate)
{
    return microseconds(baudRate > 0 ? ChannelLimits::kBitsPerByte * 1'000'000 / baudRate : 0);
}

// Far from the steady clock's zero, so that no caller takes a time for "never".
constexpr std::chrono::hours kOrigin(1000);

serial_port thePort;

} // namespace

VirtualLine::VirtualLine(std::string portName)
    : name(std::move(portName)), origin(kOrigin), clock(origin), toDeviceFree(origin),
      toToolFree(origin), spinSince(origin)
{
}

void VirtualLine::attach(Device &d, bool paces)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    device = &d;
    devicePaces = paces;
}

void VirtualLine::unplug()
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    device = nullptr;
    toDevice.clear();
    toToolQueue.erase(std::remove_if(toToolQueue.begin(), toToolQueue.end(),
                                     [this](const InFlight &b) { return b.at > clock; }),
                      toToolQueue.end());
}

void VirtualLine::toTool(const std::uint8_t *data, std::size_t size, int sendSpeed)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    TimePoint at = std::max(clock, toToolFree);
    for (std::size_t i = 0; i < size; ++i) {
        if (!devicePaces)
            at += byteTime(sendSpeed);
        toToolQueue.push_back({data[i], sendSpeed, devicePaces ? clock : at});
    }
    if (!devicePaces)
        toToolFree = at;
}

int VirtualLine::toolSpeed() const
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return open_ ? speed : 0;
}

void VirtualLine::runUntil(TimePoint when, const std::function<bool()> &done)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    advance(when, done);
}

void VirtualLine::toolCall()
{
    if (clock != spinSince) {
        spinSince = clock;
        stillCalls = 0;
        return;
    }
    if (++stillCalls < kSpinCalls)
        return;
    std::fprintf(stderr,
                 "virtual line: the tool made %d calls without waiting at %.6f s: it spins\n",
                 stillCalls, std::chrono::duration<double>(clock - origin).count());
    std::abort();
}

void VirtualLine::deliverCrossed()
{
    while (device && !toDevice.empty() && toDevice.front().at <= clock) {
        // One run of bytes at one speed, as a receiver would hand them on.
        std::vector<std::uint8_t> run;
        const int runSpeed = toDevice.front().speed;
        while (!toDevice.empty() && toDevice.front().at <= clock &&
               toDevice.front().speed == runSpeed) {
            run.push_back(toDevice.front().byte);
            toDevice.pop_front();
        }
        device->fromTool(run.data(), run.size(), runSpeed);
    }
}

void VirtualLine::advance(TimePoint until, const std::function<bool()> &done)
{
    for (;;) {
        deliverCrossed();
        // Whatever the device has due by now, each step at its own time.
        int steps = 0;
        for (auto due = device ? device->due() : std::nullopt; device && due && *due <= clock;
             due = device ? device->due() : std::nullopt) {
            if (++steps > kSpinCalls) {
                std::fprintf(stderr, "virtual line: the device stays due at %.6f s: it spins\n",
                             std::chrono::duration<double>(clock - origin).count());
                std::abort();
            }
            device->service();
            deliverCrossed();
        }
        if ((done && done()) || clock >= until)
            return;
        TimePoint next = until;
        if (device && !toDevice.empty())
            next = std::min(next, toDevice.front().at);
        if (const auto due = device ? device->due() : std::nullopt)
            next = std::min(next, *due);
        if (done) {
            // The tool waits for input or for output to leave: the next byte's crossing.
            for (const InFlight &b : toToolQueue)
                if (b.at > clock) {
                    next = std::min(next, b.at);
                    break;
                }
            for (const InFlight &b : toDevice)
                if (b.at > clock) {
                    next = std::min(next, b.at);
                    break;
                }
        }
        clock = std::max(clock, next);
    }
}

int VirtualLine::arrived() const
{
    return int(std::count_if(toToolQueue.begin(), toToolQueue.end(),
                             [this](const InFlight &b) { return b.at <= clock; }));
}

int VirtualLine::unsent() const
{
    return int(std::count_if(toDevice.begin(), toDevice.end(),
                             [this](const InFlight &b) { return b.at > clock; }));
}

SerialPlatform::TimePoint VirtualLine::now()
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return clock;
}

void VirtualLine::sleepUntil(TimePoint when)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    advance(when, nullptr);
}

serial_port *VirtualLine::open(const std::string &portName, std::string &why)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (portName != name) {
        why = portName + ": no such port";
        return nullptr;
    }
    if (open_) {
        why = portName + ": the port is in use";
        return nullptr;
    }
    open_ = true;
    return &thePort;
}

void VirtualLine::close(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    open_ = false;
}

bool VirtualLine::setFormat(serial_port *, int baudRate)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (baudRate <= 0)
        return false;
    speed = baudRate;
    return true;
}

void VirtualLine::purge(serial_port *, unsigned what)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    // Only what has crossed is in the port's queues; bytes still on the wire arrive later.
    if (what & serial_purge_receive)
        toToolQueue.erase(std::remove_if(toToolQueue.begin(), toToolQueue.end(),
                                         [this](const InFlight &b) { return b.at <= clock; }),
                          toToolQueue.end());
    if (what & serial_purge_transmit)
        toDevice.erase(std::remove_if(toDevice.begin(), toDevice.end(),
                                      [this](const InFlight &b) { return b.at > clock; }),
                       toDevice.end());
}

void VirtualLine::clearDtr(serial_port *) {}

int VirtualLine::inputQueued(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return arrived();
}

int VirtualLine::read(serial_port *, unsigned char *buffer, int length)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    int n = 0;
    while (n < length && !toToolQueue.empty() && toToolQueue.front().at <= clock) {
        buffer[n++] = toToolQueue.front().byte;
        toToolQueue.pop_front();
    }
    return n;
}

int VirtualLine::write(serial_port *, const unsigned char *data, unsigned length)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (!device)
        return int(length); // the far end is gone; the bytes leave all the same
    TimePoint at = std::max(clock, toDeviceFree);
    for (unsigned i = 0; i < length; ++i) {
        if (!devicePaces)
            at += byteTime(speed);
        toDevice.push_back({data[i], speed, devicePaces ? clock : at});
    }
    if (!devicePaces)
        toDeviceFree = at;
    return int(length);
}

void VirtualLine::waitInput(serial_port *, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    advance(clock + timeout, [this] { return arrived() > 0; });
}

// The line takes every write whole, so there is always room.
void VirtualLine::waitOutput(serial_port *, std::chrono::milliseconds)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
}

int VirtualLine::outputQueued(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return unsent();
}

void VirtualLine::releaseOutput(serial_port *, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    advance(clock + timeout, [this] { return unsent() == 0; });
}

void VirtualLine::waitEvent(serial_port *port, std::chrono::milliseconds timeout)
{
    releaseOutput(port, timeout);
}
