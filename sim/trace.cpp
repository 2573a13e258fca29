/*
 * Stamps events in seconds since start_ and sends them to a file, a list in memory, or both.
 * bytes() and note() go through keep(), which queues the event while a hold is on and otherwise
 * passes it to write(). release() ends a hold: it writes the line for the bytes first, then the
 * queue in the order it was filled. last_ carries the newest stamp, so that a back-dated note
 * cannot precede the line above it.
 */
#include "sim/trace.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace camsim {

std::string TraceEvent::line() const
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%9.3f ", seconds);
    std::string text = stamp;
    if (kind == Kind::Note)
        return text + "# " + remark;
    text += kind == Kind::ToolToCam ? "tool>cam " : "cam>tool ";
    text += std::to_string(lineSpeed) + ' ' + who + ' ' + hex(bytes);
    if (!remark.empty())
        text += " [" + remark + ']';
    return text;
}

Trace::~Trace()
{
    if (file_)
        std::fclose(file_);
}

void Trace::writeTo(const std::string &path)
{
    // Mode "w" empties a file already at this path; events traced before this call do not reach
    // it.
    file_ = std::fopen(path.c_str(), "w");
    if (!file_)
        throw std::runtime_error("cannot create trace file " + path + ": " + std::strerror(errno));
}

void Trace::bytes(TraceEvent::Kind kind, int lineSpeed, const std::string &who, const Bytes &bytes,
                  const std::string &remark)
{
    TraceEvent event;
    event.kind = kind;
    event.lineSpeed = lineSpeed;
    event.who = who;
    event.bytes = bytes;
    event.remark = remark;
    add(std::move(event));
}

void Trace::note(const std::string &text)
{
    TraceEvent event;
    event.remark = text;
    if (notesAt_) {
        // With last_ at 2.5 and notesAt_ 2.3 s after start_, the note is stamped 2.5.
        event.seconds = std::max(std::chrono::duration<double>(*notesAt_ - start_).count(), last_);
        keep(std::move(event));
        return;
    }
    add(std::move(event));
}

void Trace::hold()
{
    holding_ = true;
    heldAt_ = now();
    // Notes held back follow the bytes, stamped when they were held.
    last_ = std::max(last_, std::chrono::duration<double>(heldAt_ - start_).count());
}

void Trace::release(TraceEvent::Kind kind, int lineSpeed, const std::string &who,
                    const Bytes &bytes, const std::string &remark)
{
    holding_ = false;
    if (!bytes.empty()) {
        TraceEvent event;
        event.kind = kind;
        event.lineSpeed = lineSpeed;
        event.who = who;
        event.bytes = bytes;
        event.remark = remark;
        event.seconds = std::chrono::duration<double>(heldAt_ - start_).count();
        // Bypasses keep(), since hold() has already counted this stamp in last_.
        write(std::move(event));
    }
    // Runs for empty bytes too, or the notes held back would stay queued.
    std::vector<TraceEvent> held;
    held.swap(held_);
    for (auto &event : held)
        write(std::move(event));
}

void Trace::add(TraceEvent event)
{
    event.seconds = std::chrono::duration<double>(now() - start_).count();
    keep(std::move(event));
}

void Trace::keep(TraceEvent event)
{
    // Counts held events as well, so later notes are clamped against them.
    last_ = std::max(last_, event.seconds);
    if (holding_)
        held_.push_back(std::move(event));
    else
        write(std::move(event));
}

void Trace::write(TraceEvent event)
{
    if (file_) {
        // Flushed line by line so that a trace is complete even if the process is killed.
        std::fputs((event.line() + '\n').c_str(), file_);
        std::fflush(file_);
    }
    // Moved from last, because line() above still reads the event.
    if (keep_)
        events_.push_back(std::move(event));
}

} // namespace camsim
