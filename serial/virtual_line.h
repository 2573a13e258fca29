#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

// For tests only: a serial line inside the process, with the far end's device on it and one
// clock for both, on which time moves only when the tool waits. Time then jumps to the next
// thing that happens (a byte that has crossed, something the device has due, the end of the
// wait), so that protocol time is exact to the microsecond, takes no real time and does not
// depend on the machine's load: the same test gives the same bytes at the same times every run.
//
// Bytes take their time at the line's speed, ten bits a byte. A device that says it times its
// bytes itself (the camera simulator does) is handed each of the tool's bytes as it begins to
// cross and its own bytes reach the tool at once. The tool's side has one port, named
// portName(). Every call takes the line's lock, so any thread may use it.
//
// The line is as unkind as a real port: the output queue holds outputRoom() bytes, so a longer
// write is taken in part and the rest must wait for room; a change of speed applies to the bytes
// still queued, which then reach the device at the new speed (garbled, for a device that listens
// at the old one); and an unplugged adapter can fail every read and write.
class VirtualLine final : public SerialPlatform
{
public:
    // The far end: told of the tool's bytes as they finish crossing, asked when it next has
    // something to do, and run then. It reads the time with VirtualLine::time().
    class Device
    {
    public:
        // The bytes, in order, with the speed the tool sent them at.
        virtual void fromTool(const std::uint8_t *data, std::size_t size, int speed) = 0;
        virtual std::optional<TimePoint> due() const = 0;
        // Does what is due at the line's time.
        virtual void service() = 0;
        // For a device that paces the tool's bytes itself: the tool's port changed its speed
        // while bytes were still queued, and those not yet begun go at `speed`.
        virtual void toolSpeedChanged(int speed) { (void)speed; }

    protected:
        ~Device() = default;
    };

    // How the far end goes: the device falls silent while the port stays (a camera switched
    // off), or the adapter goes with it, so that the port fails every read and write, reports a
    // hang-up and no longer opens.
    enum class Unplug { Silent, Fails };

    // What a USB adapter's driver queues for sending, as the kernel's buffer of a serial port.
    static constexpr int kOutputRoom = 4096;
    // The room that a wait for output waits for, at most.
    static constexpr int kWriteWakeUp = 256;

    // A tool that keeps asking the line for something without time moving is spinning. After
    // this many such calls in a row the line says so on standard error and aborts the test;
    // a real protocol waits long before.
    static constexpr int kSpinCalls = 200000;

    explicit VirtualLine(std::string portName = "virtual-camera");
    ~VirtualLine() override = default;

    const std::string &portName() const { return name; }
    // `paces`: the device times its own bytes, both ways, so the line hands them on at once.
    void attach(Device &device, bool paces);
    // The device is gone, as if unplugged: it hears nothing more and says nothing more.
    void unplug(Unplug how = Unplug::Silent);
    // Bytes the output queue takes before a write is taken in part.
    int outputRoom() const { return kOutputRoom; }

    // For the device: sends bytes towards the tool, at the device's speed.
    void toTool(const std::uint8_t *data, std::size_t size, int speed);
    // The speed the tool's port is set to (0 while it is closed).
    int toolSpeed() const;
    TimePoint time() const;
    // Time since the line was made.
    Clock::duration elapsed() const;
    // Lets time pass with no tool waiting, e.g. for a test that plays the tool itself; with
    // `done`, only until it holds, which is looked at whenever something has happened.
    void runUntil(TimePoint when, const std::function<bool()> &done = {});
    // Held while the tool or the device works on the line; a test that looks at the device
    // from another thread takes it too.
    std::recursive_mutex &mutex() const { return lock; }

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
    void drainOutput(serial_port *port, std::chrono::milliseconds timeout) override;
    void waitEvent(serial_port *port, std::chrono::milliseconds timeout) override;

private:
    struct InFlight {
        std::uint8_t byte;
        int speed;
        TimePoint start; // when it begins to cross
        TimePoint at;    // when it has crossed
    };

    // Runs the device and the line until `until`, or until `done` holds.
    // A `done` that looks at the output queue names the level it waits for, so that time jumps
    // straight to the crossing that brings the queue there; kNoOutput: it looks at input only.
    static constexpr int kNoOutput = -1;
    static constexpr int kEveryByte = 1 << 30;
    void advance(TimePoint until, const std::function<bool()> &done, int outputLevel = kEveryByte);
    // Hands the device the tool's bytes that have reached it and forgets those that have
    // crossed. A device that paces the bytes itself has each write whole at once.
    void deliverCrossed();
    int arrived() const;
    // The tool's bytes not yet crossed.
    int unsent();
    // A call of the tool's; counts the calls that come while time stands still.
    void toolCall();

    std::string name;
    mutable std::recursive_mutex lock;
    const TimePoint origin;
    TimePoint clock;
    Device *device = nullptr;
    bool devicePaces = false;
    bool open_ = false;
    bool portFails = false;
    int speed = 0;
    // The tool's bytes until they have crossed; the first `handed` of them the device has.
    std::deque<InFlight> toDevice;
    std::size_t handed = 0;
    std::deque<InFlight> toToolQueue;
    TimePoint toDeviceFree, toToolFree; // when each direction's last byte has crossed
    TimePoint spinSince;
    int stillCalls = 0;
};
