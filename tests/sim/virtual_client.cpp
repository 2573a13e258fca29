/*
 * Plays the tool's side of a line in a test, using only the line's own port calls and clock. The
 * read calls all run through collect and differ only in the stop condition they pass. collect has
 * take() move arrived bytes into pending_, then hands them over one at a time, so bytes past the
 * stop condition stay queued. If the port can't be opened, port_ is null and isOpen() tells so.
 */
#include "virtual_client.h"

#include <chrono>
#include <string>

VirtualClient::VirtualClient(VirtualLine &line) : line_(line)
{
    std::string why;
    port_ = line_.open(line_.portName(), why);
    if (port_)
        line_.setFormat(port_, 9600);
}

VirtualClient::~VirtualClient()
{
    if (port_)
        line_.close(port_);
}

void VirtualClient::setSpeed(int baud)
{
    line_.setFormat(port_, baud);
}

void VirtualClient::write(const camsim::Bytes &bytes)
{
    // The port's output queue takes a long write in parts, as room comes.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const int n = line_.write(port_, bytes.data() + sent, unsigned(bytes.size() - sent));
        if (n < 0)
            return;
        sent += std::size_t(n);
        // Also reached when n is 0: the loop then waits for room and offers the same bytes again.
        if (sent < bytes.size())
            line_.waitOutput(port_, std::chrono::seconds(10));
    }
}

void VirtualClient::write(const char *hexBytes)
{
    write(bytesOf(hexBytes));
}

camsim::Bytes VirtualClient::read(int ms)
{
    return collect(ms, [](const camsim::Bytes &) { return false; });
}

camsim::Bytes VirtualClient::readCount(std::size_t count, int ms)
{
    return collect(ms, [count](const camsim::Bytes &got) { return got.size() >= count; });
}

camsim::Bytes VirtualClient::readReplies(int terminators, int ms)
{
    int seen = 0;
    return collect(ms, [&seen, terminators](const camsim::Bytes &got) {
        // Looks only at the newest byte, so it relies on collect asking after each one. With 90 41
        // FF 90 51 FF and two terminators, seen becomes 1 at the third byte and 2 at the sixth.
        seen += !got.empty() && got.back() == 0xFF;
        return seen == terminators;
    });
}

void VirtualClient::frame(std::uint8_t reg, std::uint8_t value)
{
    pause(frameSilence);
    // The check makes all four bytes XOR to zero: register 80 with value 00 gives AA 2A 80 00.
    write(camsim::Bytes{0xAA, std::uint8_t(reg ^ value ^ 0xAA), reg, value});
}

void VirtualClient::pause(VirtualLine::Clock::duration time)
{
    line_.sleepUntil(line_.now() + time);
}

camsim::Bytes VirtualClient::collect(int ms,
                                     const std::function<bool(const camsim::Bytes &)> &enough)
{
    const auto end = line_.now() + std::chrono::milliseconds(ms);
    camsim::Bytes got;
    // Asked before anything is taken, so a count of zero returns at once and leaves pending_
    // alone.
    if (enough(got))
        return got;
    for (;;) {
        take();
        while (!pending_.empty()) {
            got.push_back(pending_.front());
            pending_.pop_front();
            if (enough(got))
                return got;
        }
        const auto left = end - line_.now();
        if (left <= VirtualLine::Clock::duration::zero())
            return got;
        // The platform's wait counts whole milliseconds; the last fraction is slept through.
        const auto whole = std::chrono::floor<std::chrono::milliseconds>(left);
        // Either wait leads back to take(), so bytes that are there when the time runs out are
        // still returned.
        if (whole.count() > 0)
            line_.waitInput(port_, whole);
        else
            line_.sleepUntil(end);
    }
}

void VirtualClient::take()
{
    unsigned char buffer[4096];
    for (int n; (n = line_.read(port_, buffer, int(sizeof buffer))) > 0;)
        pending_.insert(pending_.end(), buffer, buffer + n);
}
