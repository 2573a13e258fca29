// Updates a 1 MiB ISP image through tarnex-cli against the simulated camera in
// real-time mode and compares the leg's wall time with the least time the line,
// the tool's fixed pauses and the camera's busy times allow. Prints figures; judges nothing.

#include "sim/simulator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kSkipped = 16416;
constexpr int kBlock = 128;
// The tool's own pauses inside the leg: after 9600, after 115200, at the end.
constexpr double kLegPauses = 0.150 + 1.150 + 1.500;
// The pauses around the leg that the trace cannot see: before its first poll, before the
// first closing frame.
constexpr double kBeforeFirstPoll = 0.150;
constexpr double kBeforeClosing = 0.200;
constexpr double kDownloadModeBusy = 0.100;

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage &usage)
{
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // The image's size past its leading part; 1 MiB unless given.
    const int payload = argc > 1 ? std::atoi(argv[1]) : 1024 * 1024;
    if (payload <= 0) {
        std::fprintf(stderr, "usage: isp_bench [payload bytes]\n");
        return 2;
    }
    char dirTemplate[] = "/tmp/isp-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string image = std::string(dirTemplate) + "/isp.bin";
    {
        std::ofstream out(image, std::ios::binary);
        unsigned x = 1;
        for (int i = 0; i < kSkipped + payload; ++i) {
            x = x * 1103515245u + 12345u;
            out.put(char(x >> 24));
        }
    }

    camsim::Options options;
    options.realtime = true;
    camsim::Simulator camera(options);
    camera.start();
    const std::string port = camera.terminalPath();

    std::vector<std::string> args = {TARNEX_CLI, "--port", port, "--isp", image};
    std::vector<char *> childArgv;
    for (std::string &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, childArgv[0], &actions, nullptr, childArgv.data(), environ) != 0) {
        std::perror("posix_spawn");
        return 1;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = seconds(std::chrono::steady_clock::now() - start);
    camera.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the update failed (status %d)\n", status);
        return 1;
    }

    // The leg runs from the pause before its first readiness poll to the pause before the
    // first closing frame; everything that crossed in between counts towards the floor.
    // The trace may split a write into several chunks: look for the two markers in the
    // stream of the tool's bytes, each byte with the time its chunk crossed.
    const auto events = camera.trace();
    std::vector<std::pair<double, uint8_t>> sent;
    for (const camsim::TraceEvent &e : events)
        if (e.kind == camsim::TraceEvent::Kind::ToolToCam)
            for (uint8_t b : e.bytes)
                sent.emplace_back(e.seconds, b);
    auto find = [&sent](const std::vector<uint8_t> &marker, size_t from) {
        for (size_t i = from; i + marker.size() <= sent.size(); ++i) {
            size_t k = 0;
            while (k < marker.size() && sent[i + k].second == marker[k])
                ++k;
            if (k == marker.size())
                return i;
        }
        return sent.size();
    };
    const size_t firstPoll = find({0x81, 0x09, 0x04, 0x06, 0xFF}, 0);
    const size_t firstClosing = find({0xAA, 0xAA, 0x80, 0x80}, firstPoll);
    if (firstClosing >= sent.size()) {
        std::fprintf(stderr, "the trace does not show the leg\n");
        return 1;
    }
    const double legStart = sent[firstPoll].first - kBeforeFirstPoll;
    const double legEnd = sent[firstClosing].first - kBeforeClosing;
    double lineTime = 0;
    for (const camsim::TraceEvent &e : events)
        if (e.kind != camsim::TraceEvent::Kind::Note && e.seconds >= legStart &&
            e.seconds <= legEnd && e.lineSpeed > 0)
            lineTime += double(e.bytes.size()) * camsim::bitsPerByte / e.lineSpeed;
    const int blocks = (payload + kBlock - 1) / kBlock;
    const double busy = kDownloadModeBusy + camsim::IspTiming::eraseMs / 1000.0 +
                        blocks * camsim::IspTiming::blockMs / 1000.0;
    const double floor = kLegPauses + lineTime + busy;
    const double leg = legEnd - legStart;

    std::printf("ISP image: %d bytes sent in %d blocks\n", payload, blocks);
    std::printf("leg wall time      %8.3f s\n", leg);
    std::printf("floor              %8.3f s  (pauses %.3f, line %.3f, busy %.3f)\n", floor,
                kLegPauses, lineTime, busy);
    std::printf("ratio              %8.4f\n", leg / floor);
    std::printf("tool CPU / wall    %8.3f %%  (%.3f s CPU over %.3f s)\n",
                100.0 * cpuSeconds(usage) / wall, cpuSeconds(usage), wall);
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
