#pragma once

#include <QString>

#include <atomic>

class SerialChannel;

// What the line operations throw once a stop has been asked for: the exchange under way ends at
// its next read, write, purge or change of speed, and the run takes its failure path.
struct JobInterrupted {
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

    SerialChannel *handleSlot = nullptr;
    std::atomic<bool> stopAsked{false};
    bool stopHonoured = true;
};
