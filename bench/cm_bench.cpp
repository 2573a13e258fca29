// Drives the simulated camera module the way an update does (boot ROM exchange, the kept flash
// writer, the image command, pages) with a raw terminal client of its own, once as fast as the
// simulator goes and once in real time. Prints per page the wall time, the simulator's CPU time
// (the emulated writer included) and, in real time, the least time the line and the flash allow.
// Judges nothing.
//
//   cm_bench [pages] [runs]

#include "sim/camera_module.h"
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using camsim::Bytes;

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// CPU time of the whole process and of the calling (client) thread; the difference is the
// simulator's.
double cpu(int who)
{
    // Wants RUSAGE_SELF or RUSAGE_THREAD, and adds user and system time so that kernel work on the
    // terminal counts too.
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Owns the terminal's descriptor from constructor to destructor. Writes go out whole, while
// answers are taken one byte at a time.
class Client
{
public:
    explicit Client(const std::string &path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path);
        termios t{};
        tcgetattr(fd_, &t);
        // Raw mode turns off echo, line buffering and character translation, any of which would
        // alter or hold back binary frames.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetspeed(&t, B115200);
        tcsetattr(fd_, TCSANOW, &t);
    }
    ~Client() { ::close(fd_); }

    void write(const Bytes &bytes)
    {
        // The descriptor is non-blocking, so a write may take only part of the bytes or none while
        // the terminal is full; the loop resumes at `done` after a short sleep.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += std::size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    // One byte, or -1 after ms.
    int read(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        std::uint8_t b;
        if (poll(&p, 1, ms) > 0 && ::read(fd_, &b, 1) == 1)
            return b;
        return -1;
    }
    // False covers both a time-out and a different byte. Just one byte is consumed, so a longer
    // answer would leave its rest for the next call.
    bool ask(const Bytes &bytes, int expected, int ms = 2000)
    {
        write(bytes);
        return read(ms) == expected;
    }

private:
    int fd_ = -1;
};

// Appends the two's complement of the sum, so that all bytes together add up to 0 modulo 256:
// {0x10, 0x20} sums to 0x30 and gets 0xD0.
Bytes closed(Bytes bytes)
{
    bytes.push_back(std::uint8_t(-std::accumulate(bytes.begin(), bytes.end(), 0u)));
    return bytes;
}

// Both numbers go high byte first: address 0x20000400 with count 0x0100 gives 20 00 04 00 01 00,
// closed by DB.
Bytes addressCount(std::uint32_t address, std::uint16_t count)
{
    return closed({std::uint8_t(address >> 24), std::uint8_t(address >> 16),
                   std::uint8_t(address >> 8), std::uint8_t(address), std::uint8_t(count >> 8),
                   std::uint8_t(count)});
}

struct Figures {
    double erase;  // image command to its answer, s
    double page;   // wall per page, s
    double simCpu; // simulator CPU per page, s
};

Figures runOnce(const Bytes &writer, int pages, bool realtime)
{
    camsim::Options options;
    options.realtime = realtime;
    options.keepTrace = false;
    camsim::Simulator sim(options);
    sim.start();
    Client client(sim.terminalPath());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The second byte works out to 0x91, which makes the XOR of all four bytes zero.
    client.write({0xAA, 0x7F ^ 0x44 ^ 0xAA, 0x44, 0x7F});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Bytes password;
    // Repeats the 32-bit password three times, low byte first, to fill 12 bytes.
    for (int i = 0; i < 12; ++i)
        password.push_back(std::uint8_t(camsim::Keys{}.cmBootPassword >> (8 * (i % 4))));
    // The order matters: each step is sent only after the one before it was answered, and || stops
    // at the first failure.
    if (!client.ask({0x86}, 0x86) || !client.ask({0x10}, 0x10) ||
        !client.ask(closed(password), 0x10) ||
        !client.ask(addressCount(0x20000400, std::uint16_t(writer.size())), 0x10))
        throw std::runtime_error("the boot ROM did not answer");
    client.write(writer);
    // The writer went out without its checksum; sending that byte separately lets `ask` wait for
    // the answer to the whole block.
    if (!client.ask({closed(writer).back()}, 0x10))
        throw std::runtime_error("the writer checksum was not answered");

    auto start = Clock::now();
    if (!client.ask(addressCount(0x5E000000, std::uint16_t(pages)), 0x06, 10000))
        throw std::runtime_error("the image command was not answered");
    Figures f{};
    f.erase = std::chrono::duration<double>(Clock::now() - start).count();

    // Pages are built and closed before the clocks start, so preparing them does not count in the
    // figures. Each is 257 bytes with its checksum.
    std::vector<Bytes> data;
    for (int n = 0; n < pages; ++n) {
        Bytes page(256);
        for (int i = 0; i < 256; ++i)
            page[std::size_t(i)] = std::uint8_t(n * 31 + i * 7);
        data.push_back(closed(page));
    }
    // The simulator runs in this process, so its CPU time is the process's less this thread's.
    // Only the growth of that difference over the pages is kept.
    const double cpuStart = cpu(RUSAGE_SELF) - cpu(RUSAGE_THREAD);
    start = Clock::now();
    for (const auto &page : data) {
        if (!client.ask(page, 0x06))
            throw std::runtime_error("a page was not answered 06");
    }
    f.page = std::chrono::duration<double>(Clock::now() - start).count() / pages;
    f.simCpu = (cpu(RUSAGE_SELF) - cpu(RUSAGE_THREAD) - cpuStart) / pages;
    sim.stop();
    return f;
}

// Sorts its own copy; an even count gives the upper of the two middle values. The list must not be
// empty, which main ensures by requiring at least one run.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int pages = argc > 1 ? std::atoi(argv[1]) : 256;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    std::ifstream file(FLASHWRITER_BOOT, std::ios::binary);
    Bytes writer((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An unreadable writer file leaves `writer` empty and ends here as well. 4096 pages of 256
    // bytes make 1 MiB.
    if (writer.empty() || pages < 1 || pages > 4096 || runs < 1) {
        std::fprintf(stderr, "usage: cm_bench [pages 1-4096] [runs]; writer %s\n",
                     FLASHWRITER_BOOT);
        return 2;
    }
    // Pads with zeros to a multiple of 256: 1000 bytes become 1024, and 1024 stay as they are.
    writer.resize((writer.size() + 255) / 256 * 256, 0);

    const double byteS = camsim::bitsPerByte / 115200.0;
    // 257 bytes go out and one comes back, then 16 program units follow.
    const double pageFloor = (257 + 1) * byteS + 16 * camsim::CmTiming::programUs / 1e6;
    const double eraseFloor =
        (7 + 1) * byteS + (camsim::CmTiming::protectEraseUs + camsim::CmTiming::chipEraseUs) / 1e6;
    std::printf("camera module: %d pages of 256 bytes, %d runs each, medians\n", pages, runs);
    for (bool realtime : {false, true}) {
        std::vector<double> erase, page, simCpu;
        for (int r = 0; r < runs; ++r) {
            const Figures f = runOnce(writer, pages, realtime);
            erase.push_back(f.erase);
            page.push_back(f.page);
            simCpu.push_back(f.simCpu);
        }
        // The temporary strings behind c_str() live until the whole printf call ends, so the
        // pointers stay valid; substr merely cuts surplus decimals.
        std::printf(
            "%-9s image command %8.1f ms%s   page %6.3f ms%s   simulator CPU %6.3f ms/page\n",
            realtime ? "realtime" : "fast", median(erase) * 1e3,
            realtime ? (" (floor " + std::to_string(eraseFloor * 1e3).substr(0, 6) + ")").c_str()
                     : "",
            median(page) * 1e3,
            realtime ? (" (floor " + std::to_string(pageFloor * 1e3).substr(0, 5) + ")").c_str()
                     : "",
            median(simCpu) * 1e3);
    }
    return 0;
}
