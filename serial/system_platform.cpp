/*
 * Binds the SerialPlatform interface to the real clock and the serial_port_* functions, whichever
 * platform's implementation is linked in. Each port call is forwarded unchanged, so results, time
 * limits and failures are exactly those of the functions beneath. The class adds no fields; what
 * state there is lives behind the serial_port pointer that open hands out.
 */
#include "platform.h"

#include "serial_port.h"

#include <thread>

namespace {

class SystemPlatform final : public SerialPlatform
{
public:
    TimePoint now() override { return Clock::now(); }
    // A time already past returns at once.
    void sleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }

    serial_port *open(const std::string &name, std::string &why) override
    {
        return serial_port_open(name, why);
    }
    // Deletes the port object, so the pointer must not be used again, nor be null here.
    void close(serial_port *port) override { serial_port_close(port); }
    bool setFormat(serial_port *port, int baudRate) override
    {
        return serial_port_set_format(port, baudRate);
    }
    void purge(serial_port *port, unsigned what) override { serial_port_purge(port, what); }
    void clearDtr(serial_port *port) override { serial_port_clear_dtr(port); }
    int inputQueued(serial_port *port) override { return serial_port_input_queued(port); }
    int read(serial_port *port, unsigned char *buffer, int length) override
    {
        return serial_port_read(port, buffer, length);
    }
    // May take fewer bytes than asked: if 60 of 100 are accepted, the caller still has the last 40
    // to send.
    int write(serial_port *port, const unsigned char *data, unsigned length) override
    {
        return serial_port_write(port, data, length);
    }
    void waitInput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        serial_port_wait_input(port, timeout);
    }
    void waitOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        serial_port_wait_output(port, timeout);
    }
    int outputQueued(serial_port *port) override { return serial_port_output_queued(port); }
    bool failed(serial_port *port) override { return serial_port_failed(port); }
    void releaseOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        serial_port_release_output(port, timeout);
    }
    void drainOutput(serial_port *port, std::chrono::milliseconds timeout) override
    {
        serial_port_drain_output(port, timeout);
    }
    void waitEvent(serial_port *port, std::chrono::milliseconds timeout) override
    {
        serial_port_wait_event(port, timeout);
    }
};

} // namespace

SerialPlatform &systemPlatform()
{
    // Built on the first call, then shared by every caller.
    static SystemPlatform platform;
    return platform;
}
