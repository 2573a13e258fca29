// Runs the main job, every chip the tool updates with the demo's images, through one tarnex-cli
// on several simulated cameras at once, and the same job on one camera alone, each camera a
// tarnex-camsim in real-time mode. Prints the wall time of the many against the one, the tool's
// CPU over its wall time per port and its peak resident memory (its own high-water mark,
// sampled while it runs, as dsp_bench does).
//
// Every camera is a tarnex-camsim process of its own rather than a simulator in this process: a
// simulator in real time spins through the last stretch before each paced byte, and apart, each
// one's CPU comes from its own wait4, away from this process's sampling of the tool's memory. It
// is printed beside the tool's, so that a run on a machine the cameras crowd shows as such.
//
// Repeats the runs, since a shared machine's wake-up delays vary from run to run. Prints figures;
// judges nothing.
//
//   many_ports_bench [ports] [runs]

#include "bench/bench_support.h"
#include "demo/camera_images.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

using namespace cameraimages;

namespace {

// How often the tool's high-water mark is sampled while it runs.
constexpr int kSampleEveryMs = 10;

struct Camera {
    pid_t pid;
    std::string terminal;
};

// Starts a simulated camera in real time with the demo's boot-loader maps and reads the path of
// its terminal, the first line it prints.
std::optional<Camera> startCamera()
{
    std::vector<std::string> args = {TARNEX_CAMSIM,     "--realtime",    "--chip-option",
                                     kMasterChipOption, "--chip-option", kMotorChipOption};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return std::nullopt;
    }
    std::string terminal;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        terminal += c;
    close(out[0]);
    if (terminal.empty()) {
        std::fprintf(stderr, "%s printed no terminal\n", argv[0]);
        waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return Camera{pid, terminal};
}

// Stops the camera; its CPU time in seconds, or -1 when it did not stop as it should.
double stopCamera(const Camera &camera)
{
    kill(camera.pid, SIGTERM);
    int status = 0;
    rusage usage{};
    if (wait4(camera.pid, &status, 0, &usage) != camera.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the camera on %s failed (status %d)\n", camera.terminal.c_str(),
                     status);
        return -1;
    }
    return bench::cpuSeconds(usage);
}

struct Figures {
    double wall;       // the tool's whole run
    double cpu;        // the tool's CPU time
    long peakKiB;      // the tool's peak resident memory
    double camerasCpu; // all the cameras' CPU time
};

// The job on `ports` cameras at once.
std::optional<Figures> runJob(int ports, const std::vector<std::string> &targets)
{
    std::vector<Camera> cameras;
    std::vector<std::string> terminals;
    for (int i = 0; i < ports; ++i) {
        const auto camera = startCamera();
        if (!camera)
            break;
        cameras.push_back(*camera);
        terminals.push_back(camera->terminal);
    }
    bench::ToolRun run;
    if (int(cameras.size()) == ports)
        run = bench::runTool(terminals, targets, kSampleEveryMs);
    double camerasCpu = 0;
    bool stopped = true;
    for (const Camera &camera : cameras) {
        const double cpu = stopCamera(camera);
        stopped = stopped && cpu >= 0;
        camerasCpu += cpu;
    }
    if (int(cameras.size()) != ports || !bench::succeeded(run, "the update") || !stopped)
        return std::nullopt;
    return Figures{run.wall, bench::cpuSeconds(run.usage), run.peakKiB, camerasCpu};
}

// Prints one row; the tool's CPU over wall time per port, in per cent of a core.
double printRow(int run, int ports, const Figures &f)
{
    const double total = 100.0 * f.cpu / f.wall;
    std::printf("%3d  %5d  %8.3f  %12.3f %%  %10.3f %%  %14.1f  %14.1f %%\n", run, ports, f.wall,
                total, total / ports, f.peakKiB / 1024.0, 100.0 * f.camerasCpu / f.wall);
    return total / ports;
}

} // namespace

int main(int argc, char **argv)
{
    const int ports = argc > 1 ? std::atoi(argv[1]) : 8;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 1;
    if (ports <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: many_ports_bench [ports] [runs]\n");
        return 2;
    }
    const bench::DemoJobFiles files;
    if (!files.written())
        return 1;
    const std::vector<std::string> targets = files.targets();

    std::printf("Every chip on each camera: Master %zu bytes, ISP %zu, Motor %zu, CM %zu pages, "
                "DSP; one tool on %d cameras at once against one camera alone\n",
                files.bytes("master"), kDemoIspFlashBytes, files.bytes("motor"), kDemoCmPages,
                ports);
    std::printf("run  ports  wall (s)  tool CPU/wall  CPU/wall/port  peak RSS (MiB)  "
                "cameras' CPU/wall\n");
    std::fflush(stdout);
    std::vector<double> ratios, onePerPort, manyPerPort, onePeak, manyPeak;
    for (int run = 1; run <= runs; ++run) {
        const auto one = runJob(1, targets);
        if (!one)
            return 1;
        onePerPort.push_back(printRow(run, 1, *one));
        onePeak.push_back(one->peakKiB / 1024.0);
        std::fflush(stdout);
        const auto many = runJob(ports, targets);
        if (!many)
            return 1;
        manyPerPort.push_back(printRow(run, ports, *many));
        manyPeak.push_back(many->peakKiB / 1024.0);
        ratios.push_back(many->wall / one->wall);
        std::printf("     wall %d/1 %.4f\n", ports, ratios.back());
        std::fflush(stdout);
    }
    std::printf("median  wall %d/1 %.4f; tool CPU/wall per port %.3f %% (1), %.3f %% (%d); "
                "peak RSS %.1f MiB (1), %.1f MiB (%d)\n",
                ports, bench::median(ratios), bench::median(onePerPort), bench::median(manyPerPort),
                ports, bench::median(onePeak), bench::median(manyPeak), ports);
    return 0;
}
