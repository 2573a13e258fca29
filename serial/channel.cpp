#include "channel.h"
#include "channel_limits.h"

#include "diagnostics.h"
#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Time limits run on the platform's clock, a monotonic one: a wall clock that is set, or wraps at
// midnight, would end a read or a write early or late.
using Clock = SerialPlatform::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A read that still wants several bytes while they trickle in sleeps for about the time they need
// on the line, rather than waking for each one, but never longer than this: a pause of the sender
// in the middle of such a sleep is seen at most this late, well within the gap that ends a read.
constexpr milliseconds kGatherAtMost(10);

// Time left until `deadline` in whole milliseconds, plus one, so that a wait of that length
// ends strictly after the deadline and the caller never spins just before it.
milliseconds until(Clock::time_point deadline, Clock::time_point now)
{
    return std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
}

// How long output of `bytes` may take to leave: a write's limit, and a purge's or a drain's.
milliseconds outputLimit(long long bytes)
{
    return milliseconds(12 * bytes + 1000);
}

// One byte's time on the line at `baudRate`.
microseconds byteTimeAt(int baudRate)
{
    return microseconds(baudRate > 0 ? ChannelLimits::kBitsPerByte * 1'000'000 / baudRate : 0);
}

} // namespace

SerialChannel::~SerialChannel()
{
    close();
}

bool SerialChannel::open(const std::string &portName, int baudRate)
{
    // A channel holds one port: a new open replaces the old one, and a failed open leaves
    // the channel closed.
    close();
    lastOpenError.clear();
    portLost = false;
    port = platform.open(portName, lastOpenError);
    if (!port) {
        std::fprintf(diagnosticStream(), "Comport cannot open!!");
        std::fflush(diagnosticStream());
        return false;
    }
    platform.purge(port, serial_purge_abort | serial_purge_transmit | serial_purge_receive);
    if (!platform.setFormat(port, baudRate)) {
        close();
        lastOpenError = portName + ": the port does not take " + std::to_string(baudRate) +
                        " baud, 8 data bits, no parity, one stop bit";
        return false;
    }
    speed = baudRate;
    byteTime = byteTimeAt(baudRate);
    platform.clearDtr(port);
    platform.inputQueued(port); // for the error state it clears
    return true;
}

bool SerialChannel::setBaudRate(int baudRate)
{
    if (!port)
        return false;
    // A port takes its new speed at once, for the bytes still queued too: sent at the wrong
    // speed, they would reach the camera garbled.
    if (baudRate != speed)
        drainOutput();
    if (!platform.setFormat(port, baudRate))
        return false;
    speed = baudRate;
    byteTime = byteTimeAt(baudRate);
    return true;
}

int SerialChannel::close()
{
    if (port) {
        platform.close(port);
        port = nullptr;
    }
    return 1;
}

void SerialChannel::drainOutput()
{
    platform.drainOutput(port, outputLimit(platform.outputQueued(port)));
}

void SerialChannel::noteFailure()
{
    portLost = portLost || platform.failed(port);
}

int SerialChannel::write(const unsigned char *data, unsigned length)
{
    if (!port || portLost)
        return -1;
    const auto start = platform.now();
    const auto limit = start + outputLimit(length);
    unsigned written = 0;
    for (;;) {
        const int n = platform.write(port, data + written, length - written);
        if (n < 0) {
            noteFailure();
            return -1;
        }
        written += static_cast<unsigned>(n);
        const auto now = platform.now();
        if (written >= length || now > limit)
            break;
        platform.waitOutput(port, until(limit, now));
    }
    return static_cast<int>(written);
}

int SerialChannel::read(unsigned char *buffer, int length)
{
    if (!port || portLost)
        return 0;
    const auto start = platform.now();
    const auto limit = start + milliseconds(std::max(length, 0) * ChannelLimits::kReadMsPerByte +
                                            ChannelLimits::kReadWaitMs);
    const auto gap = milliseconds(ChannelLimits::kReadGapMs);
    Clock::time_point lastChunk;
    bool received = false;
    int count = 0;
    for (;;) {
        // Ask only for what is queued, so the read itself never waits in the driver.
        const int wanted = std::min(platform.inputQueued(port), length - count);
        bool arrived = false;
        if (wanted > 0) {
            const int n = platform.read(port, buffer + count, wanted);
            if (n > 0) {
                count += n;
                lastReceived = lastChunk = platform.now();
                received = arrived = true;
            } else if (n < 0) {
                noteFailure();
            }
        } else if (platform.failed(port)) {
            // A port that has gone reports its hang-up at once and forever: waiting for it would
            // only spin.
            portLost = true;
        }
        if (portLost)
            break;
        const auto now = platform.now();
        if (count >= length || now > limit || (received && now - lastChunk > gap))
            break;
        const auto deadline = received ? std::min(limit, lastChunk + gap) : limit;
        const int missing = length - count;
        if (arrived && missing > 1) {
            // Bytes are flowing: let all but the last of the missing ones gather, then wait for
            // the last, whose arrival the port reports at once.
            const auto gather = std::min<microseconds>(kGatherAtMost, byteTime * (missing - 1));
            platform.sleepUntil(std::min(deadline, now + gather));
        } else {
            platform.waitInput(port, until(deadline, now));
        }
    }
    return count;
}

int SerialChannel::purge(int transmitMode, int receivePurge)
{
    if (!port)
        return 0;
    if (transmitMode != 0) {
        // Output still on its way is bounded like a write of that many bytes.
        const auto limit = outputLimit(platform.outputQueued(port));
        if (transmitMode == 1)
            platform.releaseOutput(port, limit);
        else
            platform.waitEvent(port, limit);
    }
    if (receivePurge)
        platform.purge(port, serial_purge_receive);
    return 0;
}

void SerialChannel::discardLate()
{
    if (!port || portLost)
        return;
    const auto gap = milliseconds(ChannelLimits::kReadGapMs);
    unsigned char sink[64];
    for (;;) {
        // Bytes read now came at some time since the last look: counted from now, to be safe.
        const int queued = std::min<int>(platform.inputQueued(port), sizeof sink);
        if (queued > 0 && platform.read(port, sink, queued) > 0)
            lastReceived = platform.now();
        const auto now = platform.now();
        if (queued <= 0 && now - lastReceived >= gap)
            break;
        if (platform.failed(port)) {
            portLost = true;
            return;
        }
        platform.waitInput(port, until(lastReceived + gap, now));
    }
    platform.purge(port, serial_purge_receive);
}
