#pragma once

#include "serial/channel.h"
#include "serial/platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class Serial;

// The line of the fuzz build: a platform on which the far end sends the fuzz input, under the
// worker's own Serial and channel, so that the protocols meet the reads the channel gives in
// production (a short count after its wait when nothing more comes) and run their retry loops.
//
// The input is what the far end sends, in order, each time once the tool's last byte has
// crossed the line. A purge of the tool's input drops none of it, as if the far end always
// answered after the purge, so that every byte of the input reaches a read. The line has a clock
// of its own that moves only when the tool waits, so that silence reads as nothing after the
// channel's wait and every time limit runs out without the fuzzer waiting; a tool that keeps
// calling without time moving or a byte being read spins, and aborts the run as a finding.
class FuzzLine final : public SerialPlatform
{
public:
    static constexpr int kSpinCalls = 200000;

    // Puts `worker` on this line for the line's lifetime, its port open from the first serve on.
    explicit FuzzLine(Serial &worker);
    ~FuzzLine() override;
    FuzzLine(const FuzzLine &) = delete;
    FuzzLine &operator=(const FuzzLine &) = delete;

    // A fresh line for one input: the clock at its origin, the port opened anew at the legs'
    // speed, and `data` what the far end will send.
    void serve(const uint8_t *data, size_t size);

    TimePoint now() override;
    void sleepUntil(TimePoint when) override;
    serial_port *open(const std::string &name, std::string &why) override;
    void close(serial_port *port) override;
    bool setFormat(serial_port *port, int baudRate) override;
    void purge(serial_port *port, unsigned what) override;
    void clearDtr(serial_port *port) override;
    int inputQueued(serial_port *port) override;
    int read(serial_port *port, unsigned char *buffer, int length) override;
    int write(serial_port *port, const unsigned char *data, unsigned length) override;
    void waitInput(serial_port *port, std::chrono::milliseconds timeout) override;
    void waitOutput(serial_port *port, std::chrono::milliseconds timeout) override;
    int outputQueued(serial_port *port) override;
    bool failed(serial_port *port) override;
    void releaseOutput(serial_port *port, std::chrono::milliseconds timeout) override;
    void waitEvent(serial_port *port, std::chrono::milliseconds timeout) override;
    void drainOutput(serial_port *port, std::chrono::milliseconds timeout) override;

private:
    // Bytes of the input the tool may read now.
    int arrived() const;
    // A call of the tool's; counts those that come while nothing moves.
    void toolCall();

    Serial &worker;
    SerialChannel channel;
    const uint8_t *pending = nullptr;
    size_t left = 0;
    TimePoint clock;
    TimePoint sent; // when the tool's last byte has crossed
    std::chrono::microseconds byteTime{0};
    TimePoint stillAt;
    size_t stillLeft = 0;
    int stillCalls = 0;
};
