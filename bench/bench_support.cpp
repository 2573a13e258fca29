/*
 * Helpers shared by the benchmarks: they run the command-line tool as a child process and measure
 * it, write image files, evaluate a simulator trace and print a table of repeated runs.
 * DemoJobFiles supplies the target arguments for runTool, whose result goes to succeeded for the
 * exit check and to cpuSeconds for the processor time. sentBytes flattens a trace into the form
 * findSent searches. reportLegRuns calls the caller's measurement repeatedly and sums it up with
 * median and best.
 */
#include "bench/bench_support.h"

#include "demo/camera_images.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child
// inherits the environment.
extern char **environ;

namespace bench {

namespace {

// VmHWM of a running process in KiB, or -1.
long highWaterKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // A line such as "VmHWM:   5124 kB" gives 5124, since stol skips the leading blanks and stops
    // at the unit. A process that has exited has no such line, which leads to -1.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

ToolRun runTool(const std::string &port, const std::vector<std::string> &targets, int sampleEveryMs)
{
    return runTool(std::vector<std::string>{port}, targets, sampleEveryMs);
}

ToolRun runTool(const std::vector<std::string> &ports, const std::vector<std::string> &targets,
                int sampleEveryMs)
{
    // Ports A and B with targets "--X x.bin" become: tool --port A --port B --X x.bin.
    std::vector<std::string> args = {TARNEX_CLI};
    for (const std::string &port : ports)
        args.insert(args.end(), {"--port", port});
    args.insert(args.end(), targets.begin(), targets.end());
    // These pointers lead into the strings of args, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    std::vector<char *> childArgv;
    for (std::string &a : args)
        childArgv.push_back(a.data());
    childArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output is discarded, so it cannot mix with the benchmark's table; a failure
    // shows only in the exit status.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ToolRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, childArgv[0], &actions, nullptr, childArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, with 0 for success.
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", childArgv[0]);
        return run;
    }
    // The high-water mark only grows: the last sample before the exit is the peak, give or
    // take what the tool allocates in its last sampling period.
    std::atomic<bool> exited{false};
    // Sampling needs its own thread because wait4 blocks until the child ends. With a period of 0
    // or less no thread starts and peakKiB keeps its initial value.
    std::thread sampler;
    if (sampleEveryMs > 0)
        sampler = std::thread([&] {
            while (!exited) {
                // The maximum keeps the earlier peak when a late sample returns -1.
                run.peakKiB = std::max(run.peakKiB, highWaterKiB(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(sampleEveryMs));
            }
        });
    // wait4 reports the usage of this one child, where RUSAGE_CHILDREN would add up all those
    // waited for so far.
    wait4(pid, &run.status, 0, &run.usage);
    exited = true;
    // The thread writes to run by reference, so it must have ended before run is returned.
    if (sampler.joinable())
        sampler.join();
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// The status is the raw wait value: exit code 2 is printed as 512. A child ended by a signal
// counts as failed too.
bool succeeded(const ToolRun &run, const char *what)
{
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        return true;
    std::fprintf(stderr, "%s failed (status %d)\n", what, run.status);
    return false;
}

double cpuSeconds(const rusage &usage)
{
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double selfCpu()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// Takes a copy because sorting reorders it. An even count gives the upper middle value: 4, 1, 3, 2
// gives 3. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double best(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

bool writePseudoRandomImage(const std::string &path, int size)
{
    std::ofstream out(path, std::ios::binary);
    unsigned x = 1;
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits and the seed is fixed, so a given size yields the
        // same file each time. The top byte is used because the low bits of such a generator
        // repeat quickly; the first byte is 65.
        x = x * 1103515245u + 12345u;
        out.put(char(x >> 24));
    }
    return bool(out);
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

DemoJobFiles::DemoJobFiles()
{
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char dirTemplate[] = "/tmp/tarnex-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return;
    }
    dir_ = dirTemplate;
    for (const cameraimages::DemoChip &chip : cameraimages::kDemoJob) {
        const std::string path = dir_ + "/" + chip.name + ".bin";
        const cameraimages::Bytes image = chip.make();
        // Recorded before the write, so that the destructor also removes a partly written file.
        files_.push_back({chip.name, path, image.size()});
        if (!writeFile(path, image)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return;
        }
    }
    written_ = true;
}

DemoJobFiles::~DemoJobFiles()
{
    // The files go first, as rmdir removes only an empty directory. An empty dir_ means that none
    // was created.
    for (const File &f : files_)
        std::remove(f.path.c_str());
    if (!dir_.empty())
        rmdir(dir_.c_str());
}

std::vector<std::string> DemoJobFiles::targets() const
{
    std::vector<std::string> all;
    for (const File &f : files_)
        all.insert(all.end(), {"--" + f.chip, f.path});
    return all;
}

std::vector<std::string> DemoJobFiles::targets(const std::string &chip) const
{
    return {"--" + chip, file(chip).path};
}

std::size_t DemoJobFiles::bytes(const std::string &chip) const
{
    return file(chip).bytes;
}

// The reference points into files_ and lives as long as this object. An unknown chip throws, also
// for the callers targets and bytes.
const DemoJobFiles::File &DemoJobFiles::file(const std::string &chip) const
{
    for (const File &f : files_)
        if (f.chip == chip)
            return f;
    throw std::invalid_argument("the demo's job has no chip " + chip);
}

// Adds up the time the bytes occupy the line, in both directions: 960 bytes at 9600 take 0.1 *
// bitsPerByte seconds. An event counts whole by its time stamp, with both bounds included.
double lineSeconds(const std::vector<camsim::TraceEvent> &trace, double from, double to)
{
    double line = 0;
    for (const camsim::TraceEvent &e : trace)
        if (e.kind != camsim::TraceEvent::Kind::Note && e.seconds >= from && e.seconds <= to &&
            e.lineSpeed > 0)
            line += double(e.bytes.size()) * camsim::bitsPerByte / e.lineSpeed;
    return line;
}

// Joining the events lets a marker be found even when it was sent in several pieces. Bytes of one
// event share its time.
SentBytes sentBytes(const std::vector<camsim::TraceEvent> &trace)
{
    SentBytes sent;
    for (const camsim::TraceEvent &e : trace)
        if (e.kind == camsim::TraceEvent::Kind::ToolToCam)
            for (uint8_t b : e.bytes)
                sent.emplace_back(e.seconds, b);
    return sent;
}

std::size_t findSent(const SentBytes &sent, const std::vector<uint8_t> &marker, std::size_t from)
{
    // Adding on the left avoids an unsigned underflow when the marker is longer than the data. In
    // 01 02 02 03 the marker 02 03 fails at index 1 and matches at 2; sent.size() means not found.
    for (std::size_t i = from; i + marker.size() <= sent.size(); ++i) {
        std::size_t k = 0;
        while (k < marker.size() && sent[i + k].second == marker[k])
            ++k;
        if (k == marker.size())
            return i;
    }
    return sent.size();
}

// An empty result from once ends the series without a summary. At least one run is needed for the
// median and the best.
bool reportLegRuns(int runs, const std::function<std::optional<LegFigures>()> &once)
{
    std::printf("run   leg (s)  floor (s)  line (s)  busy (s)   ratio  tool CPU/wall\n");
    std::vector<double> ratios, cpus;
    for (int run = 1; run <= runs; ++run) {
        const auto f = once();
        if (!f)
            return false;
        // A leg of 10.5 s over a floor of 10 s gives 1.05, five percent above the floor.
        ratios.push_back(f->leg / f->floor);
        cpus.push_back(100.0 * f->cpu / f->wall);
        std::printf("%3d  %8.3f   %8.3f  %8.3f  %8.3f  %6.4f  %6.3f %%\n", run, f->leg, f->floor,
                    f->line, f->busy, ratios.back(), cpus.back());
        std::fflush(stdout);
    }
    // Ratio and CPU share are ranked separately, so the two figures on a summary line may come
    // from different runs.
    std::printf("median             ratio %.4f, tool CPU/wall %.3f %%\n", median(ratios),
                median(cpus));
    std::printf("best               ratio %.4f, tool CPU/wall %.3f %%\n", best(ratios), best(cpus));
    return true;
}

} // namespace bench
