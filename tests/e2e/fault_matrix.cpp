#include "fault_matrix.h"

#include "camera/dsp_limits.h"
#include "camera/isp_limits.h"
#include "camera/visca_limits.h"
#include "cm/cmdl_limits.h"
#include "demo/camera_images.h"
#include "engine/leg_limits.h"
#include "mcu/boot_loader_limits.h"
#include "serial/channel_limits.h"
#include "sim/chip.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

extern char **environ;

namespace faultmatrix {

namespace {

using cameraimages::Bytes;
using namespace BootLoaderLimits;
using namespace CmdlLimits;
using namespace DspLimits;
using namespace IspLimits;
using namespace LegLimits;
using namespace ViscaLimits;

// The tool's waits, in milliseconds, as the limits headers give them. A limit is checked
// between reads of the line, so a wait may run up to one read past it; a one-byte read gives up
// after this long on a quiet line.
constexpr int kRead = int(ChannelLimits::kByteReadMs);
constexpr int waitOf(int limitMs)
{
    return limitMs + kRead;
}
constexpr int kPoll = waitOf(kReadyPollMs); // one readiness poll
// A poll that is not answered: its limit is shorter than one read.
constexpr int kSilentPoll = kRead;
constexpr int kIspReadiness = kIspReadyLimitMs + kPoll;
constexpr int kMotorReadiness = kMotorReadyLimitMs + kPoll;
constexpr int kDspReadiness = kDspReadyLimitMs + kPoll;
constexpr int kDownloadModeTry = waitOf(kDownloadModeMs);
constexpr int kEnterDownloadMode = kDownloadModeTries * kDownloadModeTry;
constexpr int kSerialExchange = waitOf(kSerialNumberMs);
constexpr int kExposure = waitOf(kExposureMs);
constexpr int kIris = waitOf(kIrisMs);
constexpr int kIspDownloadModeTry = waitOf(kSetIspDownloadMode.timeoutMs);
constexpr int kMotorDownloadModeTry = waitOf(kSetMotorDownloadMode.timeoutMs);
constexpr int kIspInit = waitOf(kInitIspChip.timeoutMs);
constexpr int kIspErase = waitOf(kEraseIspChip.timeoutMs);
constexpr int kIspBlockWait = waitOf(kBlockAckTimeoutMs);
constexpr int kIspChecksum = waitOf(kWriteIspChecksum.timeoutMs);
constexpr int kDspRequest = waitOf(kChunkRequestTimeoutMs);
constexpr int kDspReply = waitOf(kChunkReplyTimeoutMs);
constexpr int kDspChunkTry = kDspRequest + kDspReply + kRetryPauseMs;
constexpr int kDspCheckWord = waitOf(kCheckWordTimeoutMs);
// The module's 20 ms and 100 ms limits are shorter than one read.
constexpr int kCmSyncTry = std::max(kRead, kSyncTimeoutMs);
constexpr int kCmSync = kSyncAttempts * kCmSyncTry;
constexpr int kCmTransfer = std::max(kRead, kTransferTimeoutMs);
constexpr int kCmLoad = waitOf(kWriterTimeoutMs); // writer-load command, writer checksum
constexpr int kCmImage = waitOf(kEraseTimeoutMs);
constexpr int kCmPage = waitOf(kPageTimeoutMs);
constexpr int kResetAck = waitOf(kResetHookSeconds * 1000);
constexpr int kCalibration = (kMaxCalibrationPulses + 1) * kRead;
constexpr int kBlReply = kAckReads * kRead; // the reads for a status
// One read of a segment and its CRC.
constexpr int kBlReadTry =
    int((kMaxTransferBytes + 2) * ChannelLimits::kReadMsPerByte + ChannelLimits::kReadWaitMs);
// Line time of a boot-loader command and its reply: one that carries a whole segment (a write
// or a read), and one without data (an erase).
constexpr int lineMs(int bytes)
{
    return (bytes * 10 * 1000 + 115200 - 1) / 115200;
}
constexpr int kBlCall = lineMs(kMaxTransferBytes + 16);
constexpr int kBlShortCall = lineMs(16);
// A control frame with its quiet time either side.
constexpr int kFrame = 2 * kFrameQuietMs;
constexpr int kClosing = 6 * kFrame;

constexpr int kLateAnswerQuiet = int(ChannelLimits::kReadGapMs);

// Virtual time has no load to allow for: the margin covers only what the limits leave out, the
// bytes of an exchange that comes late and the millisecond by which each of the channel's waits
// ends past its time, which the many reads of a long wait add up.
int marginMs(int limitMs)
{
    return 20 + limitMs / 200;
}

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

// One row per line: exchange, its faults in order, target, outcome, the path's time-outs.
// Counts sit where the tool's retries end: one fault fewer recovers, one more fails; so do the
// late answers either side of a time limit.
std::vector<Row> makeRows()
{
    using T = Target;
    std::vector<Row> rows = {
        // Main controller. The ISP leg waits 40 s for readiness, the Motor leg alone 20 s; the
        // download mode is tried six times and its outcome is left to the next step.
        {"camera-ready", {"silent:3"}, T::Isp, R, 3 * kPoll},
        {"camera-ready", {"silent"}, T::Isp, F, kIspReadiness},
        {"camera-ready", {"refuse"}, T::Isp, F, kIspReadiness},
        {"camera-ready", {"noise"}, T::Isp, F, kIspReadiness},
        {"camera-ready", {"late=1000"}, T::Isp, R, 1000 + kPoll},
        {"camera-ready", {"silent"}, T::Motor, F, kMotorReadiness},
        // A poll that is not answered takes half a second: answers at about 38 s and 42 s
        // fall either side of the ISP's 40 s, at about 18 s and 22 s either side of the
        // Motor's 20 s.
        {"camera-ready", {"silent:76"}, T::Isp, R, 76 * kSilentPoll},
        {"camera-ready", {"silent:84"}, T::Isp, F, kIspReadiness},
        {"camera-ready", {"silent:36"}, T::Motor, R, 36 * kSilentPoll},
        {"camera-ready", {"silent:44"}, T::Motor, F, kMotorReadiness},
        {"download-mode", {"silent:5"}, T::Isp, R, 5 * kDownloadModeTry},
        {"download-mode",
         {"silent:6"},
         T::Isp,
         F,
         kEnterDownloadMode + kModeAttempts * kIspDownloadModeTry},
        {"download-mode",
         {"refuse"},
         T::Isp,
         F,
         kEnterDownloadMode + kModeAttempts * kIspDownloadModeTry},
        {"download-mode",
         {"noise"},
         T::Isp,
         F,
         kEnterDownloadMode + kModeAttempts * kIspDownloadModeTry},
        {"download-mode", {"late=1000"}, T::Isp, R, 1000 + kRead},
        {"serial-read", {"silent"}, T::SerialRead, F, kSerialExchange},
        {"serial-read", {"refuse"}, T::SerialRead, F, kSerialExchange},
        {"serial-read", {"noise"}, T::SerialRead, F, kSerialExchange},
        {"serial-read", {"late=200"}, T::SerialRead, R, kSerialExchange},
        {"serial-read", {"late=1500"}, T::SerialRead, F, kSerialExchange},
        {"serial-write", {"silent"}, T::SerialWrite, F, kSerialExchange},
        {"serial-write", {"refuse"}, T::SerialWrite, F, kSerialExchange},
        {"serial-write", {"noise"}, T::SerialWrite, F, kSerialExchange},
        {"serial-write", {"late=200"}, T::SerialWrite, R, kSerialExchange},
        {"serial-write", {"late=1500"}, T::SerialWrite, F, kSerialExchange},
        // The preparation's results are not examined: every way of failing goes on.
        {"exposure", {"silent"}, T::Master, R, kExposure},
        {"exposure", {"refuse"}, T::Master, R, kExposure},
        {"exposure", {"noise"}, T::Master, R, kExposure},
        {"exposure", {"late=1000"}, T::Master, R, kExposure},
        {"iris", {"silent"}, T::Master, R, kIris},
        {"iris", {"refuse"}, T::Master, R, kIris},
        {"iris", {"noise"}, T::Master, R, kIris},
        {"iris", {"late=1000"}, T::Master, R, kIris},

        // ISP: three download-mode attempts (the Motor's go on without an answer), one of
        // everything else, three acknowledgement waits per data frame without sending it again.
        {"isp-download-mode", {"silent:2"}, T::Isp, R, 2 * kIspDownloadModeTry},
        {"isp-download-mode", {"silent:3"}, T::Isp, F, kModeAttempts * kIspDownloadModeTry},
        {"isp-download-mode", {"refuse:2"}, T::Isp, R, 0},
        {"isp-download-mode", {"refuse"}, T::Isp, F, 0},
        {"isp-download-mode", {"noise"}, T::Isp, F, kModeAttempts * kIspDownloadModeTry},
        {"isp-download-mode", {"late=1000"}, T::Isp, R, 1000},
        {"motor-download-mode", {"refuse:2"}, T::Motor, R, 0},
        {"motor-download-mode", {"refuse:3"}, T::Motor, F, 0},
        {"motor-download-mode", {"silent:2"}, T::Motor, R, 2 * kMotorDownloadModeTry},
        // No answer at all goes on to the bypass, where no boot loader was reset.
        {"motor-download-mode",
         {"silent"},
         T::Motor,
         F,
         kMotorModeAttempts * kMotorDownloadModeTry + kResetAck},
        {"motor-download-mode",
         {"noise"},
         T::Motor,
         F,
         kMotorModeAttempts * kMotorDownloadModeTry + kResetAck},
        {"motor-download-mode", {"late=1000"}, T::Motor, R, 1000},
        {"isp-init", {"silent"}, T::Isp, F, kIspInit},
        {"isp-init", {"refuse"}, T::Isp, F, 0},
        {"isp-init", {"noise"}, T::Isp, F, kIspInit},
        {"isp-init", {"late=1000"}, T::Isp, R, 1000},
        {"isp-init", {"late=7000"}, T::Isp, F, kIspInit},
        {"isp-erase", {"silent"}, T::Isp, F, kIspErase},
        {"isp-erase", {"refuse"}, T::Isp, F, 0},
        {"isp-erase", {"noise"}, T::Isp, F, kIspErase},
        {"isp-erase", {"late=1000"}, T::Isp, R, 1000},
        {"isp-block", {"silent"}, T::Isp, F, kBlockTries * kIspBlockWait},
        {"isp-block", {"refuse"}, T::Isp, F, 0},
        {"isp-block", {"noise"}, T::Isp, F, kBlockTries * kIspBlockWait},
        {"isp-block", {"late=1000:1"}, T::Isp, R, 1000},
        {"isp-block", {"late=7000:1"}, T::Isp, R, 2 * kIspBlockWait},
        {"isp-block", {"late=12500:1"}, T::Isp, R, kBlockTries * kIspBlockWait}, // the third wait
        {"isp-block", {"late=17000:1"}, T::Isp, F, kBlockTries * kIspBlockWait},
        {"isp-checksum", {"silent"}, T::Isp, F, kIspChecksum},
        {"isp-checksum", {"refuse"}, T::Isp, F, 0},
        {"isp-checksum", {"noise"}, T::Isp, F, kIspChecksum},
        {"isp-checksum", {"late=1000"}, T::Isp, R, 1000},
        // Without the bypass the Motor's reset acknowledge never reaches the tool.
        {"motor-bypass", {"silent"}, T::Motor, F, kResetAck},
        {"motor-bypass", {"refuse"}, T::Motor, F, kResetAck},
        {"motor-bypass", {"noise"}, T::Motor, F, kResetAck},
        {"motor-bypass", {"late=1000"}, T::Motor, R, 1000},

        // DSP: readiness for 20 s; the first chunk once, every later one three times; each
        // half of the check word four times. A fault that first lets one exchange through
        // (late=1) reaches the second chunk.
        {"dsp-ready", {"refuse:3"}, T::Dsp, R, 3 * kPoll},
        {"dsp-ready", {"silent"}, T::Dsp, F, kDspReadiness},
        {"dsp-ready", {"refuse"}, T::Dsp, F, kDspReadiness},
        {"dsp-ready", {"noise"}, T::Dsp, F, kDspReadiness},
        // While late the DSP also holds the preparation's exposure and iris commands.
        {"dsp-ready", {"late=1000"}, T::Dsp, R, 1000 + kPoll + kExposure + kIris},
        {"dsp-ready", {"refuse:36"}, T::Dsp, R, 36 * kSilentPoll},
        {"dsp-ready", {"refuse:44"}, T::Dsp, F, kDspReadiness},
        {"dsp-chunk-request", {"silent:1"}, T::Dsp, F, kDspRequest},
        {"dsp-chunk-request", {"late=1:1", "refuse:2"}, T::Dsp, R, 2 * kDspChunkTry},
        {"dsp-chunk-request", {"late=1:1", "refuse:3"}, T::Dsp, F, kChunkTries * kDspChunkTry},
        {"dsp-chunk-request", {"late=1:1", "silent:2"}, T::Dsp, R, 2 * kDspChunkTry},
        {"dsp-chunk-request", {"noise"}, T::Dsp, F, kDspRequest},
        {"dsp-chunk-request", {"late=1000:2"}, T::Dsp, R, 2000},
        {"dsp-chunk", {"refuse:1"}, T::Dsp, F, kDspReply},
        {"dsp-chunk", {"late=1:1", "refuse:2"}, T::Dsp, R, 2 * kDspChunkTry},
        {"dsp-chunk", {"late=1:1", "refuse:3"}, T::Dsp, F, kChunkTries * kDspChunkTry},
        {"dsp-chunk", {"late=1:1", "silent:2"}, T::Dsp, R, 2 * kDspChunkTry},
        {"dsp-chunk", {"silent"}, T::Dsp, F, kDspReply},
        {"dsp-chunk", {"noise"}, T::Dsp, F, kDspReply},
        {"dsp-chunk", {"late=1000:2"}, T::Dsp, R, 2000},
        {"dsp-check-word", {"refuse:3"}, T::Dsp, R, 3 * kDspCheckWord},
        {"dsp-check-word", {"refuse:4"}, T::Dsp, F, kCheckWordTries * kDspCheckWord},
        {"dsp-check-word", {"late=1:1", "refuse:3"}, T::Dsp, R, 3 * kDspCheckWord},
        {"dsp-check-word", {"late=1:1", "refuse:4"}, T::Dsp, F, kCheckWordTries * kDspCheckWord},
        {"dsp-check-word", {"silent"}, T::Dsp, F, kCheckWordTries * kDspCheckWord},
        {"dsp-check-word", {"noise"}, T::Dsp, F, kCheckWordTries * kDspCheckWord},
        {"dsp-check-word", {"late=1000"}, T::Dsp, R, 2000},

        // Camera module: 100 synchronisation attempts, one of every later step.
        {"cm-sync", {"silent:3"}, T::Cm, R, 3 * kCmSyncTry},
        {"cm-sync", {"silent:99"}, T::Cm, R, 99 * kCmSyncTry},
        {"cm-sync", {"silent:100"}, T::Cm, F, kCmSync},
        {"cm-sync", {"refuse"}, T::Cm, F, kCmSync},
        {"cm-sync", {"noise"}, T::Cm, F, kCmSync},
        {"cm-sync", {"late=1000"}, T::Cm, F, kCmSync},
        {"cm-transfer", {"silent"}, T::Cm, F, kCmTransfer},
        {"cm-transfer", {"refuse"}, T::Cm, F, kCmTransfer},
        {"cm-transfer", {"noise"}, T::Cm, F, kCmTransfer},
        {"cm-transfer", {"late=200"}, T::Cm, R, kCmTransfer},
        {"cm-transfer", {"late=1000"}, T::Cm, F, kCmTransfer},
        // The password's answer is not examined; the writer-load command finds out.
        {"cm-password", {"silent"}, T::Cm, F, kCmTransfer + kCmLoad},
        {"cm-password", {"refuse"}, T::Cm, F, kCmTransfer + kCmLoad},
        {"cm-password", {"noise"}, T::Cm, F, kCmTransfer + kCmLoad},
        {"cm-password", {"late=200"}, T::Cm, R, kCmTransfer},
        {"cm-load", {"silent"}, T::Cm, F, kCmLoad},
        {"cm-load", {"refuse"}, T::Cm, F, kCmLoad},
        {"cm-load", {"noise"}, T::Cm, F, kCmLoad},
        {"cm-load", {"late=200"}, T::Cm, R, kCmLoad},
        {"cm-load", {"late=1500"}, T::Cm, F, kCmLoad},
        {"cm-writer", {"silent"}, T::Cm, F, kCmLoad},
        {"cm-writer", {"refuse"}, T::Cm, F, kCmLoad},
        {"cm-writer", {"noise"}, T::Cm, F, kCmLoad},
        {"cm-writer", {"late=200"}, T::Cm, R, kCmLoad},
        {"cm-writer", {"late=1500"}, T::Cm, F, kCmLoad},
        {"cm-image", {"silent"}, T::Cm, F, kCmImage},
        {"cm-image", {"refuse"}, T::Cm, F, kCmImage},
        {"cm-image", {"noise"}, T::Cm, F, kCmImage},
        // The module erases its flash (2 s) before it answers: answers at 9.5 s and 10.5 s fall
        // either side of the tool's 10 s.
        {"cm-image", {"late=7500"}, T::Cm, R, kCmImage},
        {"cm-image", {"late=8500"}, T::Cm, F, kCmImage},
        {"cm-page", {"silent"}, T::Cm, F, kCmPage},
        {"cm-page", {"refuse"}, T::Cm, F, kCmPage},
        {"cm-page", {"noise"}, T::Cm, F, kCmPage},
        {"cm-page", {"late=500:1"}, T::Cm, R, kCmPage},
        {"cm-page", {"late=1600:1"}, T::Cm, F, kCmPage},
    };

    // The two boot loaders: the reset acknowledge within 20 s, 21 calibration pulses, a status
    // within 11 reads, an erase or write called again while refused (100 calls), and a write
    // segment written and read back up to 10 times.
    struct BootLoader {
        const char *prefix;
        Target target;
    };
    for (const BootLoader bl : {BootLoader{"master-", T::Master}, BootLoader{"motor-", T::Motor}}) {
        const std::vector<Row> rowsOfOne = {
            {"reset-ack", {"refuse"}, bl.target, R, 0},
            {"reset-ack", {"silent"}, bl.target, F, kResetAck},
            {"reset-ack", {"noise"}, bl.target, F, kResetAck},
            {"reset-ack", {"late=1000"}, bl.target, R, 1000},
            // Either side of the 20 s countdown, which counts whole seconds.
            {"reset-ack", {"late=18000"}, bl.target, R, 18000},
            {"reset-ack", {"late=22000"}, bl.target, F, kResetAck},
            {"calibrate", {"silent:19"}, bl.target, R, 20 * kRead},
            {"calibrate", {"silent:20"}, bl.target, F, kCalibration},
            {"calibrate", {"refuse"}, bl.target, F, kCalibration},
            {"calibrate", {"noise"}, bl.target, F, kCalibration},
            {"calibrate", {"late=1000:1"}, bl.target, R, 1000},
            {"ident", {"silent"}, bl.target, F, kBlReply},
            {"ident", {"refuse"}, bl.target, F, kBlReply},
            {"ident", {"noise"}, bl.target, F, kBlReply},
            // The record's first byte has one read of half a second.
            {"ident", {"late=300"}, bl.target, R, 300},
            {"ident", {"late=1000"}, bl.target, F, kRead},
            {"ident", {"bad-crc"}, bl.target, F, kBlReply},
            {"erase", {"refuse:99"}, bl.target, R, 99 * kBlShortCall},
            {"erase", {"refuse:100"}, bl.target, F, 100 * kBlShortCall},
            {"erase", {"silent:1"}, bl.target, F, kBlReply},
            {"erase", {"noise"}, bl.target, F, kBlReply},
            {"erase", {"late=1000"}, bl.target, R, 5 * 1000},
            {"erase", {"bad-crc:1"}, bl.target, F, kBlShortCall},
            {"write", {"refuse:999"}, bl.target, R, 999 * kBlCall},
            {"write", {"refuse:1000"}, bl.target, F, 1000 * kBlCall},
            {"write", {"silent:1"}, bl.target, R, kBlReply},
            {"write", {"silent:9"}, bl.target, R, 9 * kBlReply},
            {"write", {"silent:10"}, bl.target, F, kSegmentAttempts * kBlReply},
            {"write", {"noise"}, bl.target, F, kSegmentAttempts * kBlReply},
            {"write", {"late=1000:1"}, bl.target, R, 1000},
            {"write", {"bad-crc:9"}, bl.target, R, 9 * kBlCall},
            {"write", {"bad-crc:10"}, bl.target, F, 10 * kBlCall},
            // A read back that fails writes the segment again.
            {"read", {"bad-crc:9"}, bl.target, R, 9 * 2 * kBlCall},
            {"read", {"bad-crc:10"}, bl.target, F, 10 * 2 * kBlCall},
            {"read", {"silent:1"}, bl.target, R, kBlReadTry},
            {"read", {"silent"}, bl.target, F, kSegmentAttempts * kBlReadTry},
            {"read", {"refuse"}, bl.target, F, kSegmentAttempts * kBlReadTry},
            {"read", {"noise"}, bl.target, F, kSegmentAttempts * kBlReadTry},
            {"read", {"late=300:1"}, bl.target, R, 300},
            // An answer later than the read's wait is let go before the segment's next attempt.
            {"read", {"late=1000:1"}, bl.target, R, 1000 + kBlReadTry},
            // A byte read back wrong is a verification failure, which is not retried.
            {"read", {"wrong-byte:1"}, bl.target, F, 0},
        };
        for (Row row : rowsOfOne) {
            row.exchange = bl.prefix + row.exchange;
            rows.push_back(row);
        }
    }

    // Every exchange that is sent again: the answer to its first try comes late by one and by two
    // of the try's limits, and the next try is answered in time. The late answer must neither be
    // taken for a later one nor leave that one's answer to the exchange after it: every such row
    // ends with the chip holding its image.
    struct Retried {
        const char *exchange;
        Target target;
        int limitMs;        // of one try
        const char *before; // a fault that lets the exchange's first occurrence through late
        // At least this long beyond the clean run: the download mode's late completion hands
        // the line to the ISP as the tool lets it go, so the later tries go unheard and run out.
        int leastMs = 0;
    };
    const Retried kRetried[] = {
        {"camera-ready", T::Isp, kReadyPollMs, nullptr},
        {"download-mode", T::Isp, kDownloadModeMs, nullptr, kEnterDownloadMode},
        {"isp-download-mode", T::Isp, kSetIspDownloadMode.timeoutMs, nullptr},
        {"motor-download-mode", T::Motor, kSetMotorDownloadMode.timeoutMs, nullptr},
        {"dsp-ready", T::Dsp, kReadyPollMs, nullptr},
        // The first chunk goes once; the second is the first that is tried again.
        {"dsp-chunk-request", T::Dsp, kChunkRequestTimeoutMs, "late=1:1"},
        {"dsp-chunk", T::Dsp, kChunkReplyTimeoutMs, "late=1:1"},
        {"dsp-check-word", T::Dsp, kCheckWordTimeoutMs, nullptr},
        {"cm-sync", T::Cm, kCmSyncTry, nullptr},
        {"master-read", T::Master, kBlReadTry, nullptr},
        {"master-write", T::Master, kBlReply, nullptr},
        {"motor-read", T::Motor, kBlReadTry, nullptr},
        {"motor-write", T::Motor, kBlReply, nullptr},
    };
    for (const Retried &r : kRetried) {
        for (int limits : {1, 2}) {
            Row row{
                r.exchange, {}, r.target, R, std::max((limits + 1) * r.limitMs + kRead, r.leastMs)};
            if (r.before)
                row.faults.push_back(r.before);
            row.faults.push_back("late=" + std::to_string(limits * r.limitMs) + ":1");
            rows.push_back(row);
        }
    }

    // Legs after others: the Motor after the ISP starts at its download mode, and a fault in
    // the last leg of a whole job.
    const std::vector<Target> all = {T::Master, T::Isp, T::Motor, T::Cm};
    rows.insert(
        rows.end(),
        {
            {"motor-download-mode", {"silent:2"}, T::Motor, R, 2 * kMotorDownloadModeTry, {T::Isp}},
            {"motor-download-mode", {"refuse:3"}, T::Motor, F, 0, {T::Isp}},
            {"motor-bypass", {"silent"}, T::Motor, F, kResetAck, {T::Isp}},
            {"dsp-check-word", {"refuse:3"}, T::Dsp, R, 3 * kDspCheckWord, all},
            {"dsp-check-word", {"refuse:4"}, T::Dsp, F, kCheckWordTries * kDspCheckWord, all},
        });

    // The camera vanishes: the tool must give up within the rest of the leg's time-outs,
    // counted from then, with nothing answering any more.
    const std::tuple<Target, Vanish, int> kVanishing[] = {
        // Mid-transfer: a boot-loader segment's attempts of a status wait, then the Master's
        // frames; an ISP data frame's waits; a camera-module page; a DSP chunk's tries.
        {T::Master, Vanish::MidTransfer, kSegmentAttempts * kBlReply + 5 * kFrame},
        {T::Isp, Vanish::MidTransfer, kBlockTries * kIspBlockWait},
        {T::Motor, Vanish::MidTransfer, kSegmentAttempts * kBlReply},
        {T::Cm, Vanish::MidTransfer, kCmPage + kFrame},
        {T::Dsp, Vanish::MidTransfer, kChunkTries * kDspChunkTry + kFrame},
        // As the leg starts: its frames, and every wait up to its first failing step.
        {T::Master, Vanish::AtLegStart, 11 * kFrame + kExposure + kIris + kResetAck},
        {T::Isp, Vanish::AtLegStart, kSpeedSettleMs + kIspReadiness},
        {T::Motor, Vanish::AtLegStart, kSpeedSettleMs + kMotorReadiness},
        {T::Cm, Vanish::AtLegStart, 6 * kFrame + kExposure + kIris + kCmSync},
        {T::Dsp, Vanish::AtLegStart, 6 * kFrame + kDspReadiness},
    };
    for (const auto &[target, vanish, limit] : kVanishing) {
        Row row{"", {}, target, F, limit};
        row.vanish = vanish;
        rows.push_back(row);
    }
    // The adapter is pulled out with the camera: the port fails every read and write, and the
    // leg ends at the next exchange, whatever its time limit. As the leg starts, the quiet time
    // of its first control frame, or the settling of the line's new speed, comes first.
    const Target kLegs[] = {T::Master, T::Isp, T::Motor, T::Cm, T::Dsp};
    for (const Target target : kLegs) {
        const int firstPause =
            target == T::Isp || target == T::Motor ? kSpeedSettleMs : kFrameQuietMs;
        for (const Vanish vanish : {Vanish::AtLegStart, Vanish::MidTransfer}) {
            Row row{"", {}, target, F, vanish == Vanish::AtLegStart ? firstPause : 0};
            row.vanish = vanish;
            row.portFails = true;
            rows.push_back(row);
        }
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

// Runs `args` with standard input empty and its output in these files; its exit status, or -1
// when a signal ended it.
int runProgram(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("cannot wait for " + args[0]);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    // The chips' targets are in the run's order, as the demo's job is.
    const std::string image = readFile(images + "/" + imageName(target));
    const std::string memory = readFile(state + "/" + imageName(target));
    if (memory.empty())
        return "no state file";
    return cameraimages::kDemoJob[int(target)].check(Bytes(image.begin(), image.end()),
                                                     Bytes(memory.begin(), memory.end()));
}

// The row's run in its own directory, judged on all but its time.
Outcome runOnce(const Row &row, const std::string &images, const std::string &workDir,
                std::string &dir)
{
    std::string templ = workDir + "/row-XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a directory under " + workDir);
    dir = templ;
    const std::string state = dir + "/state";
    std::vector<std::string> args = {TARNEX_CLI_VIRTUAL,
                                     "--serial",
                                     kSerial,
                                     "--state-dir",
                                     state,
                                     "--trace",
                                     dir + "/trace",
                                     "--times",
                                     dir + "/times",
                                     "--chip-option",
                                     cameraimages::kMasterChipOption,
                                     "--chip-option",
                                     cameraimages::kMotorChipOption};
    for (const std::string &fault : row.faults)
        args.insert(args.end(), {"--fault", row.exchange + ":" + fault});
    if (row.vanish != Vanish::No)
        args.insert(
            args.end(),
            {"--unplug", std::string(row.vanish == Vanish::AtLegStart ? "leg-start" : "transfer") +
                             (row.portFails ? ":fails" : "")});
    args.push_back("--");
    if (row.target == Target::SerialRead)
        args.push_back("--read-serial");
    else if (row.target == Target::SerialWrite)
        args.insert(args.end(), {"--write-serial", kNewSerial});
    else
        for (Target target : row.targets())
            args.insert(args.end(),
                        {std::string("--") + info(target).name, images + "/" + imageName(target)});

    Outcome outcome;
    outcome.exitCode = runProgram(args, dir + "/out", dir + "/err");
    double runMs = -1, unpluggedMs = -1;
    std::istringstream(readFile(dir + "/times")) >> runMs >> unpluggedMs;
    outcome.ms = row.vanish == Vanish::No ? runMs : runMs - unpluggedMs;

    std::string problems;
    if (runMs < 0)
        problems += "no times written; ";
    if (row.vanish != Vanish::No && unpluggedMs < 0)
        problems += "the camera never vanished; ";
    const std::string said = readFile(dir + "/err");
    outcome.memory = "-";
    if (outcome.exitCode == 0 && row.vanish == Vanish::No) {
        std::string differs;
        for (Target target : row.targets()) {
            const std::string wrong = memoryCheck(target, images, state, readFile(dir + "/out"));
            if (!wrong.empty())
                differs += std::string(info(target).name) + ": " + wrong + " ";
        }
        outcome.memory = differs.empty() ? "image" : "differs: " + differs;
        if (!differs.empty())
            problems += "exit 0 with " + outcome.memory + "; ";
    }
    const int expected = row.expect == Expect::Recovers ? 0 : 1;
    if (outcome.exitCode != expected)
        problems += "exit " + std::to_string(outcome.exitCode) + ", expected " +
                    std::to_string(expected) + "; ";
    if (row.portFails && said.find("Error: the serial port was lost") == std::string::npos)
        problems += "no line saying the port was lost; ";
    if (outcome.exitCode == 1 && said.find(info(row.target).failureWord) == std::string::npos)
        problems += std::string("no \"") + info(row.target).failureWord + "\" on standard error; ";
    // Every failure also names its step, on a line of its own.
    if (outcome.exitCode == 1 && said.rfind("Error: ", 0) != 0 &&
        said.find("\nError: ") == std::string::npos)
        problems += "no step named (\"Error: ...\") on standard error; ";
    outcome.problems = problems;
    return outcome;
}

// The same targets without a fault: the time a row's own time-outs add to.
double cleanRunMs(const Row &row, const std::string &images, const std::string &workDir,
                  std::string &problems)
{
    static std::map<std::vector<Target>, double> known;
    const auto found = known.find(row.targets());
    if (found != known.end())
        return found->second;
    const Row clean{"", {}, row.target, Expect::Recovers, 0, row.alsoTicked};
    std::string dir;
    const Outcome outcome = runOnce(clean, images, workDir, dir);
    if (!outcome.problems.empty()) {
        problems += "the run without a fault: " + outcome.problems + "kept " + dir + "; ";
        return 0;
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    return known[row.targets()] = outcome.ms;
}

} // namespace

std::string Row::name() const
{
    std::string text = vanish == Vanish::No            ? exchange + ":"
                       : vanish == Vanish::MidTransfer ? "vanishing:mid-transfer"
                                                       : "vanishing:leg-start";
    if (portFails)
        text += ":port-fails";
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
    if (vanish != Vanish::No)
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

void writeImages(const std::string &dir)
{
    mkdir(dir.c_str(), 0755);
    // The demo's images: a Master and a Motor image for the Kinetis map, 64 KiB for the ISP,
    // a camera-module image of 256 pages and a DSP image whose check word matches.
    for (const cameraimages::DemoChip &chip : cameraimages::kDemoJob)
        writeFile(dir + "/" + chip.name + ".bin", chip.make());
}

Outcome run(const Row &row, const std::string &images, const std::string &workDir)
{
    std::string problems;
    // A vanishing row is timed from the camera's going: the rest of the leg's time-outs and
    // the closing frames.
    const double before =
        row.vanish == Vanish::No ? cleanRunMs(row, images, workDir, problems) : double(kClosing);
    std::string dir;
    Outcome outcome = runOnce(row, images, workDir, dir);
    // Once a wait has ended without its answer, the tool lets the line fall quiet before its next
    // two sends, which costs up to one read gap after an answer that came.
    const int quiet = row.vanish == Vanish::No ? kLateAnswerQuiet : 0;
    outcome.boundMs = before + row.limitMs + quiet + marginMs(row.limitMs);
    if (outcome.ms > outcome.boundMs)
        outcome.problems += "past its bound; ";
    outcome.problems = problems + outcome.problems;
    if (outcome.problems.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
    else
        outcome.problems += "kept " + dir;
    return outcome;
}

std::string tableHeader()
{
    char line[200];
    std::snprintf(line, sizeof line, "%-44s %4s %9s %9s %-8s %s", "row", "exit", "virtual s",
                  "bound s", "memory", "verdict");
    return line;
}

std::string tableLine(const Row &row, const Outcome &outcome)
{
    char line[400];
    std::snprintf(line, sizeof line, "%-44s %4d %9.3f %9.3f %-8s %s", row.name().c_str(),
                  outcome.exitCode, outcome.ms / 1000, outcome.boundMs / 1000,
                  outcome.memory.substr(0, 8).c_str(),
                  outcome.problems.empty() ? "ok" : ("FAIL: " + outcome.problems).c_str());
    return line;
}

std::vector<std::string> missingExchanges(const std::vector<std::string> &simulatorExchanges)
{
    std::vector<std::string> missing;
    for (const std::string &name : simulatorExchanges) {
        bool found = false;
        for (const Row &row : rows())
            found = found || row.exchange == name;
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

} // namespace faultmatrix
