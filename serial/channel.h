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
    bool isOpen() const { return port != nullptr; }
    // Why the last open failed, in the platform's words where it gave some; empty after an open
    // that succeeded.
    const std::string &openError() const { return lastOpenError; }

    SerialPlatform &linePlatform() const { return platform; }

private:
    SerialPlatform &platform;
    serial_port *port = nullptr;
    // How long one byte takes on the line at the port's current speed.
    std::chrono::microseconds byteTime{0};
    std::string lastOpenError;
};
