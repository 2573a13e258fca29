#pragma once

#include "bytes.h"
#include "sim/wire.h"

#include <cstdint>
#include <string>

// The tool's end of the simulator's pseudo-terminal, written from termios alone: for the tests of
// the terminal front and of the program.
class PtyClient
{
public:
    // Opens the terminal raw at 9600 baud.
    explicit PtyClient(const std::string &path);
    ~PtyClient();
    PtyClient(const PtyClient &) = delete;
    PtyClient &operator=(const PtyClient &) = delete;

    bool isOpen() const { return fd_ >= 0; }
    void setSpeed(int baud);
    void write(const camsim::Bytes &bytes);
    void write(const char *hexBytes);
    // Everything that arrives within ms.
    camsim::Bytes read(int ms);
    // Until `count` bytes have arrived, or ms have passed.
    camsim::Bytes readCount(std::size_t count, int ms = 2000);
    // Until `terminators` FF bytes have arrived, or ms have passed.
    camsim::Bytes readReplies(int terminators, int ms = 2000);
    // A control frame as the tool sends it: line silence, then AA, check, register, value.
    void frame(std::uint8_t reg, std::uint8_t value);

private:
    int fd_ = -1;
};
