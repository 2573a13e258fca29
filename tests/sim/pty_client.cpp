/*
 * Plays the tool's end of a pseudo-terminal on one non-blocking descriptor, opened by the
 * constructor and closed by the destructor. The readers poll against a steady-clock deadline and
 * hand back what has come by then, so a timeout shows only as a short result. A control frame is
 * an ordinary write after a stretch of silence.
 */
#include "pty_client.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// More than the camera's 100 ms, with room for a busy machine.
constexpr std::chrono::milliseconds frameSilence{150};

} // namespace

PtyClient::PtyClient(const std::string &path)
{
    // O_NOCTTY keeps the terminal from becoming the process's controlling one. After a failed open
    // fd_ is negative, which isOpen() reports.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    // CLOCAL ignores the modem lines, and CREAD lets the terminal receive.
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B9600);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
}

PtyClient::~PtyClient()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void PtyClient::setSpeed(int baud)
{
    termios t{};
    tcgetattr(fd_, &t);
    // A baud other than 115200 selects 9600.
    cfsetspeed(&t, baud == 115200 ? B115200 : B9600);
    tcsetattr(fd_, TCSANOW, &t);
}

void PtyClient::write(const camsim::Bytes &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The terminal may take only part of the bytes, or none while its queue is full, so the
        // next try starts at `done`.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += std::size_t(n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void PtyClient::write(const char *hexBytes)
{
    write(bytesOf(hexBytes));
}

camsim::Bytes PtyClient::read(int ms)
{
    // `seen` starts at 0 and only grows, so it can't equal -1 and the deadline alone ends the
    // read.
    return readReplies(-1, ms);
}

camsim::Bytes PtyClient::readCount(std::size_t count, int ms)
{
    camsim::Bytes got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        std::uint8_t buffer[256];
        // Asking for no more than is still wanted leaves later bytes queued for the next read.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
        if (n > 0)
            got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

camsim::Bytes PtyClient::readReplies(int terminators, int ms)
{
    camsim::Bytes got;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    int seen = 0;
    while (seen != terminators) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        std::uint8_t buffer[256];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        for (ssize_t i = 0; i < n; ++i) {
            got.push_back(buffer[i]);
            seen += buffer[i] == 0xFF;
        }
    }
    return got;
}

void PtyClient::frame(std::uint8_t reg, std::uint8_t value)
{
    std::this_thread::sleep_for(frameSilence);
    write(camsim::Bytes{0xAA, std::uint8_t(reg ^ value ^ 0xAA), reg, value});
}
