/*
 * Plays a scripted or handler-driven device on a virtual line, with every time computed on the
 * line's clock. Bytes from the tool are logged as timed runs, then counted against a scripted
 * request and offered to the handler. Answers become planned sends with a departure time; due()
 * reports the earliest pending event, and service() puts the sends on the wire once their time has
 * come. The public calls that touch this state hold the line's recursive mutex, so they may nest.
 */
#include "tests/support/virtual_peer.h"

#include <algorithm>
#include <mutex>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// As the line paces bytes: a start bit, eight data bits and a stop bit.
microseconds byteTime(int baudRate)
{
    // Ten bits a byte, cut to whole microseconds: 9600 baud gives 1041, 115200 gives 86. A speed
    // of 0, as when the port is closed, gives 0 instead of dividing by zero.
    return microseconds(baudRate > 0 ? 10'000'000LL / baudRate : 0);
}

} // namespace

VirtualPeer::VirtualPeer() : lastLeave(wire.time()), toolFree(wire.time())
{
    wire.attach(*this, false);
}

VirtualPeer::~VirtualPeer()
{
    wire.unplug();
}

void VirtualPeer::answer(std::size_t requestBytes, std::vector<Step> steps)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    handler = nullptr;
    requestLeft = requestBytes;
    script = std::move(steps);
    // Nothing to wait for, so the steps are timed from now and not from the tool's last run.
    if (requestLeft == 0)
        plan(script, wire.time());
}

void VirtualPeer::serve(Handler onData)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    script.clear();
    requestLeft = 0;
    pending.clear();
    handler = std::move(onData);
}

std::vector<VirtualPeer::TimePoint> VirtualPeer::play(std::vector<Step> steps)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return plan(steps, runStart());
}

void VirtualPeer::send(const Bytes &bytes)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    plan({{0, bytes}}, wire.time());
}

VirtualPeer::TimePoint VirtualPeer::sendIn(int ms, const Bytes &bytes)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return plan({{ms, bytes}}, wire.time()).front();
}

void VirtualPeer::settle()
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    // As the tool's side waits for its output to leave: no longer than the bytes need.
    wire.releaseOutput(nullptr, std::chrono::hours(1));
    // toolFree is read only after the output has been released, because bytes arriving meanwhile
    // can set off an answer that moves it later.
    wire.runUntil(toolFree);
}

void VirtualPeer::disappear(int afterMs, VirtualLine::Unplug how)
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    // Stored before the branch because unplug() reads it, whether called here or later from
    // service().
    unplugHow = how;
    if (afterMs > 0)
        unplugAt = wire.time() + milliseconds(afterMs);
    else
        unplug();
}

VirtualPeer::Bytes VirtualPeer::received() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    Bytes all;
    for (const Chunk &c : fromToolChunks)
        all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

std::vector<VirtualPeer::Chunk> VirtualPeer::chunks() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return fromToolChunks;
}

std::vector<VirtualPeer::TimePoint> VirtualPeer::arrivals() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    std::vector<TimePoint> at;
    for (const Chunk &c : toToolChunks) {
        const auto perByte = byteTime(c.speed);
        // Counts from 1 because a byte has arrived only when it has fully crossed: the first is
        // one byte time after the start.
        for (std::size_t i = 1; i <= c.bytes.size(); ++i)
            at.push_back(c.start + perByte * static_cast<long>(i));
    }
    return at;
}

VirtualPeer::TimePoint VirtualPeer::runStart() const
{
    std::lock_guard<std::recursive_mutex> hold(wire.mutex());
    return fromToolChunks.empty() ? wire.time() : fromToolChunks.back().start;
}

std::vector<VirtualPeer::TimePoint> VirtualPeer::plan(const std::vector<Step> &steps,
                                                      TimePoint from)
{
    // Turns steps into planned sends and returns each arrival time. The caller must hold the mutex
    // if it is not already inside a line callback.
    const TimePoint now = wire.time();
    const microseconds perByte = byteTime(wire.toolSpeed());
    std::vector<TimePoint> arrivals;
    TimePoint reached = from;
    for (const Step &step : steps) {
        const TimePoint target = reached + milliseconds(step.delayMs);
        if (step.bytes.empty()) {
            // Silence: only the time passes.
            reached = std::max(target, now);
            arrivals.push_back(reached);
            continue;
        }
        // The delay runs to the last byte's arrival, so the crossing time is taken off. At 9600
        // baud, 4 bytes need 4164 microseconds; with a delay of 20 ms they leave 15836
        // microseconds after the reference, if the line is free.
        const auto crossing = perByte * static_cast<long>(step.bytes.size());
        // Planned sends keep their order, as the line does.
        const TimePoint leave = std::max({now, lastLeave, target - crossing});
        // Bytes that leave while earlier ones are still crossing queue behind them. A late arrival
        // also shifts the steps after it, as their delays count from here.
        reached = std::max(leave, toolFree) + crossing;
        planned.push_back({leave, step.bytes});
        lastLeave = leave;
        toolFree = reached;
        arrivals.push_back(reached);
    }
    return arrivals;
}

void VirtualPeer::fromTool(const std::uint8_t *data, std::size_t size, int speed)
{
    // The line hands bytes on as they finish crossing; each began one byte time before.
    const TimePoint now = wire.time();
    const microseconds perByte = byteTime(speed);
    for (std::size_t i = 0; i < size; ++i) {
        // Works back from the last byte, which ends now: three bytes at 9600 baud end 2082, 1041
        // and 0 microseconds ago.
        const TimePoint end = now - perByte * static_cast<long>(size - 1 - i);
        const TimePoint start = end - perByte;
        // A byte joins the current run only if it starts exactly where the run ended, at the same
        // speed; otherwise it opens a new run and so moves runStart().
        if (!fromToolChunks.empty() && fromToolChunks.back().end == start &&
            fromToolChunks.back().speed == speed) {
            fromToolChunks.back().end = end;
            fromToolChunks.back().bytes.push_back(data[i]);
        } else {
            fromToolChunks.push_back({start, end, speed, {data[i]}});
        }
    }
    if (requestLeft > 0) {
        // Capped at what is left, since the count is unsigned and a delivery may be larger than
        // the request.
        requestLeft -= std::min(requestLeft, size);
        if (requestLeft == 0)
            plan(script, runStart());
    }
    if (!handler)
        return;
    pending.insert(pending.end(), data, data + size);
    const std::size_t used = handler(pending);
    // Unconsumed bytes stay for the next call, and a handler that claims more than it was given
    // just empties the buffer.
    pending.erase(pending.begin(), pending.begin() + long(std::min(used, pending.size())));
}

std::optional<VirtualPeer::TimePoint> VirtualPeer::due() const
{
    // The front of the queue is enough to look at, because plan() never lets a send leave before
    // lastLeave.
    std::optional<TimePoint> next = unplugAt;
    if (!planned.empty() && (!next || planned.front().leave < *next))
        next = planned.front().leave;
    return next;
}

void VirtualPeer::service()
{
    const TimePoint now = wire.time();
    while (!planned.empty() && planned.front().leave <= now) {
        const Bytes bytes = std::move(planned.front().bytes);
        planned.pop_front();
        const int speed = wire.toolSpeed();
        // Starts after the previous send has crossed, so the recorded arrivals do not overlap.
        const TimePoint start = toToolChunks.empty() ? now : std::max(now, toToolChunks.back().end);
        const TimePoint end = start + byteTime(speed) * static_cast<long>(bytes.size());
        wire.toTool(bytes.data(), bytes.size(), speed);
        toToolChunks.push_back({start, end, speed, bytes});
    }
    // Checked after the sends, so bytes due at the same moment as the unplugging still go out.
    if (unplugAt && *unplugAt <= now)
        unplug();
}

void VirtualPeer::unplug()
{
    unplugAt.reset();
    planned.clear();
    handler = nullptr;
    wire.unplug(unplugHow);
}
