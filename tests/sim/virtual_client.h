#pragma once

#include "bytes.h"
#include "serial/virtual_line.h"
#include "sim/wire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

// The tool's end of a virtual line, with PtyClient's calls, made through the line's platform
// calls alone. It waits on the line's clock: a wait takes no real time and ends exactly when
// what it waits for arrives. A read takes no more than it waits for; what came after it is
// left for the next read.
class VirtualClient
{
public:
    // Before a control frame, as the tool pauses before each of its frames.
    static constexpr std::chrono::milliseconds frameSilence{200};

    // Opens the line's port at 9600 baud.
    explicit VirtualClient(VirtualLine &line);
    ~VirtualClient();
    VirtualClient(const VirtualClient &) = delete;
    VirtualClient &operator=(const VirtualClient &) = delete;

    bool isOpen() const { return port_ != nullptr; }
    void setSpeed(int baud);
    void write(const camsim::Bytes &bytes);
    void write(const char *hexBytes);
    // Everything that arrives within ms.
    camsim::Bytes read(int ms);
    // Until `count` bytes have arrived, or ms have passed.
    camsim::Bytes readCount(std::size_t count, int ms = 2000);
    // Until `terminators` FF bytes have arrived, or ms have passed.
    camsim::Bytes readReplies(int terminators, int ms = 2000);
    // A control frame as the tool sends it: frameSilence, then AA, check, register, value.
    void frame(std::uint8_t reg, std::uint8_t value);
    // The tool keeps silent for this long.
    void pause(VirtualLine::Clock::duration time);

private:
    // Reads until `enough` holds for what has been read, or ms have passed.
    camsim::Bytes collect(int ms, const std::function<bool(const camsim::Bytes &)> &enough);
    // Moves what has arrived into pending_.
    void take();

    VirtualLine &line_;
    serial_port *port_ = nullptr;
    std::deque<std::uint8_t> pending_; // arrived, not yet handed to a read
};
