#include "fuzz/fuzz_line.h"

#include "serial/serial.h"

#include <algorithm>
#include <cstring>

namespace {

const uint8_t *pending = nullptr;
size_t left = 0;
// The line's clock: it moves with the pauses and with reads that find nothing, each as long as
// the real wait would be, so that every time limit of the protocols runs out without the fuzzer
// waiting for it.
int64_t clockMs = 0;

} // namespace

void fuzzLineServe(const uint8_t *data, size_t size)
{
    pending = data;
    left = size;
}

bool Serial::openPort(QString, int)
{
    return true;
}

bool Serial::setBaudRate(int)
{
    return true;
}

int Serial::closePort()
{
    return 1;
}

int Serial::writeBytes(const unsigned char *, unsigned length)
{
    return static_cast<int>(length);
}

// A read that asks for more than is left gets what is left, as a read that timed out.
int Serial::readBytes(unsigned char *buffer, int length)
{
    if (left == 0) {
        clockMs += std::max(length, 0) + 500;
        return -1;
    }
    const size_t n = std::min(left, static_cast<size_t>(std::max(length, 0)));
    std::memcpy(buffer, pending, n);
    pending += n;
    left -= n;
    return static_cast<int>(n);
}

// The input is what the far end sends after each request, so nothing of it is purged.
int Serial::purgeBuffers(int, int)
{
    return 0;
}

SerialPlatform::TimePoint Serial::now() const
{
    return SerialPlatform::TimePoint(std::chrono::milliseconds(clockMs));
}

void Serial::pause(int ms)
{
    clockMs += std::max(ms, 0);
}
