/*
 * Holds the master side of a pseudo-terminal: what is written there becomes the tool's input, and
 * what the tool writes is read back from it. answer() and serve() run on the one script thread,
 * which fills got without a lock, so got is read only after a join, as received() does. A serve()
 * thread ends only through stop(), which must therefore come before received() or another answer()
 * or serve(), whose joins would otherwise wait forever. Sent bytes are counted in unsettled, which
 * settle() and awaitTaken() use to follow them into and out of the tool's input queue.
 */
#include "pty_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. The last fraction of a
// millisecond counts as 0, so loops on this end slightly early.
int millisLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

PtyPeer::PtyPeer()
{
    // Non-blocking, so that a full line gives EAGAIN and sendRaw can limit its wait; O_NOCTTY
    // keeps the terminal from becoming the test's controlling one.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    slavePath = ptsname(master);
    // Holding the terminal side open keeps the master readable between the
    // tool's opens and lets the peer set raw mode before the tool arrives: until
    // the tool opens its side, the line would echo and wait for line ends.
    keepOpen = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    // Saved before raw mode is set, since cook() puts these settings back.
    tcgetattr(master, &fresh);
    termios raw = fresh;
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
}

PtyPeer::~PtyPeer()
{
    disappear();
    if (keepOpen >= 0)
        close(keepOpen);
}

std::vector<uint8_t> PtyPeer::readSome(int timeoutMs)
{
    pollfd p{master, POLLIN, 0};
    // A hang-up or error without data counts as nothing received, as does a master already closed.
    if (master < 0 || poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return {};
    uint8_t buf[4096];
    const ssize_t n = read(master, buf, sizeof buf);
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
}

void PtyPeer::answer(size_t requestBytes, std::vector<Step> steps)
{
    if (script.joinable())
        script.join();
    got.clear();
    script = std::thread([this, requestBytes, steps = std::move(steps)]() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        // Gives up after five seconds and plays the steps anyway, so received() can return fewer
        // bytes than requestBytes.
        while (got.size() < requestBytes && millisLeft(end) > 0) {
            const auto bytes = readSome(millisLeft(end));
            got.insert(got.end(), bytes.begin(), bytes.end());
        }
        for (const Step &s : steps) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            send(s.bytes);
        }
    });
}

std::vector<uint8_t> PtyPeer::received()
{
    if (script.joinable())
        script.join();
    return got;
}

std::vector<PtyPeer::Chunk> PtyPeer::collect(int ms)
{
    std::vector<Chunk> chunks;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (millisLeft(end) > 0) {
        auto bytes = readSome(millisLeft(end));
        if (!bytes.empty())
            chunks.push_back({Clock::now(), std::move(bytes)});
    }
    return chunks;
}

QByteArray PtyPeer::receive(int quietMs)
{
    QByteArray all;
    for (;;) {
        const auto bytes = readSome(quietMs);
        if (bytes.empty())
            return all;
        all.append(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    }
}

void PtyPeer::serve(Handler onData)
{
    if (script.joinable())
        script.join();
    got.clear();
    stopping = false;
    script = std::thread([this, onData = std::move(onData)]() {
        std::vector<uint8_t> pending;
        for (;;) {
            // What the tool wrote just before the stop is still served: a write returns
            // before the terminal passes its bytes on, so wait for a short quiet spell.
            const bool last = stopping;
            const auto bytes = readSome(last ? 50 : 20);
            if (bytes.empty()) {
                if (last)
                    break;
                continue;
            }
            got.insert(got.end(), bytes.begin(), bytes.end());
            pending.insert(pending.end(), bytes.begin(), bytes.end());
            // The handler runs only when new bytes arrive, so it should use up every complete
            // message in one call. What it leaves is offered again with the next bytes: of 7 bytes
            // with 6 used, one stays. The min keeps erase within the vector if the handler returns
            // too much.
            const size_t used = onData(pending);
            pending.erase(pending.begin(), pending.begin() + std::min(used, pending.size()));
        }
    });
}

void PtyPeer::stop()
{
    stopping = true;
    if (script.joinable())
        script.join();
}

bool PtyPeer::sendRaw(const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(master, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // EINTR, EAGAIN and a write of nothing all lead to the wait for room below, which starts
        // afresh after each part written.
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        pollfd p{master, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0)
            return false;
    }
    return true;
}

void PtyPeer::send(const std::vector<uint8_t> &bytes)
{
    // Counted before the write, so a settle() on another thread already expects these bytes while
    // the script is still sending them.
    unsettled += bytes.size();
    sendRaw(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

void PtyPeer::send(const QByteArray &bytes)
{
    unsettled += size_t(bytes.size());
    sendRaw(bytes.constData(), size_t(bytes.size()));
}

int PtyPeer::toolBaud() const
{
    const termios t = settings();
    // Speeds come back as B constants, which need not equal the baud number; any speed but these
    // two gives 0.
    switch (cfgetispeed(&t)) {
    case B9600:
        return 9600;
    case B115200:
        return 115200;
    default:
        return 0;
    }
}

termios PtyPeer::settings() const
{
    // On a pseudo-terminal the master sees the settings of the tool's side.
    termios t{};
    tcgetattr(master, &t);
    return t;
}

void PtyPeer::cook()
{
    tcsetattr(master, TCSANOW, &fresh);
}

void PtyPeer::disappear()
{
    // The thread must end before the close, as it still reads and writes master. A script from
    // answer() ignores the stop flag and plays its remaining steps first.
    stop();
    if (master >= 0)
        close(master);
    // Lets the destructor call this again without closing the descriptor twice.
    master = -1;
}

void PtyPeer::settle()
{
    // Takes the count and clears it in one step, so bytes sent meanwhile are left for the next
    // settle(). The queue is measured through keepOpen, the same terminal side the tool reads
    // from; if the tool takes some bytes first, the wait lasts until the two-second limit.
    const size_t expected = unsettled.exchange(0);
    const auto end = Clock::now() + std::chrono::seconds(2);
    int queued = 0;
    while (ioctl(keepOpen, FIONREAD, &queued) == 0 && size_t(queued) < expected &&
           Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PtyPeer::awaitTaken()
{
    // Needed first, because a queue that the bytes haven't reached yet looks just as empty as one
    // the tool has read.
    settle();
    const auto end = Clock::now() + std::chrono::seconds(2);
    int queued = 0;
    while (ioctl(keepOpen, FIONREAD, &queued) == 0 && queued > 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
