#include "virtual_line.h"

#include "channel_limits.h"
#include "serial_port.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

struct serial_port {
};

namespace {

using std::chrono::nanoseconds;

// The line's own timing counts whole microseconds a byte; a device that paces the bytes itself
// counts whole nanoseconds, and the tool's output queue keeps in step with it.
nanoseconds byteTime(int baudRate, bool paced)
{
    if (baudRate <= 0)
        return nanoseconds(0);
    const long long ns = ChannelLimits::kBitsPerByte * 1'000'000'000 / baudRate;
    return nanoseconds(paced ? ns : ns / 1000 * 1000);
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

void VirtualLine::unplug(Unplug how)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    device = nullptr;
    // What the device had not yet heard goes nowhere; the queue still sends it out.
    handed = toDevice.size();
    toToolQueue.erase(std::remove_if(toToolQueue.begin(), toToolQueue.end(),
                                     [this](const InFlight &b) { return b.at > clock; }),
                      toToolQueue.end());
    if (how == Unplug::Fails) {
        portFails = true;
        toToolQueue.clear();
        toDevice.clear();
        handed = 0;
    }
}

void VirtualLine::toTool(const std::uint8_t *data, std::size_t size, int sendSpeed)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    if (portFails)
        return;
    TimePoint at = std::max(clock, toToolFree);
    for (std::size_t i = 0; i < size; ++i) {
        const TimePoint start = at;
        if (!devicePaces)
            at += byteTime(sendSpeed, false);
        toToolQueue.push_back({data[i], sendSpeed, start, devicePaces ? clock : at});
    }
    if (!devicePaces)
        toToolFree = at;
}

int VirtualLine::toolSpeed() const
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return open_ ? speed : 0;
}

VirtualLine::TimePoint VirtualLine::time() const
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return clock;
}

VirtualLine::Clock::duration VirtualLine::elapsed() const
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    return clock - origin;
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
    // The bytes due, in runs of one speed, as a receiver would hand them on.
    std::vector<std::pair<int, std::vector<std::uint8_t>>> runs;
    for (; handed < toDevice.size() && (devicePaces || toDevice[handed].at <= clock); ++handed) {
        const InFlight &b = toDevice[handed];
        if (runs.empty() || runs.back().first != b.speed)
            runs.push_back({b.speed, {}});
        runs.back().second.push_back(b.byte);
    }
    while (handed > 0 && toDevice.front().at <= clock) {
        toDevice.pop_front();
        --handed;
    }
    for (const auto &[runSpeed, run] : runs)
        if (device)
            device->fromTool(run.data(), run.size(), runSpeed);
}

void VirtualLine::advance(TimePoint until, const std::function<bool()> &done, int outputLevel)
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
        if (handed < toDevice.size())
            next = std::min(next, toDevice[handed].at);
        if (const auto due = device ? device->due() : std::nullopt)
            next = std::min(next, *due);
        if (done) {
            // The tool waits for input or for output to leave: the next byte's crossing.
            for (const InFlight &b : toToolQueue)
                if (b.at > clock) {
                    next = std::min(next, b.at);
                    break;
                }
            // Only the crossing that brings the output queue down to the level waited for.
            const long long ahead = (long long)toDevice.size() - outputLevel - 1;
            if (outputLevel >= 0 && ahead >= 0)
                next = std::min(next, toDevice[std::size_t(ahead)].at);
        }
        clock = std::max(clock, next);
    }
}

int VirtualLine::arrived() const
{
    return int(std::count_if(toToolQueue.begin(), toToolQueue.end(),
                             [this](const InFlight &b) { return b.at <= clock; }));
}

int VirtualLine::unsent()
{
    deliverCrossed();
    return int(toDevice.size());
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
    if (portName != name || portFails) {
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
    // As a terminal's last close, which lets the output queue drain first.
    if (!portFails)
        advance(
            clock + std::chrono::milliseconds(12LL * unsent() + 1000),
            [this] { return unsent() == 0; }, 0);
    open_ = false;
}

bool VirtualLine::setFormat(serial_port *, int baudRate)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (baudRate <= 0 || portFails)
        return false;
    speed = baudRate;
    // As a UART set without waiting for its output: what has not begun to cross goes at the new
    // speed.
    deliverCrossed();
    TimePoint free = clock;
    bool changed = false;
    for (InFlight &b : toDevice) {
        if (b.start <= clock) {
            free = std::max(free, b.at);
            continue;
        }
        changed = changed || b.speed != baudRate;
        b.speed = baudRate;
        b.start = free;
        b.at = free + byteTime(baudRate, devicePaces);
        free = b.at;
    }
    toDeviceFree = std::max(clock, free);
    if (changed && devicePaces && device)
        device->toolSpeedChanged(baudRate);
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
    if (what & serial_purge_transmit) {
        // The bytes that have not begun to cross.
        deliverCrossed();
        std::size_t keep = handed;
        while (keep < toDevice.size() && toDevice[keep].start <= clock)
            ++keep;
        toDevice.resize(keep);
        toDeviceFree = toDevice.empty() ? clock : std::max(clock, toDevice.back().at);
    }
}

void VirtualLine::clearDtr(serial_port *) {}

int VirtualLine::inputQueued(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return portFails ? 0 : arrived();
}

int VirtualLine::read(serial_port *, unsigned char *buffer, int length)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (portFails)
        return -1;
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
    if (portFails)
        return -1;
    // A write takes what the output queue has room for.
    const unsigned taken = std::min(length, unsigned(std::max(kOutputRoom - unsent(), 0)));
    TimePoint at = std::max(clock, toDeviceFree);
    for (unsigned i = 0; i < taken; ++i) {
        const TimePoint start = at;
        at += byteTime(speed, devicePaces);
        toDevice.push_back({data[i], speed, start, at});
    }
    toDeviceFree = at;
    deliverCrossed();
    return int(taken);
}

void VirtualLine::waitInput(serial_port *, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    // A port that has failed reports its hang-up at once.
    if (portFails)
        return;
    advance(
        clock + timeout, [this] { return arrived() > 0; }, kNoOutput);
}

void VirtualLine::waitOutput(serial_port *, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (portFails)
        return;
    // As a terminal, which reports room to write once a good part of its queue has gone.
    constexpr int level = kOutputRoom - std::min(kOutputRoom, kWriteWakeUp);
    advance(
        clock + timeout, [this] { return unsent() <= level; }, level);
}

int VirtualLine::outputQueued(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return portFails ? 0 : unsent();
}

bool VirtualLine::failed(serial_port *)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    return portFails;
}

void VirtualLine::releaseOutput(serial_port *, std::chrono::milliseconds timeout)
{
    std::lock_guard<std::recursive_mutex> hold(lock);
    toolCall();
    if (portFails)
        return;
    advance(
        clock + timeout, [this] { return unsent() == 0; }, 0);
}

void VirtualLine::drainOutput(serial_port *port, std::chrono::milliseconds timeout)
{
    releaseOutput(port, timeout);
}

void VirtualLine::waitEvent(serial_port *port, std::chrono::milliseconds timeout)
{
    releaseOutput(port, timeout);
}
