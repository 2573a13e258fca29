#pragma once

#include "sim/wire.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace camsim {

class Component;

// How a chip starts after a reset.
enum class BootMode { Application, BootLoader };

// What one chip tells another, e.g. the ISP telling the Motor to restart into its boot loader.
struct Event {
    enum class Kind {
        Reset,       // restart now, in `mode`
        SetBootMode, // start in `mode` from the next reset on
    };
    Kind kind = Kind::Reset;
    BootMode mode = BootMode::Application;
    Route from = Route::MainController; // filled in by the line
};

// "reset into the boot loader", for the trace.
std::string describe(const Event &event);

// A bridge a chip has opened: the line leads on from it to `to` once `settleMs` have passed;
// bytes sent to `to` before then are lost.
struct Bridge {
    Route to;
    int settleMs = 0;
};

// The line as a chip sees it: it answers through it, asks it for time and reaches other chips
// through it.
class Line
{
public:
    using TimerId = std::uint64_t; // never 0

    // Sends bytes to the tool at the sender's current speed. A chip the line is not routed to
    // is not heard.
    virtual void send(const Component &from, const Bytes &bytes) = 0;
    // Runs fn after ms milliseconds on the simulator's thread, unless cancelled first.
    virtual TimerId after(int ms, std::function<void()> fn) = 0;
    // The same to the microsecond, for device times shorter than a millisecond.
    virtual TimerId afterMicroseconds(std::int64_t us, std::function<void()> fn) = 0;
    // A timer that has run or was cancelled already is ignored.
    virtual void cancel(TimerId id) = 0;
    // How long a device is busy with something that takes ms on the camera: ms in real-time
    // mode, 0 otherwise.
    virtual int busy(int ms) const = 0;
    // The camera's time now: when the bytes or the timer being handled fell due.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void note(const std::string &text) = 0;
    // Hands the event to the chip behind `to` once the sender's current step is done; noted in
    // the trace, and only noted when no chip serves that route.
    virtual void tell(const Component &from, Route to, Event event) = 0;

protected:
    ~Line() = default;
};

// One pending callback at a time, cancelled when restarted, cancelled or destroyed: work held
// over from an earlier session can then never run.
class Timer
{
public:
    explicit Timer(Line &line) : line_(line) {}
    ~Timer() { cancel(); }
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    void start(int ms, std::function<void()> fn) { startMicroseconds(ms * 1000LL, std::move(fn)); }
    void startMicroseconds(std::int64_t us, std::function<void()> fn)
    {
        cancel();
        id_ = line_.afterMicroseconds(us, [this, fn = std::move(fn)] {
            id_ = 0;
            fn();
        });
    }
    void cancel()
    {
        if (id_)
            line_.cancel(id_);
        id_ = 0;
    }
    bool pending() const { return id_ != 0; }

private:
    Line &line_;
    Line::TimerId id_ = 0;
};

// Where a chip writes what it holds when the simulator saves the camera's state.
class StateDir
{
public:
    explicit StateDir(std::string path) : path_(std::move(path)) {}
    // Writes dir/name; throws std::runtime_error if it cannot.
    void write(const std::string &name, const Bytes &bytes) const;

private:
    std::string path_;
};

// One chip of the camera behind the router. Every call comes from the simulator's thread.
class Component
{
public:
    virtual ~Component() = default;
    // Name in the trace.
    virtual const char *name() const = 0;
    // The speed it listens and answers at now.
    virtual int speed() const = 0;
    // Bytes from the tool as this chip hears them (already garbled if the speeds differ).
    // Returns how many it took: all of them, unless it has just opened a bridge, in which case
    // the rest goes on along the new route.
    virtual std::size_t onBytes(const Bytes &bytes) = 0;
    // The line has just come to this chip, from the main controller or over a bridge that is
    // now up.
    virtual void routed() {}
    // The bridge this chip has opened, if any; the chip itself then hears nothing.
    virtual std::optional<Bridge> onward() const { return std::nullopt; }
    // Another chip tells it something.
    virtual void onEvent(const Event &) {}
    // Writes what the chip holds into the state directory.
    virtual void saveState(const StateDir &) const {}
};

} // namespace camsim
