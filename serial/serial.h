#pragma once

#include "serial/platform.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

class SerialChannel;

// What the line operations throw once a stop has been asked for: the exchange under way ends at
// its next read, write, purge or change of speed, and the run takes its failure path.
struct JobInterrupted {
};

// What the line operations throw once the port has failed for good (an adapter pulled out), as
// long as a stop would be honoured: the exchange under way ends at once, not at its time limit,
// and the run takes its failure path.
struct PortLost {
};

// The worker's one way to the camera. The port itself lives in a channel slot
// that the run owns and binds here before opening; unbound or closed, every
// operation gives its not-open result.
class Serial
{
public:
    void bindHandleSlot(SerialChannel *slot) { handleSlot = slot; }

    bool openPort(QString portName, int baudRate);
    bool setBaudRate(int baudRate);
    int closePort();
    int writeBytes(const unsigned char *data, unsigned length);
    int readBytes(unsigned char *buffer, int length);
    int purgeBuffers(int transmitMode, int receivePurge);

    // A wait for the camera's answer ended without it: the answer may still come, late.
    void answerOverdue() { overdueSends = kOverdueSends; }
    // Before a protocol sends: while an answer is overdue, lets the line fall quiet and empties
    // the input (SerialChannel::discardLate), so that a late answer is never read as the answer
    // to what is sent now. A late answer may be taken by the very next try, whose own answer then
    // follows it: so the two sends after a wait that ended without its answer both discard.
    void discardLateAnswers();

    // The line's clock, which every pause and time limit of the protocols runs on: the
    // system's monotonic clock unless a test has put a virtual line in its place. The run's
    // channel is made on the same platform.
    void usePlatform(SerialPlatform &platform) { linePlatform = &platform; }
    SerialPlatform &platform() const { return *linePlatform; }
    // The time on the line's clock, from an origin of its own: only differences mean anything.
    SerialPlatform::TimePoint now() const;
    // Blocks the worker for ms milliseconds of the line's clock; a stop is seen at the next
    // exchange, as before.
    void pause(int ms);

    // From any thread: the line operations throw JobInterrupted from now on, as long as the stop
    // is honoured, until the job ends; asked before a job starts, it stops the job at its first
    // exchange. A single read waits at most its own short time before the next one throws.
    void requestStop() { stopAsked.store(true); }
    bool stopRequested() const { return stopAsked.load(); }

protected:
    // The end of a job.
    void clearStopRequest() { stopAsked.store(false); }
    // While not honoured, a stop request leaves the line alone: the frames that return the
    // camera to its normal mode must go out however the run ended.
    void honourStop(bool honour) { stopHonoured = honour; }

private:
    void throwIfStopped() const;
    void throwIfLost() const;
    static constexpr int kOverdueSends = 2;

    SerialChannel *handleSlot = nullptr;
    SerialPlatform *linePlatform = &systemPlatform();
    std::atomic<bool> stopAsked{false};
    bool stopHonoured = true;
    int overdueSends = 0;
};

// Milliseconds since it was started, on a line's clock.
class LineTimer
{
public:
    explicit LineTimer(const Serial &serial) : serial(serial), started(serial.now()) {}
    std::int64_t elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(serial.now() - started)
            .count();
    }

private:
    const Serial &serial;
    SerialPlatform::TimePoint started;
};
