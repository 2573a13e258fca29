#pragma once

#include "platform.h"

#include <chrono>
#include <string>

struct serial_port;

// One open serial port and the rules every protocol relies on: time limits,
// the read loop, purges. Plain C++ so the Windows build needs no Qt.
class SerialChannel
{
public:
    // Every call, and every wait in it, goes through `platform`, which must outlive the channel.
    explicit SerialChannel(SerialPlatform &platform = systemPlatform()) : platform(platform) {}
    ~SerialChannel();
    SerialChannel(const SerialChannel &) = delete;
    SerialChannel &operator=(const SerialChannel &) = delete;

    bool open(const std::string &portName, int baudRate);
    bool setBaudRate(int baudRate);
    int close();
    int write(const unsigned char *data, unsigned length);
    int read(unsigned char *buffer, int length);
    int purge(int transmitMode, int receivePurge);
    // Empties the input once the line has been quiet for the read's gap, counted from the last
    // byte received, so that an answer still under way is not left to be read as the answer to
    // what is sent next. On a line that has been quiet that long it costs nothing.
    void discardLate();
    bool isOpen() const { return port != nullptr; }
    // The port failed for good (an adapter pulled out): reads and writes end at once from then.
    bool lost() const { return portLost; }
    // Why the last open failed, in the platform's words where it gave some; empty after an open
    // that succeeded.
    const std::string &openError() const { return lastOpenError; }

    SerialPlatform &linePlatform() const { return platform; }

private:
    // Output a write has handed over leaves before the line changes, bounded like a write of
    // that many bytes.
    void drainOutput();
    void noteFailure();

    SerialPlatform &platform;
    serial_port *port = nullptr;
    int speed = 0;
    // How long one byte takes on the line at the port's current speed.
    std::chrono::microseconds byteTime{0};
    // When the last byte was read, for discardLate.
    SerialPlatform::TimePoint lastReceived{};
    bool portLost = false;
    std::string lastOpenError;
};
