#pragma once

#include <chrono>
#include <string>

struct serial_port;

// The platform layer as the channel sees it: the system's port calls and the clock that every
// wait of the tool runs on. systemPlatform() is the operating system with its monotonic clock;
// the tests put a virtual line in its place, on which time moves only when the tool waits.
// Time points are the steady clock's type whatever the clock, so that callers do arithmetic the
// same way on both.
class SerialPlatform
{
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    virtual ~SerialPlatform() = default;

    virtual TimePoint now() = 0;
    virtual void sleepUntil(TimePoint when) = 0;

    // As the functions of serial_port.h, which say what each does.
    virtual serial_port *open(const std::string &name, std::string &why) = 0;
    virtual void close(serial_port *port) = 0;
    virtual bool setFormat(serial_port *port, int baudRate) = 0;
    virtual void purge(serial_port *port, unsigned what) = 0;
    virtual void clearDtr(serial_port *port) = 0;
    virtual int inputQueued(serial_port *port) = 0;
    virtual int read(serial_port *port, unsigned char *buffer, int length) = 0;
    virtual int write(serial_port *port, const unsigned char *data, unsigned length) = 0;
    virtual void waitInput(serial_port *port, std::chrono::milliseconds timeout) = 0;
    virtual void waitOutput(serial_port *port, std::chrono::milliseconds timeout) = 0;
    virtual int outputQueued(serial_port *port) = 0;
    virtual bool failed(serial_port *port) = 0;
    virtual void releaseOutput(serial_port *port, std::chrono::milliseconds timeout) = 0;
    virtual void drainOutput(serial_port *port, std::chrono::milliseconds timeout) = 0;
    virtual void waitEvent(serial_port *port, std::chrono::milliseconds timeout) = 0;
};

// The operating system's ports and clock; one for the whole process, without state of its own.
SerialPlatform &systemPlatform();
