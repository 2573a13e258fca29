/*
 * Carries bytes between the tool's port and the chip that has the line, and keeps the times at
 * which they happen. Input runs from receive through take, which picks out control frames, to pass
 * and deliver; replies run from send through output_ to writeDue. A control frame writes a
 * controller register, and followRoute then rebuilds the chain of chips. service works off due
 * bytes and timers in order of time and returns when it next needs to run. The main controller
 * must be attached before the first control frame, which goes straight to controller_.
 */
#include "sim/router.h"

#include "sim/main_controller.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

namespace camsim {

namespace {

Router::Clock::duration byteTime(int speed)
{
    // The lower bound of 1 avoids a division by zero when no speed is set.
    return std::chrono::duration_cast<Router::Clock::duration>(
        std::chrono::nanoseconds(bitsPerByte * 1000000000LL / std::max(speed, 1)));
}

const char notFollowed[] = "AA after silence not followed by a frame: passed on";

Bytes garbled(const Bytes &bytes)
{
    Bytes out(bytes.size());
    std::transform(bytes.begin(), bytes.end(), out.begin(), garble);
    return out;
}

} // namespace

Router::Router(Trace &trace, Port &port, bool realtime, std::function<Clock::time_point()> clock)
    : trace_(trace), port_(port), realtime_(realtime), clock_(std::move(clock))
{
}

void Router::attach(Route route, Component &component)
{
    components_[std::size_t(route)] = &component;
    // Casting to a reference throws std::bad_cast if something other than a MainController is
    // attached to this route.
    if (route == Route::MainController)
        controller_ = &dynamic_cast<MainController &>(component);
}

void Router::receive(const std::uint8_t *data, std::size_t size, int lineSpeed)
{
    const auto now = clockNow();
    // Without pacing, the bytes of one call share one time and are taken at once, so a silence can
    // be seen between calls but not within one.
    if (!realtime_) {
        std::vector<Received> bytes;
        for (std::size_t i = 0; i < size; ++i)
            bytes.push_back({data[i], lineSpeed, now});
        take(bytes);
        return;
    }
    // The terminal hands over at once what a UART receives bit by bit, one byte after another.
    auto at = std::max(now, inputFree_);
    for (std::size_t i = 0; i < size; ++i) {
        // A byte falls due when its last bit is in. inputFree_ carries the end over to the next
        // call, so two quick calls queue up instead of overlapping.
        at += byteTime(lineSpeed);
        input_.push_back({data[i], lineSpeed, at});
    }
    inputFree_ = at;
}

void Router::toolSpeedChanged(int lineSpeed)
{
    const auto now = clockNow();
    auto free = now;
    for (Received &r : input_) {
        // A byte whose first bit came before now is already on the wire and keeps its speed and
        // time. The later ones are laid out anew behind it at the new speed.
        if (r.at - byteTime(r.speed) < now) {
            free = std::max(free, r.at);
            continue;
        }
        r.speed = lineSpeed;
        r.at = free + byteTime(lineSpeed);
        free = r.at;
    }
    if (!input_.empty())
        inputFree_ = std::max(now, input_.back().at);
}

void Router::takeDue(Clock::time_point until)
{
    std::vector<Received> bytes;
    for (; !input_.empty() && input_.front().at <= until; input_.pop_front())
        bytes.push_back(input_.front());
    take(bytes);
}

void Router::take(const std::vector<Received> &bytes)
{
    std::vector<Received> plain;
    for (const Received &r : bytes) {
        // Checked before the new byte is looked at: an expired start of a frame is passed on
        // first, and this byte may then begin a frame of its own. Nothing joins plain while a
        // frame is held, so the order of bytes is kept.
        if (!held_.empty() && r.at - heldSince_ >= frameTime)
            releaseHeld(notFollowed);
        // The very first byte counts as coming after silence. Bytes of a frame update lastByte_
        // too, so a second frame needs its own pause.
        const bool afterSilence = !lastByte_ || r.at - *lastByte_ >= silence;
        lastByte_ = r.at;
        if (!held_.empty()) {
            held_.push_back(r);
            // Until four bytes are in, they are held whatever their values; the check decides
            // afterwards.
            if (held_.size() == 4)
                finishFrame();
        } else if (afterSilence && heardBySwitch(r) == 0xAA) {
            // What came before belongs to the route as it is now, before the frame changes it.
            pass(plain);
            held_.push_back(r);
            heldSince_ = r.at;
        } else {
            plain.push_back(r);
        }
    }
    pass(plain);
}

void Router::finishFrame()
{
    std::uint8_t seen[4];
    Bytes raw;
    bool allFast = true;
    for (std::size_t i = 0; i < 4; ++i) {
        seen[i] = heardBySwitch(held_[i]);
        raw.push_back(held_[i].byte);
        allFast = allFast && held_[i].speed == fastBaud;
    }
    // The order is AA, check, register, value. Setting 0x42 to 0xDF needs the check 42 ^ DF ^ AA =
    // 37, so the frame is AA 37 42 DF.
    if (seen[1] != (seen[2] ^ seen[3] ^ 0xAA)) {
        releaseHeld("AA after silence with a wrong check: not a control frame");
        return;
    }
    // The trace gets the bytes as the tool sent them, while the register gets them as the switch
    // heard them.
    trace_.bytes(TraceEvent::Kind::ToolToCam, held_[0].speed, "switch", raw,
                 allFast ? "" : "garbled: the switch listens at 115200");
    held_.clear();
    char text[40];
    std::snprintf(text, sizeof text, "register %02X = %02X", seen[2], seen[3]);
    trace_.note(text);
    controller_->writeRegister(seen[2], seen[3]);
    // The register write alone moves nothing; the line changes hands here.
    followRoute();
}

void Router::releaseHeld(const std::string &why)
{
    trace_.note(why);
    std::vector<Received> bytes;
    // Emptied before delivery, so that whatever the bytes set off finds no frame still held.
    bytes.swap(held_);
    pass(bytes);
}

void Router::pass(std::vector<Received> &bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        Bytes run;
        const int speed = bytes[i].speed;
        for (; i < bytes.size() && bytes[i].speed == speed; ++i)
            run.push_back(bytes[i].byte);
        // The run counts as happening when its last byte is in. Replies and timers that the chip
        // starts are reckoned from there, not from when this code got to run.
        event_ = bytes[i - 1].at;
        deliver(run, speed);
        event_.reset();
    }
    bytes.clear();
}

void Router::deliver(Bytes bytes, int speed)
{
    // Goes round again when a chip takes part of the bytes and hands the line on: the rest goes to
    // the new end of the chain, at that chip's speed.
    while (!bytes.empty()) {
        const Route now = route();
        Component *chip = component(now);
        if (settling_) {
            trace_.bytes(TraceEvent::Kind::ToolToCam, speed, routeName(now), bytes,
                         "bridge settling: lost");
            return;
        }
        if (!chip) {
            trace_.bytes(TraceEvent::Kind::ToolToCam, speed, routeName(now), bytes,
                         "no component: dropped");
            return;
        }
        // Read before onBytes, because the bytes themselves may change the chip's speed.
        const int listens = chip->speed();
        const std::string remark = listens == speed ? ""
                                                    : "garbled: " + std::string(chip->name()) +
                                                          " listens at " + std::to_string(listens);
        // How many bytes belong in the trace entry is known once onBytes has returned, hence the
        // hold before and the release after.
        trace_.hold();
        // The bound protects the erase below from a chip that reports more than it was given.
        const std::size_t taken =
            std::min(chip->onBytes(listens == speed ? bytes : garbled(bytes)), bytes.size());
        trace_.release(TraceEvent::Kind::ToolToCam, speed, chip->name(),
                       Bytes(bytes.begin(), bytes.begin() + std::ptrdiff_t(taken)), remark);
        bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(taken));
        followRoute();
        if (!bytes.empty() && route() == now && !settling_) {
            // Only a chip that hands the line on leaves bytes; these would go round for ever.
            trace_.bytes(TraceEvent::Kind::ToolToCam, speed, chip->name(), bytes,
                         "not taken: dropped");
            return;
        }
    }
}

void Router::send(const Component &from, const Bytes &bytes)
{
    // Only the chip at the end of the route can reach the tool, and nobody can while a bridge
    // settles.
    if (component(route()) != &from || settling_) {
        trace_.bytes(TraceEvent::Kind::CamToTool, port_.toolSpeed(), from.name(), bytes,
                     "not routed: lost");
        return;
    }
    const auto now = eventTime();
    auto due = realtime_ ? std::max(now, lineFree_) : now;
    for (auto b : bytes) {
        if (realtime_)
            due += byteTime(from.speed());
        // Speed and sender are stored with the byte, as the chip may switch speed or lose the line
        // before it is written.
        output_.push_back({b, from.speed(), &from, due});
    }
    lineFree_ = due;
    // With the port blocked the bytes just queue up; service tries again.
    if (!blocked_)
        writeDue();
}

Line::TimerId Router::after(int ms, std::function<void()> fn)
{
    return afterMicroseconds(ms * 1000LL, std::move(fn));
}

Line::TimerId Router::afterMicroseconds(std::int64_t us, std::function<void()> fn)
{
    // Ids rise, so timers due at the same moment run in the order they were set.
    timers_.push_back({eventTime() + std::chrono::microseconds(us), ++lastTimer_, std::move(fn)});
    return lastTimer_;
}

void Router::cancel(TimerId id)
{
    // An id that has already run or been cancelled matches nothing and is ignored.
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [id](const Timer &timer) { return timer.id == id; }),
                  timers_.end());
}

void Router::tell(const Component &from, Route to, Event event)
{
    for (std::size_t i = 0; i < components_.size(); ++i) {
        if (components_[i] == &from)
            event.from = Route(i);
    }
    // After the sender's current step, so that no chip runs inside another.
    after(0, [this, to, event] {
        Component *chip = component(to);
        trace_.note(std::string(routeName(event.from)) + " tells " + routeName(to) + ": " +
                    describe(event) + (chip ? "" : " (no component)"));
        if (chip)
            chip->onEvent(event);
    });
}

std::optional<Router::Clock::time_point> Router::service()
{
    // Bytes and timers in the order they fall due.
    for (;;) {
        const auto now = clockNow();
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->due <= now &&
                (due == timers_.end() || std::tie(it->due, it->id) < std::tie(due->due, due->id)))
                due = it;
        }
        const auto until = due == timers_.end() ? now : due->due;
        // Bytes due by the timer's moment go first, also at the very same time. They may set or
        // cancel timers, so the search starts over.
        if (!input_.empty() && input_.front().at <= until) {
            takeDue(until);
            continue;
        }
        if (due == timers_.end())
            break;
        // Moved out and erased before the call, since fn may add or cancel timers and so
        // invalidate the iterator.
        auto fn = std::move(due->fn);
        // The due time, not the present: if a 20 ms timer runs 3 ms late and sets one of 50 ms,
        // that one falls due at 70 ms, not 73, and delays do not add up.
        event_ = due->due;
        trace_.stampNotesAt(event_);
        timers_.erase(due);
        fn();
        trace_.stampNotesAt(std::nullopt);
        event_.reset();
        followRoute();
    }
    if (!held_.empty() && clockNow() - heldSince_ >= frameTime)
        releaseHeld(notFollowed);
    writeDue();

    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    for (const auto &timer : timers_)
        consider(timer.due);
    if (!held_.empty())
        consider(heldSince_ + frameTime);
    // Wakes once for a batch instead of for each byte, but no later than the last byte's time. The
    // bytes keep their own due times.
    if (!input_.empty())
        consider(std::min(input_.front().at + inputBatch, input_.back().at));
    // Blocked output gives no time: its due time has passed, and the caller would wake at once
    // over and over.
    if (!blocked_ && !output_.empty())
        consider(output_.front().due);
    return next;
}

void Router::writeDue()
{
    blocked_ = false;
    const auto now = clockNow();
    while (!output_.empty() && output_.front().due <= now) {
        const Component *from = output_.front().from;
        const int speed = output_.front().speed;
        Bytes raw;
        // One write covers bytes of one sender at one speed, so that a single garbling decision
        // and trace entry fit them all.
        for (std::size_t i = 0; i < output_.size() && output_[i].due <= now &&
                                output_[i].from == from && output_[i].speed == speed;
             ++i)
            raw.push_back(output_[i].byte);

        const int lineSpeed = port_.toolSpeed();
        const bool wrongSpeed = lineSpeed != speed;
        const Bytes wire = wrongSpeed ? garbled(raw) : raw;
        const std::size_t written = port_.write(wire.data(), wire.size());
        if (written) {
            trace_.bytes(TraceEvent::Kind::CamToTool, lineSpeed, from->name(),
                         Bytes(raw.begin(), raw.begin() + std::ptrdiff_t(written)),
                         wrongSpeed ? "garbled: " + std::string(from->name()) + " sends at " +
                                          std::to_string(speed)
                                    : "");
            output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(written));
        }
        // The port took less than offered. The rest stays at the front of the queue, in order, for
        // the next attempt.
        if (written < raw.size()) {
            blocked_ = true;
            return;
        }
    }
}

void Router::followRoute()
{
    // Rebuilt from the controller on each call and compared with chain_, what the chips were last
    // told. Chips in the part that has not changed are not told again.
    std::vector<Route> chain{Route::MainController};
    bool known = true; // the chain so far is the one the chips have been told of
    for (;;) {
        const Component *chip = component(chain.back());
        const std::optional<Bridge> bridge = chip ? chip->onward() : std::nullopt;
        if (!bridge)
            break;
        known = known && chain.size() < chain_.size() && chain_[chain.size()] == bridge->to;
        if (!known && bridge->settleMs > 0) {
            // This runs after each delivery and timer, so a bridge already settling at the same
            // place must keep its timer; restarting it would put off its end with each byte.
            const bool stillComing =
                settling_ && settling_->route == bridge->to && chain.size() == chain_.size();
            if (!stillComing) {
                if (settling_)
                    cancel(settling_->timer);
                settling_ = Settling{bridge->to, bridge->settleMs,
                                     after(bridge->settleMs, [this] { bridgeUp(); })};
            }
            // Ends before the settling bridge; bridgeUp adds the chip behind it when the time is
            // over.
            chain_ = chain;
            noteRoute();
            return;
        }
        chain.push_back(bridge->to);
        if (!known) {
            // Before it is told, so that it can answer at once. A chip the line comes to anew
            // closes the bridge it may have left open, before its own bridge is asked for.
            chain_ = chain;
            if (settling_)
                cancel(settling_->timer);
            settling_.reset();
            if (Component *next = component(bridge->to))
                next->routed();
        }
    }
    // The bridge that was settling, if any, has closed.
    if (settling_)
        cancel(settling_->timer);
    settling_.reset();
    chain_ = chain;
    noteRoute();
}

void Router::bridgeUp()
{
    const Route up = settling_->route;
    // Cleared first, and the chain extended before routed, because send drops whatever a chip says
    // while a bridge settles or before it is on the route.
    settling_.reset();
    chain_.push_back(up);
    if (Component *chip = component(up))
        chip->routed();
    // The chip just reached may have a bridge of its own, so the chain is followed further.
    followRoute();
}

void Router::noteRoute()
{
    const Route now = route();
    const Component *chip = component(now);
    std::string text = std::string("route ") + routeName(now);
    if (settling_)
        text += ": bridge settling for " + std::to_string(settling_->ms) + " ms";
    else
        text += chip ? " at " + std::to_string(chip->speed()) : " (no component)";
    // Called after each delivery, so an unchanged route must stay quiet. The speed is part of the
    // text: a new speed on the same route is noted too.
    if (text != lastRoute_) {
        lastRoute_ = text;
        trace_.note(text);
    }
}

} // namespace camsim
