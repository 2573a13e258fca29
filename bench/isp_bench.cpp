// Updates an ISP image (1 MiB past its leading part, unless told otherwise) through
// tarnex-cli against the simulated camera in real-time mode, and compares the leg's wall
// time with the least time the line, the tool's fixed pauses and the camera's busy times
// allow. Repeats the run, since a shared machine's wake-up delays vary from run to run.
// Prints figures; judges nothing.
//
//   isp_bench [payload bytes] [runs]

#include "sim/simulator.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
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

struct Figures {
    double leg;
    double floor;
    double line;
    double busy;
    double cpu;  // the tool's CPU time
    double wall; // the tool's whole run
};

double cpuSeconds(const rusage &usage)
{
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

std::optional<Figures> runOnce(const std::string &image, int payload)
{
    camsim::Options options;
    options.realtime = true;
    camsim::Simulator camera(options);
    camera.start();

    std::vector<std::string> args = {TARNEX_CLI, "--port", camera.terminalPath(), "--isp", image};
    std::vector<char *> childArgv;
    for (std::string &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, childArgv[0], &actions, nullptr, childArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", childArgv[0]);
        return std::nullopt;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    camera.stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the update failed (status %d)\n", status);
        return std::nullopt;
    }

    // The trace may split a write into several chunks: look for the leg's first readiness
    // poll and the first closing frame in the stream of the tool's bytes, each byte with the
    // time its chunk crossed.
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
        return std::nullopt;
    }
    const double legStart = sent[firstPoll].first - kBeforeFirstPoll;
    const double legEnd = sent[firstClosing].first - kBeforeClosing;

    // Everything that crossed within the leg, both ways, at its line speed.
    double line = 0;
    for (const camsim::TraceEvent &e : events)
        if (e.kind != camsim::TraceEvent::Kind::Note && e.seconds >= legStart &&
            e.seconds <= legEnd && e.lineSpeed > 0)
            line += double(e.bytes.size()) * camsim::bitsPerByte / e.lineSpeed;
    const int blocks = (payload + kBlock - 1) / kBlock;
    const double busy = kDownloadModeBusy + camsim::IspTiming::eraseMs / 1000.0 +
                        blocks * camsim::IspTiming::blockMs / 1000.0;
    return Figures{
        legEnd - legStart, kLegPauses + line + busy, line, busy, cpuSeconds(usage), wall};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int payload = argc > 1 ? std::atoi(argv[1]) : 1024 * 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (payload <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: isp_bench [payload bytes] [runs]\n");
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

    std::printf("ISP image: %d bytes past the leading part, %d blocks\n", payload,
                (payload + kBlock - 1) / kBlock);
    std::printf("run   leg (s)  floor (s)  line (s)  busy (s)   ratio  tool CPU/wall\n");
    std::vector<double> ratios, cpus;
    for (int run = 1; run <= runs; ++run) {
        const auto f = runOnce(image, payload);
        if (!f)
            return 1;
        ratios.push_back(f->leg / f->floor);
        cpus.push_back(100.0 * f->cpu / f->wall);
        std::printf("%3d  %8.3f   %8.3f  %8.3f  %8.3f  %6.4f  %6.3f %%\n", run, f->leg, f->floor,
                    f->line, f->busy, ratios.back(), cpus.back());
        std::fflush(stdout);
    }
    std::printf("median             ratio %.4f, tool CPU/wall %.3f %%\n", median(ratios),
                median(cpus));
    std::printf("best               ratio %.4f, tool CPU/wall %.3f %%\n",
                *std::min_element(ratios.begin(), ratios.end()),
                *std::min_element(cpus.begin(), cpus.end()));
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
