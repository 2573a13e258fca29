#include "fault_matrix.h"

#include "demo/camera_images.h"
#include "sim/chip.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char **environ;

namespace faultmatrix {

namespace {

using namespace std::chrono;
using cameraimages::Bytes;

// The protocol's limits, in milliseconds. A one-byte read waits about half a second on a quiet
// line and the time-outs are tested between reads, so every wait may run that much past its
// time-out.
constexpr int kOverrun = 501;
constexpr int kPoll = 500 + kOverrun;             // one readiness poll
constexpr int kIspReadiness = 40000 + kPoll;      // the ISP leg's readiness wait
constexpr int kMotorReadiness = 20000 + kPoll;    // the Motor leg's, without the ISP
constexpr int kDspReadiness = 20000 + kPoll;      // the DSP leg's
constexpr int kDownloadModeTry = 3000 + kOverrun; // one of the six download-mode attempts
constexpr int kEnterDownloadMode = 6 * kDownloadModeTry;
constexpr int kSerialExchange = 500 + kOverrun; // serial-number read or write
constexpr int kExposure = 500 + kOverrun;       // the preparation's two exchanges
constexpr int kIris = 2200 + kOverrun;
constexpr int kIspDownloadModeTry = 5000 + kOverrun;    // three attempts
constexpr int kMotorDownloadModeTry = 10000 + kOverrun; // three attempts
constexpr int kIspInit = 6000 + kOverrun;
constexpr int kIspErase = 50000 + kOverrun;
constexpr int kIspBlockWait = 5000 + kOverrun; // three waits per data frame
constexpr int kIspChecksum = 30000 + kOverrun;
constexpr int kDspExchange = 2000 + kOverrun;        // chunk request, chunk, check word
constexpr int kDspChunkTry = 2 * kDspExchange + 200; // request, frame, pause before a retry
constexpr int kCmByte = kOverrun;                    // the 20 ms and 100 ms waits act as this
constexpr int kCmSync = 100 * kCmByte;               // 100 synchronisation attempts
constexpr int kCmLoad = 500 + kOverrun;              // writer-load command, writer checksum
constexpr int kCmImage = 10000 + kOverrun;
constexpr int kCmPage = 1000 + kOverrun;
constexpr int kResetAck = 21000 + kOverrun; // 20 s counted in whole seconds
constexpr int kCalibration = 21 * kOverrun; // 21 pulses after half a second each
constexpr int kBlReply = 11 * kOverrun;     // 11 one-byte reads for a status
constexpr int kBlReadTry = 255 + 2 + 500;   // one read of a segment and its CRC
constexpr int kBlWriteAttempts = 10;        // per segment, write and read-back

// The fixed pauses of a clean run of each target, in fast mode: the run's 150 ms after
// switching to 115200, control frames of 400 ms each, the legs' own pauses and the six closing
// frames. The transfers themselves take a fraction of a second without --realtime.
constexpr int kFrame = 400;
constexpr int kRunStart = 150;
constexpr int kClosing = 6 * kFrame;
// The Master's boot loader announces itself 500 ms after the 42 = DF frame and 200 ms pause;
// the Motor's 550 ms after the bypass; the first calibration pulse follows half a second of
// silence.
constexpr int kMasterBootLoaderStart = 200 + 500 + kOverrun;
constexpr int kMotorBootLoaderStart = 550 + kOverrun;

int legMs(Target target)
{
    switch (target) {
    case Target::Master: // 6 frames before the boot loader, 5 after it
        return 11 * kFrame + kMasterBootLoaderStart;
    case Target::Isp: // 150 ms at 9600, 1150 ms after download mode, 1500 ms at the end
        return 150 + 1150 + 1500;
    case Target::Motor: // as the ISP's start, then 150 ms at the end
        return 150 + 1150 + kMotorBootLoaderStart + 150;
    case Target::Cm: // 5 frames before the transfer, 1 after it
        return 6 * kFrame;
    case Target::Dsp: // 5 frames before, 1 after, 2 ms after each of 383 chunks
        return 6 * kFrame + 383 * 2;
    case Target::SerialRead:
    case Target::SerialWrite:
        return 0;
    }
    return 0;
}

int fixedMs(const Row &row)
{
    const std::vector<Target> targets = row.targets();
    if (targets.front() == Target::SerialRead || targets.front() == Target::SerialWrite)
        return 0;
    int ms = kRunStart + kClosing;
    for (Target target : targets)
        ms += legMs(target);
    // After the ISP the Motor leg neither switches speeds nor pauses 1150 ms.
    if (std::count(targets.begin(), targets.end(), Target::Motor) &&
        std::count(targets.begin(), targets.end(), Target::Isp))
        ms -= 150 + 1150;
    return ms;
}

// Room for a loaded machine (the waits are sleeps, so load adds little), yet small enough that
// a time-out made a few seconds longer crosses the bound.
int marginMs(int ms)
{
    return 2000 + ms / 20;
}

// When a vanishing row kills the camera: what the tool's standard error shows by then.
constexpr const char *kTransfer = "Processing";
constexpr const char *kLegStart = "Target: ";

constexpr const char *kSerial = "CAM0001";    // the simulated camera's serial number
constexpr const char *kNewSerial = "TX-2026"; // what a serial-number write sends

struct TargetInfo {
    const char *name;        // the table's, the state file's and the image's name
    const char *failureWord; // what standard error must hold after exit 1
};

const TargetInfo &info(Target target)
{
    static const TargetInfo kInfo[] = {
        {"master", "Fail"},
        {"isp", "Fail"},
        {"motor", "Fail"},
        {"cm", "Fail"},
        {"dsp", "Fail"},
        {"serial-read", "Error:"},
        {"serial-write", "Write serial fail"},
    };
    return kInfo[int(target)];
}

constexpr Expect R = Expect::Recovers;
constexpr Expect F = Expect::Fails;
constexpr bool CI = true;

// One row per line: exchange, its faults in order, target, outcome, the path's time-outs, CI.
// Counts sit where the tool's retries end: one fault fewer recovers, one more fails. CI takes
// a row of every exchange and both sides of most retry counts and time limits.
std::vector<Row> makeRows()
{
    using T = Target;
    std::vector<Row> rows = {
        // Main controller. The ISP leg waits 40 s for readiness, the Motor leg alone 20 s; the
        // download mode is tried six times and its outcome is left to the next step.
        {"camera-ready", {"silent:3"}, T::Isp, R, 3 * kPoll, CI},
        {"camera-ready", {"silent"}, T::Isp, F, kIspReadiness, false},
        {"camera-ready", {"refuse"}, T::Isp, F, kIspReadiness, false},
        {"camera-ready", {"noise"}, T::Isp, F, kIspReadiness, false},
        {"camera-ready", {"late=1000"}, T::Isp, R, 1000 + kPoll, false},
        {"camera-ready", {"silent"}, T::Motor, F, kMotorReadiness, false},
        // A poll that is not answered takes half a second: answers at about 38 s and 42 s
        // fall either side of the ISP's 40 s, at about 18 s and 22 s either side of the
        // Motor's 20 s.
        {"camera-ready", {"silent:76"}, T::Isp, R, 76 * 500 + kOverrun, CI},
        {"camera-ready", {"silent:84"}, T::Isp, F, kIspReadiness, CI},
        {"camera-ready", {"silent:36"}, T::Motor, R, 36 * 500 + kOverrun, CI},
        {"camera-ready", {"silent:44"}, T::Motor, F, kMotorReadiness, CI},
        {"download-mode", {"silent:5"}, T::Isp, R, 5 * kDownloadModeTry, CI},
        {"download-mode",
         {"silent:6"},
         T::Isp,
         F,
         kEnterDownloadMode + 3 * kIspDownloadModeTry,
         false},
        {"download-mode",
         {"refuse"},
         T::Isp,
         F,
         kEnterDownloadMode + 3 * kIspDownloadModeTry,
         false},
        {"download-mode",
         {"noise"},
         T::Isp,
         F,
         kEnterDownloadMode + 3 * kIspDownloadModeTry,
         false},
        {"download-mode", {"late=1000"}, T::Isp, R, 1000 + kOverrun, false},
        {"serial-read", {"silent"}, T::SerialRead, F, kSerialExchange, CI},
        {"serial-read", {"refuse"}, T::SerialRead, F, kSerialExchange, false},
        {"serial-read", {"noise"}, T::SerialRead, F, kSerialExchange, false},
        {"serial-read", {"late=200"}, T::SerialRead, R, kSerialExchange, false},
        {"serial-read", {"late=1500"}, T::SerialRead, F, kSerialExchange, false},
        {"serial-write", {"silent"}, T::SerialWrite, F, kSerialExchange, CI},
        {"serial-write", {"refuse"}, T::SerialWrite, F, kSerialExchange, false},
        {"serial-write", {"noise"}, T::SerialWrite, F, kSerialExchange, false},
        {"serial-write", {"late=200"}, T::SerialWrite, R, kSerialExchange, false},
        {"serial-write", {"late=1500"}, T::SerialWrite, F, kSerialExchange, false},
        // The preparation's results are not examined: every way of failing goes on.
        {"exposure", {"silent"}, T::Master, R, kExposure, CI},
        {"exposure", {"refuse"}, T::Master, R, kExposure, false},
        {"exposure", {"noise"}, T::Master, R, kExposure, false},
        {"exposure", {"late=1000"}, T::Master, R, kExposure, false},
        {"iris", {"silent"}, T::Master, R, kIris, CI},
        {"iris", {"refuse"}, T::Master, R, kIris, false},
        {"iris", {"noise"}, T::Master, R, kIris, false},
        {"iris", {"late=1000"}, T::Master, R, kIris, false},

        // ISP: three download-mode attempts (the Motor's go on without an answer), one of
        // everything else, three acknowledgement waits per data frame without sending it again.
        {"isp-download-mode", {"silent:2"}, T::Isp, R, 2 * kIspDownloadModeTry, CI},
        {"isp-download-mode", {"silent:3"}, T::Isp, F, 3 * kIspDownloadModeTry, CI},
        {"isp-download-mode", {"refuse:2"}, T::Isp, R, 0, false},
        {"isp-download-mode", {"refuse"}, T::Isp, F, 0, false},
        {"isp-download-mode", {"noise"}, T::Isp, F, 3 * kIspDownloadModeTry, false},
        {"isp-download-mode", {"late=1000"}, T::Isp, R, 1000, false},
        {"motor-download-mode", {"refuse:2"}, T::Motor, R, 0, CI},
        {"motor-download-mode", {"refuse:3"}, T::Motor, F, 0, CI},
        {"motor-download-mode", {"silent:2"}, T::Motor, R, 2 * kMotorDownloadModeTry, false},
        // No answer at all goes on to the bypass, where no boot loader was reset.
        {"motor-download-mode",
         {"silent"},
         T::Motor,
         F,
         3 * kMotorDownloadModeTry + kResetAck,
         false},
        {"motor-download-mode",
         {"noise"},
         T::Motor,
         F,
         3 * kMotorDownloadModeTry + kResetAck,
         false},
        {"motor-download-mode", {"late=1000"}, T::Motor, R, 1000, false},
        {"isp-init", {"silent"}, T::Isp, F, kIspInit, false},
        {"isp-init", {"refuse"}, T::Isp, F, 0, CI},
        {"isp-init", {"noise"}, T::Isp, F, kIspInit, false},
        {"isp-init", {"late=1000"}, T::Isp, R, 1000, false},
        {"isp-init", {"late=7000"}, T::Isp, F, kIspInit, false},
        {"isp-erase", {"silent"}, T::Isp, F, kIspErase, false},
        {"isp-erase", {"refuse"}, T::Isp, F, 0, CI},
        {"isp-erase", {"noise"}, T::Isp, F, kIspErase, false},
        {"isp-erase", {"late=1000"}, T::Isp, R, 1000, false},
        {"isp-block", {"silent"}, T::Isp, F, 3 * kIspBlockWait, false},
        {"isp-block", {"refuse"}, T::Isp, F, 0, CI},
        {"isp-block", {"noise"}, T::Isp, F, 3 * kIspBlockWait, false},
        {"isp-block", {"late=1000:1"}, T::Isp, R, 1000, false},
        {"isp-block", {"late=7000:1"}, T::Isp, R, 2 * kIspBlockWait, false},
        {"isp-block", {"late=12500:1"}, T::Isp, R, 3 * kIspBlockWait, CI}, // the third wait
        {"isp-block", {"late=17000:1"}, T::Isp, F, 3 * kIspBlockWait, CI},
        {"isp-checksum", {"silent"}, T::Isp, F, kIspChecksum, false},
        {"isp-checksum", {"refuse"}, T::Isp, F, 0, CI},
        {"isp-checksum", {"noise"}, T::Isp, F, kIspChecksum, false},
        {"isp-checksum", {"late=1000"}, T::Isp, R, 1000, false},
        // Without the bypass the Motor's reset acknowledge never reaches the tool.
        {"motor-bypass", {"silent"}, T::Motor, F, kResetAck, false},
        {"motor-bypass", {"refuse"}, T::Motor, F, kResetAck, false},
        {"motor-bypass", {"noise"}, T::Motor, F, kResetAck, false},
        {"motor-bypass", {"late=1000"}, T::Motor, R, 1000, CI},

        // DSP: readiness for 20 s; the first chunk once, every later one three times; each
        // half of the check word four times. A fault that first lets one exchange through
        // (late=1) reaches the second chunk.
        {"dsp-ready", {"refuse:3"}, T::Dsp, R, 3 * kPoll, CI},
        {"dsp-ready", {"silent"}, T::Dsp, F, kDspReadiness, false},
        {"dsp-ready", {"refuse"}, T::Dsp, F, kDspReadiness, false},
        {"dsp-ready", {"noise"}, T::Dsp, F, kDspReadiness, false},
        // While late the DSP also holds the preparation's exposure and iris commands.
        {"dsp-ready", {"late=1000"}, T::Dsp, R, 1000 + kPoll + kExposure + kIris, false},
        {"dsp-ready", {"refuse:36"}, T::Dsp, R, 36 * 500 + kOverrun, CI},
        {"dsp-ready", {"refuse:44"}, T::Dsp, F, kDspReadiness, CI},
        {"dsp-chunk-request", {"silent:1"}, T::Dsp, F, kDspExchange, false},
        {"dsp-chunk-request", {"late=1:1", "refuse:2"}, T::Dsp, R, 2 * kDspChunkTry, CI},
        {"dsp-chunk-request", {"late=1:1", "refuse:3"}, T::Dsp, F, 3 * kDspChunkTry, CI},
        {"dsp-chunk-request", {"late=1:1", "silent:2"}, T::Dsp, R, 2 * kDspChunkTry, false},
        {"dsp-chunk-request", {"noise"}, T::Dsp, F, kDspExchange, false},
        {"dsp-chunk-request", {"late=1000:2"}, T::Dsp, R, 2000, false},
        {"dsp-chunk", {"refuse:1"}, T::Dsp, F, kDspExchange, false},
        {"dsp-chunk", {"late=1:1", "refuse:2"}, T::Dsp, R, 2 * kDspChunkTry, CI},
        {"dsp-chunk", {"late=1:1", "refuse:3"}, T::Dsp, F, 3 * kDspChunkTry, CI},
        {"dsp-chunk", {"late=1:1", "silent:2"}, T::Dsp, R, 2 * kDspChunkTry, false},
        {"dsp-chunk", {"silent"}, T::Dsp, F, kDspExchange, false},
        {"dsp-chunk", {"noise"}, T::Dsp, F, kDspExchange, false},
        {"dsp-chunk", {"late=1000:2"}, T::Dsp, R, 2000, false},
        {"dsp-check-word", {"refuse:3"}, T::Dsp, R, 3 * kDspExchange, CI},
        {"dsp-check-word", {"refuse:4"}, T::Dsp, F, 4 * kDspExchange, CI},
        {"dsp-check-word", {"late=1:1", "refuse:3"}, T::Dsp, R, 3 * kDspExchange, false},
        {"dsp-check-word", {"late=1:1", "refuse:4"}, T::Dsp, F, 4 * kDspExchange, false},
        {"dsp-check-word", {"silent"}, T::Dsp, F, 4 * kDspExchange, false},
        {"dsp-check-word", {"noise"}, T::Dsp, F, 4 * kDspExchange, false},
        {"dsp-check-word", {"late=1000"}, T::Dsp, R, 2000, false},

        // Camera module: 100 synchronisation attempts, one of every later step.
        {"cm-sync", {"silent:3"}, T::Cm, R, 3 * kCmByte, CI},
        {"cm-sync", {"silent:99"}, T::Cm, R, 99 * kCmByte, CI},
        {"cm-sync", {"silent:100"}, T::Cm, F, kCmSync, CI},
        {"cm-sync", {"refuse"}, T::Cm, F, kCmSync, false},
        {"cm-sync", {"noise"}, T::Cm, F, kCmSync, false},
        {"cm-sync", {"late=1000"}, T::Cm, F, kCmSync, false},
        {"cm-transfer", {"silent"}, T::Cm, F, kCmByte, CI},
        {"cm-transfer", {"refuse"}, T::Cm, F, kCmByte, false},
        {"cm-transfer", {"noise"}, T::Cm, F, kCmByte, false},
        {"cm-transfer", {"late=200"}, T::Cm, R, kCmByte, false},
        {"cm-transfer", {"late=1000"}, T::Cm, F, kCmByte, false},
        // The password's answer is not examined; the writer-load command finds out.
        {"cm-password", {"silent"}, T::Cm, F, kCmByte + kCmLoad, CI},
        {"cm-password", {"refuse"}, T::Cm, F, kCmByte + kCmLoad, false},
        {"cm-password", {"noise"}, T::Cm, F, kCmByte + kCmLoad, false},
        {"cm-password", {"late=200"}, T::Cm, R, kCmByte, false},
        {"cm-load", {"silent"}, T::Cm, F, kCmLoad, CI},
        {"cm-load", {"refuse"}, T::Cm, F, kCmLoad, false},
        {"cm-load", {"noise"}, T::Cm, F, kCmLoad, false},
        {"cm-load", {"late=200"}, T::Cm, R, kCmLoad, false},
        {"cm-load", {"late=1500"}, T::Cm, F, kCmLoad, false},
        {"cm-writer", {"silent"}, T::Cm, F, kCmLoad, CI},
        {"cm-writer", {"refuse"}, T::Cm, F, kCmLoad, false},
        {"cm-writer", {"noise"}, T::Cm, F, kCmLoad, false},
        {"cm-writer", {"late=200"}, T::Cm, R, kCmLoad, false},
        {"cm-writer", {"late=1500"}, T::Cm, F, kCmLoad, false},
        {"cm-image", {"silent"}, T::Cm, F, kCmImage, false},
        {"cm-image", {"refuse"}, T::Cm, F, kCmImage, CI},
        {"cm-image", {"noise"}, T::Cm, F, kCmImage, false},
        {"cm-image", {"late=9000"}, T::Cm, R, kCmImage, false},
        {"cm-image", {"late=11000"}, T::Cm, F, kCmImage, false},
        {"cm-page", {"silent"}, T::Cm, F, kCmPage, CI},
        {"cm-page", {"refuse"}, T::Cm, F, kCmPage, false},
        {"cm-page", {"noise"}, T::Cm, F, kCmPage, false},
        {"cm-page", {"late=500:1"}, T::Cm, R, kCmPage, false},
        {"cm-page", {"late=1600:1"}, T::Cm, F, kCmPage, false},
    };

    // The two boot loaders: the reset acknowledge within 20 s, 21 calibration pulses, a status
    // within 11 reads, an erase or write called again while refused (100 calls), and a write
    // segment written and read back up to 10 times.
    struct BootLoader {
        const char *prefix;
        Target target;
    };
    for (const BootLoader bl : {BootLoader{"master-", T::Master}, BootLoader{"motor-", T::Motor}}) {
        const bool master = bl.target == T::Master;
        const std::vector<Row> rowsOfOne = {
            {"reset-ack", {"refuse"}, bl.target, R, 0, master},
            {"reset-ack", {"silent"}, bl.target, F, kResetAck, false},
            {"reset-ack", {"noise"}, bl.target, F, kResetAck, false},
            {"reset-ack", {"late=1000"}, bl.target, R, 1000, !master},
            // Either side of the 20 s countdown, which counts whole seconds.
            {"reset-ack", {"late=18000"}, bl.target, R, 18000, master},
            {"reset-ack", {"late=22000"}, bl.target, F, kResetAck, master},
            {"calibrate", {"silent:19"}, bl.target, R, 20 * kOverrun, CI},
            {"calibrate", {"silent:20"}, bl.target, F, kCalibration, !master},
            {"calibrate", {"refuse"}, bl.target, F, kCalibration, false},
            {"calibrate", {"noise"}, bl.target, F, kCalibration, false},
            {"calibrate", {"late=1000:1"}, bl.target, R, 1000, false},
            {"ident", {"silent"}, bl.target, F, kBlReply, false},
            {"ident", {"refuse"}, bl.target, F, kBlReply, master},
            {"ident", {"noise"}, bl.target, F, kBlReply, false},
            // The record's first byte has one read of half a second.
            {"ident", {"late=300"}, bl.target, R, 300, !master},
            {"ident", {"late=1000"}, bl.target, F, kOverrun, false},
            {"ident", {"bad-crc"}, bl.target, F, kBlReply, false},
            {"erase", {"refuse:99"}, bl.target, R, 0, CI},
            {"erase", {"refuse:100"}, bl.target, F, 0, CI},
            {"erase", {"silent:1"}, bl.target, F, kBlReply, false},
            {"erase", {"noise"}, bl.target, F, kBlReply, false},
            {"erase", {"late=1000"}, bl.target, R, 5 * 1000, false},
            {"erase", {"bad-crc:1"}, bl.target, F, 0, false},
            {"write", {"refuse:999"}, bl.target, R, 0, CI},
            {"write", {"refuse:1000"}, bl.target, F, 0, CI},
            {"write", {"silent:1"}, bl.target, R, kBlReply, false},
            {"write", {"silent:9"}, bl.target, R, 9 * kBlReply, false},
            {"write", {"silent:10"}, bl.target, F, kBlWriteAttempts * kBlReply, false},
            {"write", {"noise"}, bl.target, F, kBlWriteAttempts * kBlReply, false},
            {"write", {"late=1000:1"}, bl.target, R, 1000, false},
            {"write", {"bad-crc:9"}, bl.target, R, 0, false},
            {"write", {"bad-crc:10"}, bl.target, F, 0, false},
            {"read", {"bad-crc:9"}, bl.target, R, 0, CI},
            {"read", {"bad-crc:10"}, bl.target, F, 0, CI},
            {"read", {"silent:1"}, bl.target, R, kBlReadTry, false},
            {"read", {"silent"}, bl.target, F, kBlWriteAttempts * kBlReadTry, false},
            {"read", {"refuse"}, bl.target, F, kBlWriteAttempts * kBlReadTry, false},
            {"read", {"noise"}, bl.target, F, kBlWriteAttempts * kBlReadTry, false},
            {"read", {"late=1000:1"}, bl.target, R, 1000 + kBlReadTry, false},
            // A byte read back wrong is a verification failure, which is not retried.
            {"read", {"wrong-byte:1"}, bl.target, F, 0, false},
        };
        for (Row row : rowsOfOne) {
            row.exchange = bl.prefix + row.exchange;
            rows.push_back(row);
        }
    }

    // Legs after others: the Motor after the ISP starts at its download mode, and a fault in
    // the last leg of a whole job.
    const std::vector<Target> all = {T::Master, T::Isp, T::Motor, T::Cm};
    rows.insert(rows.end(),
                {
                    {"motor-download-mode",
                     {"silent:2"},
                     T::Motor,
                     R,
                     2 * kMotorDownloadModeTry,
                     false,
                     {T::Isp}},
                    {"motor-download-mode", {"refuse:3"}, T::Motor, F, 0, false, {T::Isp}},
                    {"motor-bypass", {"silent"}, T::Motor, F, kResetAck, false, {T::Isp}},
                    {"dsp-check-word", {"refuse:3"}, T::Dsp, R, 3 * kDspExchange, false, all},
                    {"dsp-check-word", {"refuse:4"}, T::Dsp, F, 4 * kDspExchange, false, all},
                });

    // The camera vanishes (SIGKILL), in real time so that the leg is under way: the tool must
    // give up within the rest of the leg's time-outs, counted from the kill, with nothing
    // answering any more.
    const std::tuple<Target, const char *, int, bool> kVanishing[] = {
        // Mid-transfer: a boot-loader segment's 10 attempts of a status wait; an ISP data
        // frame's three waits; a camera-module page; a DSP chunk's three tries.
        {T::Master, kTransfer, kBlWriteAttempts * kBlReply + 5 * kFrame, CI},
        {T::Isp, kTransfer, 3 * kIspBlockWait, CI},
        {T::Motor, kTransfer, kBlWriteAttempts * kBlReply, CI},
        {T::Cm, kTransfer, kCmPage + kFrame, CI},
        {T::Dsp, kTransfer, 3 * kDspChunkTry + kFrame, CI},
        // As the leg starts: its frames, and every wait up to its first failing step.
        {T::Master, kLegStart, 11 * kFrame + kResetAck, false},
        {T::Isp, kLegStart, kIspReadiness + kEnterDownloadMode + 3 * kIspDownloadModeTry, false},
        {T::Motor, kLegStart,
         kMotorReadiness + kEnterDownloadMode + 3 * kMotorDownloadModeTry + kResetAck, false},
        {T::Cm, kLegStart, 6 * kFrame + kCmSync, false},
        {T::Dsp, kLegStart, 6 * kFrame + kDspReadiness, false},
    };
    for (const auto &[target, at, limit, ci] : kVanishing) {
        Row row{"", {}, target, F, limit, ci};
        row.vanishesAt = at;
        rows.push_back(row);
    }
    return rows;
}

// --- running a row ----------------------------------------------------------------------

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Starts `args` with its standard streams on these descriptors.
pid_t spawn(const std::vector<std::string> &args, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

int openFile(const std::string &path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

// The simulator's first line of output, its terminal, within a few seconds.
std::string terminalOf(int pipeFd)
{
    std::string line;
    const auto until = steady_clock::now() + seconds(10);
    char c;
    while (steady_clock::now() < until) {
        pollfd p{pipeFd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        if (read(pipeFd, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    throw std::runtime_error("the simulator printed no terminal");
}

std::string imageName(Target target)
{
    return std::string(info(target).name) + ".bin";
}

// What the chip holds against its image, as the demo's checker judges it.
std::string memoryCheck(Target target, const std::string &images, const std::string &state,
                        const std::string &out)
{
    if (target == Target::SerialRead)
        return out == std::string(kSerial) + "\n" ? "" : "printed '" + out + "'";
    if (target == Target::SerialWrite) {
        const std::string held = readFile(state + "/serial.txt");
        return held == kNewSerial ? "" : "holds '" + held + "'";
    }
    using Check = std::string (*)(const Bytes &, const Bytes &);
    static const Check kChecks[] = {cameraimages::checkMaster, cameraimages::checkIsp,
                                    cameraimages::checkMotor, cameraimages::checkCm,
                                    cameraimages::checkDsp};
    const std::string image = readFile(images + "/" + imageName(target));
    const std::string memory = readFile(state + "/" + imageName(target));
    if (memory.empty())
        return "no state file";
    return kChecks[int(target)](Bytes(image.begin(), image.end()),
                                Bytes(memory.begin(), memory.end()));
}

double seconds(const timeval &t)
{
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// The CPU time the tool takes to start and end with nothing to do (the least of three), which
// a run of well under a second would otherwise count as work on the line: in a sanitized build
// it alone is several percent of such a run.
double startUpCpuS()
{
    static const double least = [] {
        double best = 1e9;
        const int devNull = openFile("/dev/null", O_RDWR);
        for (int i = 0; i < 3; ++i) {
            const pid_t pid = spawn({TARNEX_CLI, "--version"}, devNull, devNull, devNull);
            int status = 0;
            rusage usage{};
            wait4(pid, &status, 0, &usage);
            best = std::min(best, seconds(usage.ru_utime) + seconds(usage.ru_stime));
        }
        close(devNull);
        return best;
    }();
    return least;
}

} // namespace

std::string Row::name() const
{
    std::string text = !vanishes()               ? exchange + ":"
                       : vanishesAt == kTransfer ? "vanishing:mid-transfer"
                                                 : "vanishing:leg-start";
    for (size_t i = 0; i < faults.size(); ++i)
        text += (i ? "+" : "") + faults[i];
    text += " ";
    for (Target t : targets())
        text += std::string(t == targets().front() ? "" : ",") + info(t).name;
    return text;
}

std::vector<Target> Row::targets() const
{
    std::vector<Target> all = alsoTicked;
    all.push_back(target);
    std::sort(all.begin(), all.end());
    return all;
}

std::string Row::group() const
{
    if (vanishes())
        return "vanishing";
    for (const camsim::ChipType &chip : camsim::builtInChips())
        for (const std::string &name : chip.exchanges)
            if (name == exchange)
                return chip.name();
    return "unknown";
}

const std::vector<Row> &rows()
{
    static const std::vector<Row> kRows = makeRows();
    return kRows;
}

int boundMs(const Row &row)
{
    // A vanishing row is timed from the kill: the rest of the leg's time-outs and the closing
    // frames.
    const int ms = row.vanishes() ? row.limitMs + kClosing : fixedMs(row) + row.limitMs;
    return ms + marginMs(ms);
}

void writeImages(const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    // The demo's images: a Master and a Motor image for the Kinetis map, 64 KiB for the ISP,
    // a camera-module image of 256 pages and a DSP image whose check word matches.
    writeFile(dir + "/master.bin", cameraimages::mcuImage(0x1C00, 1));
    writeFile(dir + "/isp.bin", cameraimages::ispImage(64 * 1024, 2));
    writeFile(dir + "/motor.bin", cameraimages::mcuImage(0x2400, 5));
    writeFile(dir + "/cm.bin", cameraimages::cmImage(256, 3));
    writeFile(dir + "/dsp.bin", cameraimages::dspImage(4));
}

Outcome run(const Row &row, const std::string &images, const std::string &workDir)
{
    char pattern[] = "row-XXXXXX";
    const std::string templ = workDir + "/" + pattern;
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("cannot make a directory under " + workDir);
    const std::string dir = buffer.data();
    const std::string state = dir + "/state";

    std::vector<std::string> simArgs = {TARNEX_CAMSIM,
                                        "--serial",
                                        kSerial,
                                        "--state-dir",
                                        state,
                                        "--trace",
                                        dir + "/trace",
                                        "--chip-option",
                                        cameraimages::kMasterChipOption,
                                        "--chip-option",
                                        cameraimages::kMotorChipOption};
    if (row.vanishes())
        simArgs.push_back("--realtime");
    for (const std::string &fault : row.faults) {
        simArgs.push_back("--fault");
        simArgs.push_back(row.exchange + ":" + fault);
    }
    const int devNull = openFile("/dev/null", O_RDWR);
    int simOut[2];
    if (pipe2(simOut, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipe");
    const int simErr = openFile(dir + "/sim.err", O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t sim = spawn(simArgs, devNull, simOut[1], simErr);
    close(simOut[1]);
    close(simErr);
    std::string port;
    try {
        port = terminalOf(simOut[0]);
    } catch (...) {
        kill(sim, SIGKILL);
        waitpid(sim, nullptr, 0);
        throw;
    }

    std::vector<std::string> cliArgs = {TARNEX_CLI, "-p", port};
    if (row.target == Target::SerialRead)
        cliArgs.push_back("--read-serial");
    else if (row.target == Target::SerialWrite)
        cliArgs.insert(cliArgs.end(), {"--write-serial", kNewSerial});
    else
        for (Target target : row.targets())
            cliArgs.insert(cliArgs.end(), {std::string("--") + info(target).name,
                                           images + "/" + imageName(target)});
    const std::string outPath = dir + "/out", errPath = dir + "/err";
    const int out = openFile(outPath, O_WRONLY | O_CREAT | O_TRUNC);
    const int err = openFile(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    const auto start = steady_clock::now();
    const pid_t cli = spawn(cliArgs, devNull, out, err);
    close(out);
    close(err);
    close(devNull);

    Outcome outcome;
    auto killedAt = start;
    bool simKilled = false, overran = false;
    std::string problems;
    const auto give = milliseconds(boundMs(row) + 30000);
    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(cli, &status, WNOHANG, &usage);
        if (done == cli)
            break;
        const auto now = steady_clock::now();
        if (row.vanishes() && !simKilled) {
            const std::string said = readFile(errPath);
            if (said.find(row.vanishesAt) != std::string::npos) {
                if (said.find("Download OK!!") != std::string::npos)
                    problems += "the leg ended before the camera vanished; ";
                kill(sim, SIGKILL);
                simKilled = true;
                killedAt = now;
            }
        }
        if (now - (simKilled ? killedAt : start) > give && !overran) {
            kill(cli, SIGKILL);
            overran = true;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    const auto end = steady_clock::now();
    if (!simKilled)
        kill(sim, SIGTERM);
    int simStatus = 0;
    waitpid(sim, &simStatus, 0);
    close(simOut[0]);

    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.wallS = duration<double>(end - (simKilled ? killedAt : start)).count();
    const double wholeWall = duration<double>(end - start).count();
    const double cpuS =
        std::max(0.0, seconds(usage.ru_utime) + seconds(usage.ru_stime) - startUpCpuS());
    outcome.cpuPercent = wholeWall > 0 ? 100.0 * cpuS / wholeWall : 0;

    const std::string said = readFile(errPath);
    outcome.memory = "-";
    if (outcome.exitCode == 0 && !row.vanishes()) {
        std::string differs;
        for (Target target : row.targets()) {
            const std::string wrong = memoryCheck(target, images, state, readFile(outPath));
            if (!wrong.empty())
                differs += std::string(info(target).name) + ": " + wrong + " ";
        }
        outcome.memory = differs.empty() ? "image" : "differs: " + differs;
        if (!differs.empty())
            problems += "exit 0 with " + outcome.memory + "; ";
    }
    if (row.vanishes() && !simKilled)
        problems += "the leg never came; ";
    const int expected = row.expect == Expect::Recovers ? 0 : 1;
    if (overran)
        problems += "killed after running 30 s past its bound; ";
    else if (outcome.exitCode != expected)
        problems += "exit " + std::to_string(outcome.exitCode) + ", expected " +
                    std::to_string(expected) + "; ";
    if (outcome.exitCode == 1 && said.find(info(row.target).failureWord) == std::string::npos)
        problems += std::string("no \"") + info(row.target).failureWord + "\" on standard error; ";
    // Every failure also names its step, on a line of its own.
    if (outcome.exitCode == 1 && said.rfind("Error: ", 0) != 0 &&
        said.find("\nError: ") == std::string::npos)
        problems += "no step named (\"Error: ...\") on standard error; ";
    if (outcome.wallS * 1000 > boundMs(row))
        problems += "past its bound; ";
    if (outcome.cpuPercent > 5.0)
        problems += "CPU over 5 %; ";
    outcome.problems = problems;
    if (problems.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
    else
        outcome.problems += "kept " + dir;
    return outcome;
}

std::string tableHeader()
{
    char line[200];
    std::snprintf(line, sizeof line, "%-44s %4s %7s %7s %6s %-8s %s", "row", "exit", "wall s",
                  "bound s", "CPU %", "memory", "verdict");
    return line;
}

std::string tableLine(const Row &row, const Outcome &outcome)
{
    char line[300];
    std::snprintf(line, sizeof line, "%-44s %4d %7.1f %7.1f %6.2f %-8s %s", row.name().c_str(),
                  outcome.exitCode, outcome.wallS, boundMs(row) / 1000.0, outcome.cpuPercent,
                  outcome.memory.substr(0, 8).c_str(),
                  outcome.problems.empty() ? "ok" : ("FAIL: " + outcome.problems).c_str());
    return line;
}

std::vector<std::string> missingExchanges(const std::vector<std::string> &simulatorExchanges,
                                          bool ciOnly)
{
    std::vector<std::string> missing;
    for (const std::string &name : simulatorExchanges) {
        bool found = false;
        for (const Row &row : rows())
            found = found || (row.exchange == name && (row.ci || !ciOnly));
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

} // namespace faultmatrix
