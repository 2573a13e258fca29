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
        } else {
            reply = "unknown command";
        }
        std::printf("=> %s\n", reply.c_str());
        std::fflush(stdout);
    }
    return 0;
}
