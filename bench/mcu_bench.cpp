// Updates the Master with a 60 KiB image (unless told otherwise) through tarnex-cli against the
// simulated camera in real-time mode, and compares the leg's wall time with the least time the
// line, the tool's fixed pauses and the camera's busy times allow; then measures the tool's peak
// resident memory for a Master + Motor run against that of a run without targets. Repeats the
// runs, since a shared machine's wake-up delays vary from run to run. Prints figures; judges
// nothing.
//
//   mcu_bench [image bytes] [runs]

#include "sim/boot_loader.h"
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
#include <vector>

extern char **environ;

namespace {

// The Master leg's control frames, each with 200 ms of quiet before and after it.
constexpr int kLegFrames = 11;
constexpr double kFramePauses = 0.400;
// The identification's pause, and the calibration's first one-byte read, which must time out
// (count + 500 ms) before the first pulse goes out.
constexpr double kIdentificationPause = 0.002;
constexpr double kFirstPulseWait = 0.501;
// The main controller's busy times for the exposure and iris commands.
constexpr double kPrepareBusy = 0.020 + 0.200;
// The boot loader announces itself this long after the frame that routes the line to it, of
// which the 200 ms after the frame are counted with the frames already.
constexpr double kStartupBeyondPause = camsim::BootLoaderTiming::startupMs / 1000.0 - 0.200;

// A memory map that takes a raw image from address 0.
const char *const kChipOptions[] = {"preset=s08", "map=0x0000-0xFBFF"};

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

struct Run {
    int status = -1;
    rusage usage{};
    double wall = 0;
    long peakKiB = -1; // the child's resident high-water mark, VmHWM
};

// VmHWM of a running process in KiB, or -1. The child's ru_maxrss cannot serve: a spawned child
// shares this process's memory until its exec, and the kernel counts that high-water mark too.
long highWaterKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

Run runCli(camsim::Simulator &camera, const std::vector<std::string> &targets)
{
    std::vector<std::string> args = {TARNEX_CLI, "--port", camera.terminalPath()};
    args.insert(args.end(), targets.begin(), targets.end());
    std::vector<char *> childArgv;
    for (std::string &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, childArgv[0], &actions, nullptr, childArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", childArgv[0]);
        return run;
    }
    // The high-water mark only grows: the last reading before the exit is the peak, give or take
    // what the last few milliseconds added.
    while (wait4(pid, &run.status, WNOHANG, &run.usage) == 0) {
        const long peak = highWaterKiB(pid);
        run.peakKiB = std::max(run.peakKiB, peak);
        usleep(5000);
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

bool succeeded(const Run &run, const char *what)
{
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        return true;
    std::fprintf(stderr, "%s failed (status %d)\n", what, run.status);
    return false;
}

camsim::Options options(bool realtime)
{
    camsim::Options o;
    o.realtime = realtime;
    o.keepTrace = realtime;
    for (const char *chip : {"master-bl.", "motor-bl."})
        for (const char *option : kChipOptions)
            camsim::addChipOption(o, std::string(chip) + option);
    return o;
}

std::optional<Figures> masterOnce(const std::string &image)
{
    camsim::Simulator camera(options(true));
    camera.start();
    const Run run = runCli(camera, {"--master", image});
    camera.stop();
    if (!succeeded(run, "the Master update"))
        return std::nullopt;

    // The leg starts with its first frame, 80 = 80, and ends before the run's first closing
    // frame, the same bytes again.
    const auto events = camera.trace();
    const std::vector<uint8_t> frame = {0xAA, 0xAA, 0x80, 0x80};
    std::vector<double> frames;
    for (const camsim::TraceEvent &e : events)
        if (e.kind == camsim::TraceEvent::Kind::ToolToCam && e.bytes == frame)
            frames.push_back(e.seconds);
    if (frames.size() < 2) {
        std::fprintf(stderr, "the trace does not show the leg\n");
        return std::nullopt;
    }
    const double legStart = frames[0] - 0.200;
    const double legEnd = frames[1] - 0.200;

    double line = 0;
    for (const camsim::TraceEvent &e : events)
        if (e.kind != camsim::TraceEvent::Kind::Note && e.seconds >= legStart &&
            e.seconds <= legEnd && e.lineSpeed > 0)
            line += double(e.bytes.size()) * camsim::bitsPerByte / e.lineSpeed;
    const camsim::BootLoaderState state = camera.inspect<camsim::MasterBootLoader>(
        [](const camsim::MasterBootLoader &bl) { return bl.state(); });
    const double busy = kPrepareBusy + kStartupBeyondPause +
                        state.erases * camsim::BootLoaderTiming::eraseMs / 1000.0 +
                        state.writes * camsim::BootLoaderTiming::writeMs / 1000.0;
    const double pauses = kLegFrames * kFramePauses + kIdentificationPause + kFirstPulseWait;
    return Figures{legEnd - legStart, pauses + line + busy, line, busy, cpuSeconds(run.usage),
                   run.wall};
}

// The tool's peak resident memory in KiB, for a run with these targets; -1 on failure.
long peakKiB(const std::vector<std::string> &targets)
{
    camsim::Simulator camera(options(false));
    camera.start();
    const Run run = runCli(camera, targets);
    camera.stop();
    return succeeded(run, targets.empty() ? "the run without targets" : "the Master + Motor run")
               ? run.peakKiB
               : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int size = argc > 1 ? std::atoi(argv[1]) : 60 * 1024;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (size <= 0 || size > 0xFC00 || runs <= 0) {
        std::fprintf(stderr, "usage: mcu_bench [image bytes, at most 64512] [runs]\n");
        return 2;
    }
    char dirTemplate[] = "/tmp/mcu-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string image = std::string(dirTemplate) + "/mcu.bin";
    {
        std::ofstream out(image, std::ios::binary);
        unsigned x = 1;
        for (int i = 0; i < size; ++i) {
            x = x * 1103515245u + 12345u;
            out.put(char(x >> 24));
        }
    }

    std::printf("Master image: %d bytes, S08 boot loader with CRC and read-back\n", size);
    std::printf("run   leg (s)  floor (s)  line (s)  busy (s)   ratio  tool CPU/wall\n");
    std::vector<double> ratios, cpus;
    for (int run = 1; run <= runs; ++run) {
        const auto f = masterOnce(image);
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

    std::printf("\npeak resident memory (KiB)   idle   Master + Motor   difference\n");
    std::vector<double> differences;
    for (int run = 1; run <= runs; ++run) {
        const long idle = peakKiB({});
        const long both = peakKiB({"--master", image, "--motor", image});
        if (idle < 0 || both < 0)
            return 1;
        differences.push_back(double(both - idle));
        std::printf("%3d                       %7ld   %14ld   %10ld\n", run, idle, both,
                    both - idle);
        std::fflush(stdout);
    }
    std::printf("median difference %.0f KiB, best %.0f KiB\n", median(differences),
                *std::min_element(differences.begin(), differences.end()));
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
