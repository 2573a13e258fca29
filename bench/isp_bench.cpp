// Updates an ISP image (1 MiB past its leading part, unless told otherwise) through
// tarnex-cli against the simulated camera in real-time mode, and compares the leg's wall
// time with the least time the line, the tool's fixed pauses and the camera's busy times
// allow. Repeats the run, since a shared machine's wake-up delays vary from run to run.
// Prints figures; judges nothing.
//
//   isp_bench [payload bytes] [runs]

#include "bench/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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

std::optional<bench::LegFigures> runOnce(const std::string &image, int payload)
{
    camsim::Options options;
    options.realtime = true;
    camsim::Simulator camera(options);
    camera.start();

    const bench::ToolRun run = bench::runTool(camera.terminalPath(), {"--isp", image});
    camera.stop();
    if (!bench::succeeded(run, "the update"))
        return std::nullopt;

    // The trace may split a write into several chunks: look for the leg's first readiness
    // poll and the first closing frame in the stream of the tool's bytes, each byte with the
    // time its chunk crossed.
    const auto events = camera.trace();
    const bench::SentBytes sent = bench::sentBytes(events);
    const size_t firstPoll = bench::findSent(sent, {0x81, 0x09, 0x04, 0x06, 0xFF});
    const size_t firstClosing = bench::findSent(sent, {0xAA, 0xAA, 0x80, 0x80}, firstPoll);
    if (firstClosing >= sent.size()) {
        std::fprintf(stderr, "the trace does not show the leg\n");
        return std::nullopt;
    }
    const double legStart = sent[firstPoll].first - kBeforeFirstPoll;
    const double legEnd = sent[firstClosing].first - kBeforeClosing;

    // Everything that crossed within the leg, both ways, at its line speed.
    const double line = bench::lineSeconds(events, legStart, legEnd);
    const int blocks = (payload + kBlock - 1) / kBlock;
    const double busy = kDownloadModeBusy + camsim::IspTiming::eraseMs / 1000.0 +
                        blocks * camsim::IspTiming::blockMs / 1000.0;
    return bench::LegFigures{
        legEnd - legStart, kLegPauses + line + busy, line, busy, bench::cpuSeconds(run.usage),
        run.wall};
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
    if (!bench::writePseudoRandomImage(image, kSkipped + payload)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 1;
    }

    std::printf("ISP image: %d bytes past the leading part, %d blocks\n", payload,
                (payload + kBlock - 1) / kBlock);
    if (!bench::reportLegRuns(runs, [&] { return runOnce(image, payload); }))
        return 1;
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
