// Updates the Master with a 60 KiB image (unless told otherwise) through tarnex-cli against the
// simulated camera in real-time mode, and compares the leg's wall time with the least time the
// line, the tool's fixed pauses and the camera's busy times allow; then measures the tool's peak
// resident memory for a Master + Motor run against that of a run without targets. Repeats the
// runs, since a shared machine's wake-up delays vary from run to run. Prints figures; judges
// nothing.
//
//   mcu_bench [image bytes] [runs]

#include "bench/bench_support.h"
#include "sim/boot_loader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

// How often the tool's high-water mark is sampled while it runs.
constexpr int kSampleEveryMs = 5;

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

std::optional<bench::LegFigures> masterOnce(const std::string &image)
{
    camsim::Simulator camera(options(true));
    camera.start();
    const bench::ToolRun run =
        bench::runTool(camera.terminalPath(), {"--master", image}, kSampleEveryMs);
    camera.stop();
    if (!bench::succeeded(run, "the Master update"))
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

    const double line = bench::lineSeconds(events, legStart, legEnd);
    const camsim::BootLoaderState state = camera.inspect<camsim::MasterBootLoader>(
        [](const camsim::MasterBootLoader &bl) { return bl.state(); });
    const double busy = kPrepareBusy + kStartupBeyondPause +
                        state.erases * camsim::BootLoaderTiming::eraseMs / 1000.0 +
                        state.writes * camsim::BootLoaderTiming::writeMs / 1000.0;
    const double pauses = kLegFrames * kFramePauses + kIdentificationPause + kFirstPulseWait;
    return bench::LegFigures{
        legEnd - legStart, pauses + line + busy, line, busy, bench::cpuSeconds(run.usage),
        run.wall};
}

// The tool's peak resident memory in KiB, for a run with these targets; -1 on failure.
long peakKiB(const std::vector<std::string> &targets)
{
    camsim::Simulator camera(options(false));
    camera.start();
    const bench::ToolRun run = bench::runTool(camera.terminalPath(), targets, kSampleEveryMs);
    camera.stop();
    return bench::succeeded(run,
                            targets.empty() ? "the run without targets" : "the Master + Motor run")
               ? run.peakKiB
               : -1;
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
    if (!bench::writePseudoRandomImage(image, size)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 1;
    }

    std::printf("Master image: %d bytes, S08 boot loader with CRC and read-back\n", size);
    if (!bench::reportLegRuns(runs, [&] { return masterOnce(image); }))
        return 1;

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
    std::printf("median difference %.0f KiB, best %.0f KiB\n", bench::median(differences),
                bench::best(differences));
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
