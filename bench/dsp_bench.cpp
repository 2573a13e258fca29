// Runs tarnex-cli against the simulated camera in real-time mode, twice over: a DSP update
// alone, and the main job, every chip the tool updates with the demo's images. For each it
// compares the wall time with the least time the line (every byte both ways, as the trace
// shows it), the tool's fixed pauses and the camera's documented busy times allow, and prints
// the tool's CPU over its wall time and its peak resident memory (the high-water mark of its
// own address space, sampled while it runs: wait4's ru_maxrss of a spawned child also counts
// the spawning process's memory from before the exec). Repeats the runs, since a
// shared machine's wake-up delays vary from run to run. Prints figures; judges nothing.
//
//   dsp_bench [runs]

#include "bench/bench_support.h"
#include "demo/camera_images.h"
#include "sim/camera_module.h"
#include "sim/dsp.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

using namespace cameraimages;

namespace {

// The tool's fixed pauses, in seconds.
constexpr double kFrame = 0.400;          // 200 ms before and after each control frame
constexpr double kAfterFastSpeed = 0.150; // the run, once at 115200
constexpr int kClosingFrames = 6;
constexpr int kDspFrames = 6; // five before the transfer, one after
constexpr int kDspChunks = 382;
constexpr double kDspChunkPause = 0.002;
constexpr int kCmFrames = 6;
constexpr int kMasterFrames = 11;
// Before its first calibration pulse the tool reads until its read time-out: the boot loader
// says nothing until it gets a pulse.
constexpr double kCalibrationRead = 0.501;
constexpr double kBeforeIdentification = 0.002;
constexpr double kIspPauses = 0.150 + 1.150 + 1.500; // at 9600, after the bridge, at the end
constexpr double kDownloadModeBusy = 0.100;
constexpr int kIspBlockBytes = 128;

constexpr uint32_t kMasterWriteBytes = 128;

double ms(double milliseconds)
{
    return milliseconds / 1000.0;
}

// The exposure and iris commands of a preparation, busy on the chip they reach.
double preparationBusy()
{
    return ms(camsim::DspTiming::exposureMs + camsim::DspTiming::irisMs);
}

double dspLegFloorWithoutLine()
{
    return kDspFrames * kFrame + kDspChunks * kDspChunkPause + preparationBusy() +
           (kDspChunks + 1) * ms(camsim::DspTiming::chunkMs);
}

// Erasing and programming a boot loader's flash with an image from address 0, and the boot
// loader's own talk before it: its calibration read and the pause before identification.
double bootLoaderProgramming(std::size_t imageBytes)
{
    const double programmed = double(imageBytes - kMcuMap.start);
    const double erases = std::ceil(programmed / kMcuMap.eraseBytes);
    const double writes = std::ceil(programmed / kMasterWriteBytes);
    return kCalibrationRead + kBeforeIdentification +
           erases * ms(camsim::BootLoaderTiming::eraseMs) +
           writes * ms(camsim::BootLoaderTiming::writeMs);
}

double masterLegFloorWithoutLine(std::size_t imageBytes)
{
    // The reset acknowledge comes a start-up time after the frame that routes the line, of
    // which the frame's own pause after it takes 200 ms.
    return kMasterFrames * kFrame + preparationBusy() + ms(camsim::BootLoaderTiming::startupMs) -
           0.200 + bootLoaderProgramming(imageBytes);
}

// After the ISP leg the camera is in download mode already: the Motor download mode, the
// bypass, whose bridge settles before the boot loader's start-up time begins, then the boot
// loader, and the leg's pause at its end.
double motorLegFloorWithoutLine(std::size_t imageBytes)
{
    return ms(camsim::IspTiming::bypassSettleMs) + ms(camsim::BootLoaderTiming::startupMs) +
           bootLoaderProgramming(imageBytes) + kAfterFastSpeed;
}

double ispLegFloorWithoutLine(std::size_t flashBytes)
{
    const double blocks = std::ceil(double(flashBytes) / kIspBlockBytes);
    return kIspPauses + kDownloadModeBusy + ms(camsim::IspTiming::eraseMs) +
           blocks * ms(camsim::IspTiming::blockMs);
}

double cmLegFloorWithoutLine(std::size_t pages)
{
    constexpr int unitsPerPage = 256 / 16;
    return kCmFrames * kFrame + preparationBusy() +
           (camsim::CmTiming::protectEraseUs + camsim::CmTiming::chipEraseUs) / 1e6 +
           double(pages) * unitsPerPage * camsim::CmTiming::programUs / 1e6;
}

// How often the tool's high-water mark is sampled while it runs.
constexpr int kSampleEveryMs = 10;

struct Run {
    double wall;  // the tool's whole run
    double cpu;   // the tool's CPU time
    long peakKiB; // the tool's peak resident memory
    std::vector<camsim::TraceEvent> trace;
};

std::optional<Run> runTool(const std::vector<std::string> &targets, bool mcuMaps)
{
    camsim::Options options;
    options.realtime = true;
    if (mcuMaps) {
        camsim::addChipOption(options, kMasterChipOption);
        camsim::addChipOption(options, kMotorChipOption);
    }
    camsim::Simulator camera(options);
    camera.start();

    const bench::ToolRun run = bench::runTool(camera.terminalPath(), targets, kSampleEveryMs);
    camera.stop();
    if (!bench::succeeded(run, "the update"))
        return std::nullopt;
    return Run{run.wall, bench::cpuSeconds(run.usage), run.peakKiB, camera.trace()};
}

// When the tool's write starting with `marker` began crossing, the `nth` time (from 0).
double sentAt(const std::vector<camsim::TraceEvent> &trace, const std::vector<uint8_t> &marker,
              int nth)
{
    const bench::SentBytes sent = bench::sentBytes(trace);
    for (size_t i = bench::findSent(sent, marker); i < sent.size();
         i = bench::findSent(sent, marker, i + 1))
        if (nth-- == 0)
            return sent[i + marker.size() - 1].first -
                   double(marker.size()) * camsim::bitsPerByte / 115200;
    return -1;
}

struct Figures {
    double wall;
    double floor;
    double line;
    double cpuPercent;
    long peakKiB;
};

void report(const char *title, const std::vector<Figures> &figures)
{
    std::printf("%s\n", title);
    std::printf("run  wall (s)  floor (s)  line (s)   ratio  tool CPU/wall  peak RSS (MiB)\n");
    std::vector<double> ratios, cpus, peaks;
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figures &f = figures[i];
        ratios.push_back(f.wall / f.floor);
        cpus.push_back(f.cpuPercent);
        peaks.push_back(f.peakKiB / 1024.0);
        std::printf("%3zu  %8.3f  %9.3f  %8.3f  %6.4f  %11.3f %%  %14.1f\n", i + 1, f.wall, f.floor,
                    f.line, ratios.back(), cpus.back(), peaks.back());
    }
    std::printf("median           ratio %.4f, tool CPU/wall %.3f %%, peak RSS %.1f MiB\n",
                bench::median(ratios), bench::median(cpus), bench::median(peaks));
    std::printf("best             ratio %.4f, tool CPU/wall %.3f %%, peak RSS %.1f MiB\n\n",
                bench::best(ratios), bench::best(cpus), bench::best(peaks));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    if (runs <= 0) {
        std::fprintf(stderr, "usage: dsp_bench [runs]\n");
        return 2;
    }
    const bench::DemoJobFiles files;
    if (!files.written())
        return 1;
    const std::vector<std::string> all = files.targets(), dspOnly = files.targets("dsp");
    const std::size_t masterBytes = files.bytes("master"), motorBytes = files.bytes("motor");

    // The DSP leg: from the pause before its first frame to the pause before the run's first
    // closing frame, as the trace shows them.
    const std::vector<uint8_t> serviceFrame = {0xAA, 0xAA, 0x80, 0x80};
    std::vector<Figures> dspFigures;
    for (int run = 0; run < runs; ++run) {
        const auto r = runTool(dspOnly, false);
        if (!r)
            return 1;
        const double legStart = sentAt(r->trace, serviceFrame, 0) - 0.200;
        const double legEnd = sentAt(r->trace, serviceFrame, 1) - 0.200;
        const double line = bench::lineSeconds(r->trace, legStart, legEnd);
        dspFigures.push_back({legEnd - legStart, dspLegFloorWithoutLine() + line, line,
                              100.0 * r->cpu / r->wall, r->peakKiB});
    }
    report("DSP leg alone (383 chunks of 64 bytes)", dspFigures);

    // The main job: the tool's whole run from its start to its end.
    const double fixed =
        kAfterFastSpeed + masterLegFloorWithoutLine(masterBytes) +
        ispLegFloorWithoutLine(kDemoIspFlashBytes) + motorLegFloorWithoutLine(motorBytes) +
        cmLegFloorWithoutLine(kDemoCmPages) + dspLegFloorWithoutLine() + kClosingFrames * kFrame;
    std::vector<Figures> allFigures;
    for (int run = 0; run < runs; ++run) {
        const auto r = runTool(all, true);
        if (!r)
            return 1;
        const double line = bench::lineSeconds(r->trace, -1, 1e9);
        allFigures.push_back({r->wall, fixed + line, line, 100.0 * r->cpu / r->wall, r->peakKiB});
    }
    std::printf("Every chip: Master %zu bytes, ISP %zu, Motor %zu, CM %zu pages, DSP\n",
                masterBytes, kDemoIspFlashBytes, motorBytes, kDemoCmPages);
    report("Main job, the tool's whole run", allFigures);
    return 0;
}
