#pragma once

#include "serial/virtual_line.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

// "AA 07 42 EF" as bytes.
inline Bytes hex(const char *text)
{
    Bytes out;
    char *end = nullptr;
    for (const char *p = text; *p; p = end) {
        const unsigned long value = std::strtoul(p, &end, 16);
        if (end == p)
            break;
        out.push_back(uint8_t(value));
    }
    return out;
}

// One byte on the virtual line at 115200: ten bits, in the line's whole microseconds.
constexpr std::chrono::microseconds kByteTime(10'000'000 / 115200);

// A scripted far end on a virtual line, whose bytes the line paces at ten bits a byte both ways.
// It keeps what the tool sends with the time each run of bytes finished crossing, answers
// through a handler as a small device would, and sends bytes at times the test gives.
class LineDevice final : public VirtualLine::Device
{
public:
    using TimePoint = VirtualLine::TimePoint;
    struct Chunk {
        TimePoint at;
        Bytes bytes;
    };
    // Sees the bytes not yet consumed, answers through send() and returns how many it consumed.
    using Handler = std::function<size_t(const Bytes &pending)>;

    explicit LineDevice(VirtualLine &line) : wire(line) { wire.attach(*this, false); }
    ~LineDevice() { wire.unplug(); }
    LineDevice(const LineDevice &) = delete;
    LineDevice &operator=(const LineDevice &) = delete;

    VirtualLine &line() const { return wire; }
    TimePoint now() const { return wire.time(); }

    void serve(Handler onData) { handler = std::move(onData); }
    // Once `requestBytes` bytes have come, sends `reply` after `delay`, at 115200, and listens to
    // nothing more (chunks() still keeps it).
    void answer(size_t requestBytes, Bytes reply,
                std::chrono::microseconds delay = std::chrono::microseconds(0))
    {
        serve([this, requestBytes, reply, delay](const Bytes &pending) -> size_t {
            if (pending.size() < requestBytes)
                return 0;
            sendAt(now() + delay, reply);
            serve(nullptr);
            return requestBytes;
        });
    }
    // Starts sending now, at the tool's speed.
    void send(const Bytes &bytes)
    {
        if (!bytes.empty())
            wire.toTool(bytes.data(), bytes.size(), speed());
    }
    // Starts sending at `when`, at 115200.
    void sendAt(TimePoint when, Bytes bytes) { planned.push_back({when, std::move(bytes)}); }
    // Sends at 115200 so that the last byte has crossed at `when`.
    void arriveAt(TimePoint when, Bytes bytes)
    {
        const TimePoint start = when - kByteTime * long(bytes.size());
        sendAt(start, std::move(bytes));
    }

    const std::vector<Chunk> &chunks() const { return heard; }
    Bytes received() const
    {
        Bytes all;
        for (const Chunk &chunk : heard)
            all.insert(all.end(), chunk.bytes.begin(), chunk.bytes.end());
        return all;
    }

private:
    void fromTool(const std::uint8_t *data, std::size_t size, int) override
    {
        heard.push_back({now(), Bytes(data, data + size)});
        pending.insert(pending.end(), data, data + size);
        while (handler && !pending.empty()) {
            const Handler current = handler;
            const size_t used = current(pending);
            if (used == 0)
                break;
            pending.erase(pending.begin(), pending.begin() + long(used));
        }
        if (!handler)
            pending.clear();
    }
    std::optional<TimePoint> due() const override
    {
        std::optional<TimePoint> first;
        for (const auto &p : planned)
            if (!first || p.first < *first)
                first = p.first;
        return first;
    }
    void service() override
    {
        for (size_t i = 0; i < planned.size();) {
            if (planned[i].first > now()) {
                ++i;
                continue;
            }
            const Bytes bytes = std::move(planned[i].second);
            planned.erase(planned.begin() + long(i));
            if (bytes.empty())
                continue;
            wire.toTool(bytes.data(), bytes.size(), 115200);
        }
    }
    int speed() const
    {
        const int tool = wire.toolSpeed();
        return tool > 0 ? tool : 115200;
    }

    VirtualLine &wire;
    Handler handler;
    Bytes pending;
    std::vector<Chunk> heard;
    std::vector<std::pair<TimePoint, Bytes>> planned;
};
