#pragma once

#include "sim/wire.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace camsim {

// One line of the trace: bytes that crossed the line, or a note about the camera's state.
struct TraceEvent {
    enum class Kind { ToolToCam, CamToTool, Note };

    double seconds = 0; // since the simulator started
    Kind kind = Kind::Note;
    int lineSpeed = 0; // the tool's speed when the bytes crossed
    std::string who;   // the receiver or sender: mc, switch, isp, ...
    Bytes bytes;
    std::string remark; // for bytes: what went wrong with them; for a note: its text

    // "   12.345 tool>cam 9600 mc 81 09 04 06 FF", "   12.345 # register 80 = 80"
    std::string line() const;
};

class Trace
{
public:
    using Clock = std::chrono::steady_clock;

    // `clock` is the camera's (Options::clock); empty for the system's.
    explicit Trace(bool keepEvents, std::function<Clock::time_point()> clock = {})
        : keep_(keepEvents), clock_(std::move(clock)), start_(now())
    {
    }
    ~Trace();
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

    // Also writes every line to the file; throws std::runtime_error if it cannot be created.
    void writeTo(const std::string &path);
    void setStart(Clock::time_point start) { start_ = start; }

    void bytes(TraceEvent::Kind kind, int lineSpeed, const std::string &who, const Bytes &bytes,
               const std::string &remark = {});
    void note(const std::string &text);
    // Notes made until it is reset are stamped `at` (never before the line above them) rather
    // than when they are made: what a timer does is then noted when it fell due, which the
    // simulator's own wake-up delay does not shift.
    void stampNotesAt(std::optional<Clock::time_point> at) { notesAt_ = at; }
    // Holds back what is traced until release(), which traces the bytes a chip took first,
    // stamped with the time of hold(): the trace then shows bytes before what they caused,
    // although how many the chip took is known only afterwards.
    void hold();
    // Bytes that are empty trace no line of their own.
    void release(TraceEvent::Kind kind, int lineSpeed, const std::string &who, const Bytes &bytes,
                 const std::string &remark = {});

    const std::vector<TraceEvent> &events() const { return events_; }

private:
    void add(TraceEvent event);
    // Traces an event already stamped, or holds it back while holding.
    void keep(TraceEvent event);
    void write(TraceEvent event);

    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    bool keep_;
    std::function<Clock::time_point()> clock_;
    bool holding_ = false;
    Clock::time_point heldAt_;
    std::vector<TraceEvent> held_;
    std::FILE *file_ = nullptr;
    Clock::time_point start_;
    std::optional<Clock::time_point> notesAt_;
    double last_ = 0; // the stamp of the latest line
    std::vector<TraceEvent> events_;
};

} // namespace camsim
