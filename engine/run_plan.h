#pragma once

#include "engine/download_job.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <vector>

// The plan of a dry run: what a job would send, leg by leg, and the least time each leg takes,
// worked out from the same constants the legs use, without a port.
//
// The least time is a bound every run that updates its chips meets: only what the tool itself
// waits for counts, that is its pauses and settle times, the bytes it writes and the answers it
// must read, each byte ten bit times at the line's speed at that moment (8N1). The tool goes on at
// once after a write and waits for an answer until what it wrote has crossed the line and the
// answer has crossed back; the camera's own busy times are unknown to it and not counted. The
// Master's and the Motor's memory maps come with their boot loaders' identification, so for those
// legs only the fixed part of the programming counts (the reset hook, the calibration, the
// identification's fixed bytes, the closing command) and the line time of the image comes on top,
// per the camera's memory map.

// What a run would send: each ticked target's image and, with the camera module, its flash
// writer.
struct RunImages {
    QByteArray master;
    QByteArray motor;
    QByteArray cm;
    QByteArray dsp;
    QByteArray isp;
    QByteArray cmWriter;
};

struct LegPlan {
    int chip = 0; // ChipIndex
    qint64 imageBytes = 0;
    QByteArray sha256;              // of the image, lower-case hex
    std::chrono::nanoseconds least; // from the leg's start to the next leg's, or the closing frames
    bool plusImageLineTime = false; // Master, Motor: the image's line time comes on top
};

struct RunPlan {
    std::vector<LegPlan> legs;        // in run order: Master, ISP, Motor, CM, DSP
    std::chrono::nanoseconds opening; // the run's settle at 115200, before the first leg
    std::chrono::nanoseconds closing; // the closing frames, after the last leg
    std::chrono::nanoseconds total;   // the whole run: opening, legs and closing
    bool plusImageLineTime = false;   // a Master or Motor leg is in the run
};

// Reads what the run would send into `images` and checks it as the run does before the port is
// opened (jobFileRefusal) and as each leg does before it sends its image: the image files, the
// flash writer, an ISP image with something after its leading part, a camera-module image that
// fits the module's flash and is at least CMDL::kMinImageBytes long, a DSP image that the DSP leg
// takes (DspImage::refusal). Returns the first refusal in the run's order, in words for the user,
// or an empty string when the run would send every image.
QString planRefusal(const DownloadJob &job, RunImages &images);

// The plan of a job whose images planRefusal took.
RunPlan planRun(const DownloadJob &job, const RunImages &images);

// The plan for standard output, one line per leg in run order and a total line, fields separated
// by tabs, each line ended by a newline:
//
//   CHIP  BYTES  SHA256  SECONDS[  + line time per the camera's memory map]
//   total  -  -  SECONDS[  + line time per the camera's memory map]
//
// CHIP as the window names it (Master, USB for the ISP, Motor, CM, DSP); BYTES the image's size;
// SHA256 its digest in lower-case hex; SECONDS the least time with three decimals, rounded down
// so that it stays a bound. The fifth field is there for the Master and the Motor only, and on the
// total line when either is in the run. The total also counts the run's own settle pause before
// the first leg and its closing frames after the last, so it is more than the legs' sum.
QString planText(const RunPlan &plan);
