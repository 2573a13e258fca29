#pragma once

#include "sim/component.h"
#include "sim/trace.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace camsim {

class MainController;

// The simulator's end of the terminal.
class Port
{
public:
    // The speed the tool's side receives at now.
    virtual int toolSpeed() const = 0;
    // Writes what the terminal accepts now and returns that count.
    virtual std::size_t write(const std::uint8_t *data, std::size_t size) = 0;

protected:
    ~Port() = default;
};

// The camera's side of the line: the main controller's switch, which takes control frames off
// the line, and the route to the chip that hears everything else. The route starts at the main
// controller and follows each chip's bridge (onward()); a bridge that has just opened settles
// before the chip behind it is told and hears anything. Not thread-safe; the simulator calls it
// from its own thread only.
class Router : public Line
{
public:
    using Clock = std::chrono::steady_clock;

    // A control frame starts with an AA that follows this much silence from the tool.
    static constexpr std::chrono::milliseconds silence{100};
    // The rest of a frame follows its AA within this time, or the bytes were not a frame.
    static constexpr std::chrono::milliseconds frameTime{50};
    // Real-time mode hands the tool's bytes on at most this long after they have crossed, and
    // the last of them as soon as it has: fewer wake-ups, no delay to what answers a write.
    static constexpr std::chrono::milliseconds inputBatch{1};

    // `clock` is the camera's (Options::clock); empty for the system's.
    Router(Trace &trace, Port &port, bool realtime, std::function<Clock::time_point()> clock = {});

    // The chip that serves a route. The main controller's also takes the control frames.
    void attach(Route route, Component &component);

    // Bytes the tool wrote while its side was at lineSpeed. In real-time mode each byte is
    // timed as it would finish crossing the line, and service() hands them on.
    void receive(const std::uint8_t *data, std::size_t size, int lineSpeed);
    // The tool's side changed its speed while bytes it wrote were still to cross: in real-time
    // mode, those that have not begun to cross go at the new speed, as a UART set without
    // waiting for its output sends them.
    void toolSpeedChanged(int lineSpeed);
    // Does what is due now. Returns when something else is due, if anything is.
    std::optional<Clock::time_point> service();
    // Output is due but the terminal accepts no more for now.
    bool outputBlocked() const { return blocked_; }
    // Where the line leads now: the main controller's route, and on over each chip's bridge,
    // including one that is still settling.
    Route route() const { return settling_ ? settling_->route : chain_.back(); }
    // A bridge on the way is still coming up: what the tool sends is lost.
    bool settling() const { return settling_.has_value(); }
    // Follows the bridges from the main controller, tells each chip the line has newly come to
    // (after its bridge has settled) and notes the route if it changed.
    void followRoute();

    void send(const Component &from, const Bytes &bytes) override;
    TimerId after(int ms, std::function<void()> fn) override;
    TimerId afterMicroseconds(std::int64_t us, std::function<void()> fn) override;
    void cancel(TimerId id) override;
    int busy(int ms) const override { return realtime_ ? ms : 0; }
    Clock::time_point now() const override { return eventTime(); }
    void note(const std::string &text) override { trace_.note(text); }
    void tell(const Component &from, Route to, Event event) override;

private:
    struct Received {
        std::uint8_t byte;
        int speed;
        Clock::time_point at; // when it has crossed the line
    };
    struct Outgoing {
        std::uint8_t byte;
        int speed;
        const Component *from;
        Clock::time_point due;
    };
    struct Timer {
        Clock::time_point due;
        TimerId id; // also the order among timers due at once
        std::function<void()> fn;
    };
    struct Settling {
        Route route;
        int ms;
        TimerId timer;
    };

    // The switch listens at 115200 like the frames it takes.
    static std::uint8_t heardBySwitch(const Received &r)
    {
        return r.speed == fastBaud ? r.byte : garble(r.byte);
    }
    void take(const std::vector<Received> &bytes);
    void takeDue(Clock::time_point until);
    void pass(std::vector<Received> &bytes);
    void deliver(Bytes bytes, int speed);
    void bridgeUp();
    void noteRoute();
    Component *component(Route route) const { return components_[std::size_t(route)]; }
    void finishFrame();
    void releaseHeld(const std::string &why);
    void writeDue();
    // When the bytes or the timer being handled fell due; later waits and replies count from
    // there, so that the simulator's own wake-up delays do not add up.
    Clock::time_point eventTime() const { return event_ ? *event_ : clockNow(); }
    Clock::time_point clockNow() const { return clock_ ? clock_() : Clock::now(); }

    Trace &trace_;
    Port &port_;
    bool realtime_;
    std::function<Clock::time_point()> clock_;
    MainController *controller_ = nullptr;
    std::array<Component *, routeCount> components_{};
    std::deque<Received> input_; // real-time mode: bytes still crossing the line
    Clock::time_point inputFree_;
    std::optional<Clock::time_point> lastByte_;
    std::vector<Received> held_;
    Clock::time_point heldSince_;
    std::deque<Outgoing> output_;
    Clock::time_point lineFree_;
    bool blocked_ = false;
    std::vector<Timer> timers_;
    std::optional<Clock::time_point> event_;
    TimerId lastTimer_ = 0;
    // The routes the line has come to, from the main controller on, each chip told.
    std::vector<Route> chain_{Route::MainController};
    std::optional<Settling> settling_; // the bridge coming up after chain_.back()
    std::string lastRoute_;
};

} // namespace camsim
