#pragma once

#include "sim/fault.h"
#include "sim/isp.h"
#include "sim/keys.h"
#include "sim/trace.h"
#include "sim/wire.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace camsim {

struct Options {
    Keys keys;
    std::string serialNumber;  // at most 13 bytes
    std::vector<Fault> faults; // exchanges of the simulated chips only
    bool realtime = false;     // pace replies at the line speed, model busy times
    std::string tracePath;     // also write the trace to this file
    bool keepTrace = true;     // keep the trace in memory for trace()
};

// A camera on a pseudo-terminal, served by a thread of its own between start() and stop().
// Every accessor may be called from any thread.
class Simulator
{
public:
    // Throws std::invalid_argument for a serial number that is too long or a fault that names
    // no exchange of the simulated chips.
    explicit Simulator(const Options &options);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Opens the terminal and starts serving; throws std::runtime_error if it cannot.
    void start();
    // Stops serving and closes the terminal; the camera's state stays readable.
    void stop();

    // The terminal side's path, for the tool to open; empty before start().
    std::string terminalPath() const;

    Bytes serialNumber() const;
    std::uint8_t registerValue(std::uint8_t reg) const;
    // Where the line leads, over the ISP's bypass too.
    Route route() const;
    bool downloadMode() const;
    // The ISP's flash from address 0 up to the end of what was written since the last erase.
    Bytes ispFlash() const;
    IspState ispState() const;
    std::vector<TraceEvent> trace() const;

    // Writes what the camera holds into dir (created if missing): serial.txt, the serial
    // number's bytes; isp.bin, ispFlash(). Throws std::runtime_error if it cannot.
    void saveState(const std::string &dir) const;

    // The names --fault accepts.
    static std::vector<std::string> exchanges();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace camsim
