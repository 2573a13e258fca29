#include "channel.h"

#include "serial_port.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Time limits run on a monotonic clock: a wall clock that is set, or wraps at midnight, would
// end a read or a write early or late.
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Time left until `deadline` in whole milliseconds, plus one, so that a wait of that length
// ends strictly after the deadline and the caller never spins just before it.
milliseconds until(Clock::time_point deadline, Clock::time_point now)
{
    return std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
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
    port = serial_port_open(portName);
    if (!port) {
        std::printf("Comport cannot open!!");
        std::fflush(stdout);
        return false;
    }
    serial_port_purge(port, serial_purge_abort | serial_purge_transmit | serial_purge_receive);
    if (!serial_port_set_format(port, baudRate)) {
        close();
        return false;
    }
    serial_port_clear_dtr(port);
    serial_port_input_queued(port); // for the error state it clears
    return true;
}

bool SerialChannel::setBaudRate(int baudRate)
{
    return port && serial_port_set_format(port, baudRate);
}

int SerialChannel::close()
{
    if (port) {
        serial_port_close(port);
        port = nullptr;
    }
    return 1;
}

int SerialChannel::write(const unsigned char *data, unsigned length)
{
    if (!port)
        return -1;
    const auto start = Clock::now();
    const auto limit = start + milliseconds(12LL * length + 1000);
    unsigned written = 0;
    for (;;) {
        const int n = serial_port_write(port, data + written, length - written);
        if (n < 0)
            return -1;
        written += static_cast<unsigned>(n);
        const auto now = Clock::now();
        if (written >= length || now > limit)
            break;
        serial_port_wait_output(port, until(limit, now));
    }
    return static_cast<int>(written);
}

int SerialChannel::read(unsigned char *buffer, int length)
{
    if (!port)
        return 0;
    const auto start = Clock::now();
    const auto limit = start + milliseconds(std::max(length, 0) + 500LL);
    const auto gap = milliseconds(100);
    Clock::time_point lastChunk;
    bool received = false;
    int count = 0;
    for (;;) {
        // Ask only for what is queued, so the read itself never waits in the driver.
        const int wanted = std::min(serial_port_input_queued(port), length - count);
        if (wanted > 0) {
            const int n = serial_port_read(port, buffer + count, wanted);
            if (n > 0) {
                count += n;
                lastChunk = Clock::now();
                received = true;
            }
        }
        const auto now = Clock::now();
        if (count >= length || now > limit || (received && now - lastChunk > gap))
            break;
        serial_port_wait_input(port,
                               until(received ? std::min(limit, lastChunk + gap) : limit, now));
    }
    return count;
}

int SerialChannel::purge(int transmitMode, int receivePurge)
{
    if (!port)
        return 0;
    if (transmitMode != 0) {
        // Output still on its way is bounded like a write of that many bytes.
        const auto limit = milliseconds(12LL * serial_port_output_queued(port) + 1000);
        if (transmitMode == 1)
            serial_port_release_output(port, limit);
        else
            serial_port_wait_event(port, limit);
    }
    if (receivePurge)
        serial_port_purge(port, serial_purge_receive);
    return 0;
}
