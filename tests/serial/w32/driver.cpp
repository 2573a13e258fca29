// Console driver for the Win32 channel tests: runs the channel calls given on standard input,
// one a line, and answers each with a line "=> result". Whatever the channel prints itself
// comes before the "=> ".
//
//   new                  a channel that has never been opened      => 1
//   open BAUD NAME       open                                      => 1 or 0
//   rate BAUD            setBaudRate                               => 1 or 0
//   close                                                          => 1
//   write HEX            write (- for no bytes)                    => count
//   read LENGTH          read, after a line "reading" as it begins => HEX MS
//   purge MODE FLAG                                                => 0
//   why                  why the last open failed (- for nothing)  => text
//   cpu                  the process's CPU time so far             => MS
//
// For the benchmark (bench/serial_w32_bench.cpp):
//
//   clock                the system's performance counter          => NS
//   idle SECONDS         one-byte reads on a quiet line            => READS WALL_S CPU_S
//   echo COUNT           after a line "echoing", COUNT times: read one byte and write it back
//                        => the counter as each read returned, NS NS ...
#include "serial/channel.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include <windows.h>

namespace {

std::string hex(const std::vector<unsigned char> &bytes, int count)
{
    if (count <= 0)
        return "-";
    std::string text;
    char pair[3];
    for (int i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::vector<unsigned char> unhex(const std::string &text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; text != "-" && i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// User and kernel time of the whole process, Wine's own threads included.
double cpuMs()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    const auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e4;
}

// Under Wine the performance counter is the host's monotonic clock, so the benchmark can set
// the counter's readings beside its own.
long long counterNs()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<long long>(static_cast<double>(count.QuadPart) * 1e9 /
                                  static_cast<double>(frequency.QuadPart));
}

std::string idle(SerialChannel &channel, double seconds)
{
    unsigned char byte;
    int reads = 0;
    const double cpuStart = cpuMs();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        channel.read(&byte, 1);
        ++reads;
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    return std::to_string(reads) + " " + std::to_string(wall.count()) + " " +
           std::to_string((cpuMs() - cpuStart) / 1000);
}

std::string echo(SerialChannel &channel, int count)
{
    std::printf("echoing\n");
    std::fflush(stdout);
    std::string times;
    unsigned char byte;
    for (int i = 0; i < count; ++i) {
        while (channel.read(&byte, 1) != 1) {
        }
        const long long at = counterNs();
        channel.write(&byte, 1);
        times += (i ? " " : "") + std::to_string(at);
    }
    return times;
}

} // namespace

int main()
{
    auto channel = std::make_unique<SerialChannel>();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::string reply;
        if (op == "new") {
            channel = std::make_unique<SerialChannel>();
            reply = "1";
        } else if (op == "open") {
            int baud = 0;
            in >> baud;
            in.get();
            std::string name;
            std::getline(in, name);
            reply = channel->open(name, baud) ? "1" : "0";
        } else if (op == "rate") {
            int baud = 0;
            in >> baud;
            reply = channel->setBaudRate(baud) ? "1" : "0";
        } else if (op == "close") {
            reply = std::to_string(channel->close());
        } else if (op == "write") {
            std::string text;
            in >> text;
            const std::vector<unsigned char> data = unhex(text);
            reply = std::to_string(channel->write(data.data(), static_cast<unsigned>(data.size())));
        } else if (op == "read") {
            int length = 0;
            in >> length;
            std::vector<unsigned char> buffer(length > 0 ? length : 0);
            std::printf("reading\n");
            std::fflush(stdout);
            const auto start = std::chrono::steady_clock::now();
            const int count = channel->read(buffer.data(), length);
            const std::chrono::duration<double, std::milli> ms =
                std::chrono::steady_clock::now() - start;
            reply = hex(buffer, count) + " " + std::to_string(ms.count());
        } else if (op == "purge") {
            int mode = 0, flag = 0;
            in >> mode >> flag;
            reply = std::to_string(channel->purge(mode, flag));
        } else if (op == "why") {
            reply = channel->openError().empty() ? "-" : channel->openError();
        } else if (op == "cpu") {
            reply = std::to_string(cpuMs());
        } else if (op == "clock") {
            reply = std::to_string(counterNs());
        } else if (op == "idle") {
            double seconds = 0;
            in >> seconds;
            reply = idle(*channel, seconds);
        } else if (op == "echo") {
            int count = 0;
            in >> count;
            reply = echo(*channel, count);
        } else {
            reply = "unknown command";
        }
        std::printf("=> %s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
