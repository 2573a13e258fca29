// Updates the camera module with an image (1 MiB, the whole flash, unless told otherwise) through
// tarnex-cli against the simulated camera in real-time mode, and compares the CM leg's wall time
// with the least time the line, the tool's fixed pauses and the camera's busy times allow.
// Also prints the tool's CPU over its wall time and the simulator's CPU per page (the emulated
// flash writer included), which must keep up with the line. Repeats the run, since a shared
// machine's wake-up delays vary from run to run. Prints figures; judges nothing.
//
//   cm_leg_bench [image bytes] [runs]

#include "bench/bench_support.h"
#include "sim/camera_module.h"
#include "sim/dsp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kPage = 256;
constexpr double kByteAt115200 = camsim::bitsPerByte / 115200.0;
// The leg's six control frames, each with 200 ms of quiet before and after it.
constexpr int kLegFrames = 6;
constexpr double kFramePauses = 0.200 + 0.200;

struct Figures {
    double leg;
    double floor;
    double line;
    double busy;
    double cpu;       // the tool's CPU time
    double wall;      // the tool's whole run
    double simulator; // the simulator's CPU time over the run
    // Per page, beyond what the line and the flash take: from a page's answer to the next
    // page's first byte on the line (the tool), and from a page's last byte to its answer (the
    // simulated module and its emulated writer).
    double toolTurn;
    double moduleTurn;
};

// The busy times the leg waits for: the DSP's exposure and iris commands of the preparation,
// then the module's flash: protect erase and chip erase before the image command's answer, 16
// program units per page. The protect programs after the last page are not waited for.
double busySeconds(int pages)
{
    return (camsim::DspTiming::exposureMs + camsim::DspTiming::irisMs) / 1e3 +
           (camsim::CmTiming::protectEraseUs + camsim::CmTiming::chipEraseUs +
            double(pages) * (kPage / camsim::CmFlash::unitSize) * camsim::CmTiming::programUs) /
               1e6;
}

// The page phase starts with the module's first 06, the answer to the image command. A chunk of
// the tool's bytes is traced once its last byte has crossed, an answer once it has crossed.
std::pair<double, double> turnarounds(const std::vector<camsim::TraceEvent> &events, int pages)
{
    double tool = 0, module = 0;
    std::optional<double> answer;
    double lastByte = 0;
    bool pageStarted = false;
    for (const camsim::TraceEvent &e : events) {
        if (e.who != "cm-rom" || e.kind == camsim::TraceEvent::Kind::Note)
            continue;
        if (e.kind == camsim::TraceEvent::Kind::CamToTool) {
            if (e.bytes != camsim::Bytes{0x06})
                continue;
            if (answer)
                module += e.seconds - lastByte;
            answer = e.seconds;
            pageStarted = false;
        } else if (answer) {
            if (!pageStarted)
                tool += e.seconds - double(e.bytes.size()) * kByteAt115200 - *answer;
            pageStarted = true;
            lastByte = e.seconds;
        }
    }
    const double program = (kPage / camsim::CmFlash::unitSize) * camsim::CmTiming::programUs / 1e6;
    return {tool / pages, module / pages - program - kByteAt115200};
}

std::optional<Figures> runOnce(const std::string &image, int pages)
{
    camsim::Options options;
    options.realtime = true;
    camsim::Simulator camera(options);
    camera.start();

    // This thread only waits for the child: the process's CPU is the simulator's.
    const double simulatorStart = bench::selfCpu();
    const bench::ToolRun run = bench::runTool(camera.terminalPath(), {"--cm", image});
    const double simulator = bench::selfCpu() - simulatorStart;
    camera.stop();
    if (!bench::succeeded(run, "the update"))
        return std::nullopt;

    // The switch takes the control frames: the leg's first is its first frame, and the run's
    // first closing frame is the second frame after the last bytes sent to the module (the
    // first is the leg's release of the module). Each is traced once its four bytes crossed,
    // 200 ms of quiet after the pause before it began.
    const auto events = camera.trace();
    std::vector<double> frames;
    double lastToModule = -1;
    for (const camsim::TraceEvent &e : events) {
        if (e.kind != camsim::TraceEvent::Kind::ToolToCam)
            continue;
        if (e.who == "switch")
            frames.push_back(e.seconds);
        else if (e.who == "cm-rom")
            lastToModule = e.seconds;
    }
    const auto afterModule = std::upper_bound(frames.begin(), frames.end(), lastToModule);
    if (frames.empty() || lastToModule < 0 || frames.end() - afterModule < 2) {
        std::fprintf(stderr, "the trace does not show the leg\n");
        return std::nullopt;
    }
    const double frameLine = 4 * kByteAt115200;
    const double legStart = frames.front() - frameLine - 0.200;
    const double legEnd = afterModule[1] - frameLine - 0.200;

    // Everything that crossed within the leg, both ways, at its line speed.
    const double line = bench::lineSeconds(events, legStart, legEnd);
    const double busy = busySeconds(pages);
    const auto [toolTurn, moduleTurn] = turnarounds(events, pages);
    return Figures{legEnd - legStart,
                   kLegFrames * kFramePauses + line + busy,
                   line,
                   busy,
                   bench::cpuSeconds(run.usage),
                   run.wall,
                   simulator,
                   toolTurn,
                   moduleTurn};
}

} // namespace

int main(int argc, char **argv)
{
    const int size = argc > 1 ? std::atoi(argv[1]) : int(camsim::CmFlash::size);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (size < 1024 || size > int(camsim::CmFlash::size) || runs <= 0) {
        std::fprintf(stderr, "usage: cm_leg_bench [image bytes, 1024 to %u] [runs]\n",
                     camsim::CmFlash::size);
        return 2;
    }
    const int pages = (size + kPage - 1) / kPage;
    char dirTemplate[] = "/tmp/cm-leg-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string image = std::string(dirTemplate) + "/cm.bin";
    if (!bench::writePseudoRandomImage(image, size)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 1;
    }

    std::printf("CM image: %d bytes, %d pages; fixed pauses %.3f s\n", size, pages,
                kLegFrames * kFramePauses);
    std::printf("run   leg (s)  floor (s)  line (s)  busy (s)   ratio  tool CPU/wall  "
                "simulator CPU/page  turnaround/page: tool  module\n");
    std::vector<double> ratios, cpus, simulator;
    for (int run = 1; run <= runs; ++run) {
        const auto f = runOnce(image, pages);
        if (!f)
            return 1;
        ratios.push_back(f->leg / f->floor);
        cpus.push_back(100.0 * f->cpu / f->wall);
        simulator.push_back(1e3 * f->simulator / pages);
        std::printf("%3d  %8.3f   %8.3f  %8.3f  %8.3f  %6.4f  %9.3f %%  %11.3f ms  %17.3f ms  "
                    "%6.3f ms\n",
                    run, f->leg, f->floor, f->line, f->busy, ratios.back(), cpus.back(),
                    simulator.back(), 1e3 * f->toolTurn, 1e3 * f->moduleTurn);
        std::fflush(stdout);
    }
    std::printf(
        "median             ratio %.4f, tool CPU/wall %.3f %%, simulator CPU %.3f ms/page\n",
        bench::median(ratios), bench::median(cpus), bench::median(simulator));
    std::printf(
        "best               ratio %.4f, tool CPU/wall %.3f %%, simulator CPU %.3f ms/page\n",
        bench::best(ratios), bench::best(cpus), bench::best(simulator));
    std::remove(image.c_str());
    rmdir(dirTemplate);
    return 0;
}
