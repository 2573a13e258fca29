#pragma once

#include "serial/virtual_line.h"
#include "tests/support/hex_bytes.h"

#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The far end of a virtual line, standing in for the camera or an adapter in one test, as PtyPeer
// does on a pseudo-terminal, but on the line's clock: nothing waits in real time, and every time
// is exact. The tool reaches it through line() (Worker(peer.line()), or
// MasterThread::usePlatform and port()). The peer answers scripted (answer), or as a small device
// that a handler plays (serve, answering with send or play), and keeps what the tool sent with
// the times it crossed.
//
// Answers are timed as the tool sees them: a step's delay runs from the moment the tool began to
// send what it answers until the step's last byte has reached the tool, which is what the tool's
// own time limits measure. A run of bytes the tool sent back to back counts as sent at its start.
class VirtualPeer final : private VirtualLine::Device
{
public:
    using Bytes = std::vector<std::uint8_t>;
    using TimePoint = VirtualLine::TimePoint;

    struct Step {
        // Until these bytes have reached the tool: from the start of the tool's run of bytes that
        // is answered, or for a later step from the arrival of the step before. Bytes that cannot
        // cross so soon go as soon as they can, so 0 means at once.
        int delayMs;
        Bytes bytes;
    };
    // Bytes that crossed the line back to back.
    struct Chunk {
        TimePoint start; // the first byte began to cross
        TimePoint end;   // the last byte had crossed
        int speed;
        Bytes bytes;
    };

    VirtualPeer();
    ~VirtualPeer();
    VirtualPeer(const VirtualPeer &) = delete;
    VirtualPeer &operator=(const VirtualPeer &) = delete;

    VirtualLine &line() { return wire; }
    std::string port() const { return wire.portName(); }

    // Once `requestBytes` more bytes have arrived from the tool, plays `steps` as answers to them.
    void answer(std::size_t requestBytes, std::vector<Step> steps);
    // Plays a device: `onData` sees every byte of the tool's not yet consumed, as each arrives,
    // answers with send() or play() and returns how many bytes it consumed.
    using Handler = std::function<std::size_t(const Bytes &pending)>;
    void serve(Handler onData);
    // Answers the tool's latest run of bytes with `steps`; returns when each step will have
    // reached the tool (at the tool's present speed).
    std::vector<TimePoint> play(std::vector<Step> steps);
    // Bytes towards the tool, leaving now.
    void send(const Bytes &bytes);
    // Bytes that reach the tool `ms` from now, or as soon after as the line lets them; returns
    // when they will have. Without bytes only the time passes.
    TimePoint sendIn(int ms, const Bytes &bytes);
    // Lets line time pass until everything on its way has crossed, both ways, as when the tool
    // comes back to the line later: the peer has heard the tool out, and a purge of the tool's
    // now discards what the peer sent.
    void settle();
    // The peer is unplugged `afterMs` from now: it hears nothing more and says nothing more. With
    // Unplug::Fails its adapter goes too, and the tool's port fails every read and write.
    void disappear(int afterMs = 0, VirtualLine::Unplug how = VirtualLine::Unplug::Silent);

    // Everything the tool sent, in order.
    Bytes received() const;
    std::vector<Chunk> chunks() const;
    // When each byte the peer sent had reached the tool, in order.
    std::vector<TimePoint> arrivals() const;
    // When the tool began its latest run of bytes.
    TimePoint runStart() const;
    // The speed the tool's port is set to; 0 while it is closed.
    int toolBaud() const { return wire.toolSpeed(); }
    TimePoint time() const { return wire.time(); }

private:
    struct Planned {
        TimePoint leave;
        Bytes bytes;
    };

    void fromTool(const std::uint8_t *data, std::size_t size, int speed) override;
    std::optional<TimePoint> due() const override;
    void service() override;
    std::vector<TimePoint> plan(const std::vector<Step> &steps, TimePoint from);
    void unplug();

    VirtualLine wire;
    std::deque<Planned> planned;
    TimePoint lastLeave;
    TimePoint toolFree; // when the last byte sent or planned reaches the tool
    std::optional<TimePoint> unplugAt;
    VirtualLine::Unplug unplugHow = VirtualLine::Unplug::Silent;
    Handler handler;
    Bytes pending;
    std::size_t requestLeft = 0;
    std::vector<Step> script;
    std::vector<Chunk> fromToolChunks;
    std::vector<Chunk> toToolChunks; // one a send, ending as it has reached the tool
};

// A reply that goes at once.
inline std::vector<VirtualPeer::Step> atOnce(VirtualPeer::Bytes reply)
{
    return {{0, std::move(reply)}};
}

// A reply whose bytes but the last reach the tool `ms` after what it answers, the last at once
// after them. A wait that looks at its time after every byte that does not decide it judges the
// byte before the last by its limit.
inline std::vector<VirtualPeer::Step> finishingAt(int ms, VirtualPeer::Bytes reply)
{
    VirtualPeer::Bytes last{reply.back()};
    reply.pop_back();
    return {{ms, std::move(reply)}, {0, std::move(last)}};
}

// How long a one-byte read of the channel's lasts when nothing comes: its 501 ms, and the
// millisecond its wait adds so as not to wake just before the end. A wait that runs out ends
// with the read under way.
constexpr int kEmptyReadMs = 502;

// After a wait that ended without its answer, the tool's next two sends wait for the line to be
// quiet for the read's gap of 100 ms after the last byte received, and that wait ends a
// millisecond past it, as the channel's waits do.
constexpr int kLateQuietMs = 101;

// Line time from `from` to `to` in microseconds: exact, and readable when a comparison fails.
inline qint64 usBetween(VirtualLine::TimePoint from, VirtualLine::TimePoint to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

constexpr qint64 usOfMs(qint64 ms)
{
    return ms * 1000;
}
