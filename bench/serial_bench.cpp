// What waiting for the camera costs with the POSIX channel, over a pseudo-terminal:
//  - CPU time over wall time during 10 s of one-byte reads on a silent line;
//  - the time from a peer's byte to the read that returns it (median, 99th percentile),
//    next to the same figure for a bare poll() and read() on another pseudo-terminal: the
//    floor that this machine's scheduler and terminal layer set.
#include "serial/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void idleReads(SerialChannel &channel)
{
    unsigned char byte;
    int reads = 0;
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10)) {
        channel.read(&byte, 1);
        ++reads;
    }
    const double wall = ms(Clock::now() - start) / 1000.0;
    const double cpu = cpuSeconds() - cpuStart;
    std::printf("idle one-byte reads: %d reads in %.2f s wall, %.4f s CPU = %.3f %% of one core\n",
                reads, wall, cpu, 100.0 * cpu / wall);
}

template <typename ReadOne> void latency(const char *what, int master, ReadOne readOne)
{
    const int bytes = 1000;
    std::atomic<Clock::rep> sentAt{0};
    std::atomic<int> received{0};
    std::vector<double> latencies;
    latencies.reserve(bytes);

    // The peer sends each byte a few milliseconds after the previous one was taken, so that the
    // reader is waiting in the line when it arrives, as it waits for a reply.
    std::thread peer([&] {
        std::mt19937 random(1);
        std::uniform_int_distribution<int> pauseUs(1000, 4000);
        for (int i = 0; i < bytes; ++i) {
            while (received.load() < i)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
            const unsigned char byte = static_cast<unsigned char>(i);
            sentAt.store(Clock::now().time_since_epoch().count());
            if (write(master, &byte, 1) != 1)
                std::abort();
        }
    });
    unsigned char byte;
    while (received.load() < bytes) {
        if (readOne(&byte)) {
            const Clock::time_point sent{Clock::duration{sentAt.load()}};
            latencies.push_back(ms(Clock::now() - sent));
            received.fetch_add(1);
        }
    }
    peer.join();

    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) { return latencies[static_cast<size_t>(q * (bytes - 1))]; };
    std::printf("%s, byte to read returning, %d bytes: median %.3f ms, p99 %.3f ms, "
                "max %.3f ms\n",
                what, bytes, at(0.5), at(0.99), latencies.back());
}

// A pseudo-terminal in raw mode; its master side is the peer.
int rawPty()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("pseudo-terminal");
        std::exit(1);
    }
    termios tio;
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    return master;
}

} // namespace

int main()
{
    const int master = rawPty();
    SerialChannel channel;
    if (!channel.open(ptsname(master), 115200)) {
        std::printf("\n");
        return 1;
    }
    idleReads(channel);
    latency("channel", master, [&](unsigned char *byte) { return channel.read(byte, 1) == 1; });

    const int bareMaster = rawPty();
    const int bare = open(ptsname(bareMaster), O_RDWR | O_NOCTTY | O_NONBLOCK);
    latency("bare poll and read", bareMaster, [&](unsigned char *byte) {
        pollfd p = {bare, POLLIN, 0};
        return poll(&p, 1, 501) > 0 && read(bare, byte, 1) == 1;
    });
    return 0;
}
