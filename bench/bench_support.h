// What the benchmarks that run tarnex-cli against the simulated camera share: running the tool
// and measuring it, test images, the line time the trace shows, and the figures over runs.
#pragma once

#include "sim/simulator.h"

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// One run of the tool.
struct ToolRun {
    int status = -1;
    rusage usage{};
    double wall = 0;   // the tool's whole run
    long peakKiB = -1; // the tool's resident high-water mark, VmHWM; -1 when not sampled
};

// Runs tarnex-cli on `port` with `targets`, its output thrown away, and waits for it. With a
// sampling period, samples the tool's own high-water mark meanwhile: wait4's ru_maxrss of a
// spawned child cannot serve, since the child shares this process's memory until its exec and
// the kernel counts that high-water mark too. A tool that cannot be started gives status -1.
ToolRun runTool(const std::string &port, const std::vector<std::string> &targets,
                int sampleEveryMs = 0);
// The same job on every one of `ports` at once, by one tool.
ToolRun runTool(const std::vector<std::string> &ports, const std::vector<std::string> &targets,
                int sampleEveryMs = 0);
// Whether the run exited with 0; tells why not on stderr.
bool succeeded(const ToolRun &run, const char *what);

double cpuSeconds(const rusage &usage);
// CPU time of this whole process.
double selfCpu();

double median(std::vector<double> v);
double best(const std::vector<double> &v);

// Writes `size` pseudo-random bytes, the same for every run and benchmark.
bool writePseudoRandomImage(const std::string &path, int size);
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);

// The demo's job, every chip's image, written into a fresh directory under /tmp that goes with
// this object.
class DemoJobFiles
{
public:
    DemoJobFiles();
    ~DemoJobFiles();
    DemoJobFiles(const DemoJobFiles &) = delete;
    DemoJobFiles &operator=(const DemoJobFiles &) = delete;

    // False, and said on stderr, when the images could not be written.
    bool written() const { return written_; }
    // The tool's target options and paths for every chip in the run's order, or for one chip
    // ("dsp"); and the size of a chip's image.
    std::vector<std::string> targets() const;
    std::vector<std::string> targets(const std::string &chip) const;
    std::size_t bytes(const std::string &chip) const;

private:
    struct File {
        std::string chip;
        std::string path;
        std::size_t bytes;
    };
    const File &file(const std::string &chip) const;

    std::string dir_;
    std::vector<File> files_;
    bool written_ = false;
};

// Line time of every byte that crossed, both ways, from `from` to `to` seconds.
double lineSeconds(const std::vector<camsim::TraceEvent> &trace, double from, double to);

// The tool's bytes in the order they crossed, each with the time its chunk was traced: the
// trace may split one write into several chunks.
using SentBytes = std::vector<std::pair<double, uint8_t>>;
SentBytes sentBytes(const std::vector<camsim::TraceEvent> &trace);
// Where `marker` starts in `sent` at `from` or after; sent.size() when it does not.
std::size_t findSent(const SentBytes &sent, const std::vector<uint8_t> &marker,
                     std::size_t from = 0);

// A leg's figures: its wall time against the least time the line, the tool's fixed pauses and
// the camera's busy times allow.
struct LegFigures {
    double leg;
    double floor;
    double line;
    double busy;
    double cpu;  // the tool's CPU time
    double wall; // the tool's whole run
};
// Runs `once` `runs` times and prints each run's figures, then their median and best; false
// as soon as a run fails.
bool reportLegRuns(int runs, const std::function<std::optional<LegFigures>()> &once);

} // namespace bench
