#include "fuzz/fuzz_line.h"

#include "engine/leg_limits.h"
#include "serial/channel_limits.h"
#include "serial/serial.h"
#include "serial/serial_port.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct serial_port {
};

namespace {

using std::chrono::microseconds;

// Far from the steady clock's zero, so that no caller takes a time for "never".
constexpr std::chrono::hours kOrigin(1000);

serial_port thePort;

} // namespace

FuzzLine::FuzzLine(Serial &worker) : worker(worker), channel(*this)
{
    worker.usePlatform(*this);
    worker.bindHandleSlot(&channel);
}

FuzzLine::~FuzzLine()
{
    worker.bindHandleSlot(nullptr);
    worker.usePlatform(systemPlatform());
    channel.close();
}

void FuzzLine::serve(const uint8_t *data, size_t size)
{
    pending = data;
    left = size;
    clock = sent = stillAt = TimePoint(kOrigin);
    stillCalls = 0;
    channel.open("fuzz", LegLimits::kFastBaud);
}

int FuzzLine::arrived() const
{
    return clock >= sent ? int(std::min<size_t>(left, INT_MAX)) : 0;
}

void FuzzLine::toolCall()
{
    if (clock != stillAt || left != stillLeft) {
        stillAt = clock;
        stillLeft = left;
        stillCalls = 0;
        return;
    }
    if (++stillCalls < kSpinCalls)
        return;
    std::fprintf(stderr,
                 "fuzz line: %d calls of the tool without a wait or a byte read: it spins\n",
                 stillCalls);
    std::abort();
}

SerialPlatform::TimePoint FuzzLine::now()
{
    toolCall();
    return clock;
}

void FuzzLine::sleepUntil(TimePoint when)
{
    toolCall();
    clock = std::max(clock, when);
}

serial_port *FuzzLine::open(const std::string &, std::string &)
{
    return &thePort;
}

void FuzzLine::close(serial_port *) {}

bool FuzzLine::setFormat(serial_port *, int baudRate)
{
    toolCall();
    if (baudRate <= 0)
        return false;
    byteTime = microseconds(ChannelLimits::kBitsPerByte * 1'000'000 / baudRate);
    return true;
}

// The input is what the far end sends after the purge, so none of it is dropped; output still on
// its way is.
void FuzzLine::purge(serial_port *, unsigned what)
{
    toolCall();
    if (what & serial_purge_transmit)
        sent = std::min(sent, clock);
}

void FuzzLine::clearDtr(serial_port *) {}

int FuzzLine::inputQueued(serial_port *)
{
    toolCall();
    return arrived();
}

int FuzzLine::read(serial_port *, unsigned char *buffer, int length)
{
    toolCall();
    const int n = std::min(arrived(), std::max(length, 0));
    std::memcpy(buffer, pending, size_t(n));
    pending += n;
    left -= size_t(n);
    return n;
}

// Taken whole, as by a driver with room to spare; the bytes then take their time on the line.
int FuzzLine::write(serial_port *, const unsigned char *, unsigned length)
{
    toolCall();
    sent = std::max(clock, sent) + byteTime * length;
    return int(length);
}

void FuzzLine::waitInput(serial_port *, std::chrono::milliseconds timeout)
{
    toolCall();
    const TimePoint limit = clock + timeout;
    clock = left > 0 ? std::min(limit, std::max(clock, sent)) : limit;
}

void FuzzLine::waitOutput(serial_port *, std::chrono::milliseconds)
{
    toolCall();
}

// The fuzz input is the far end's bytes; the port itself never fails.
bool FuzzLine::failed(serial_port *)
{
    toolCall();
    return false;
}

int FuzzLine::outputQueued(serial_port *)
{
    toolCall();
    if (sent <= clock || byteTime.count() == 0)
        return 0;
    return int((sent - clock + byteTime - Clock::duration(1)) / byteTime);
}

void FuzzLine::releaseOutput(serial_port *, std::chrono::milliseconds timeout)
{
    toolCall();
    clock = std::max(clock, std::min(sent, clock + timeout));
}

void FuzzLine::drainOutput(serial_port *port, std::chrono::milliseconds timeout)
{
    releaseOutput(port, timeout);
}

void FuzzLine::waitEvent(serial_port *port, std::chrono::milliseconds timeout)
{
    releaseOutput(port, timeout);
}
