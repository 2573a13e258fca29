#include "engine/run_plan.h"

#include "camera/control_frame.h"
#include "camera/dsp.h"
#include "camera/dsp_limits.h"
#include "camera/isp.h"
#include "camera/isp_limits.h"
#include "camera/visca.h"
#include "camera/visca_limits.h"
#include "cm/cmdl.h"
#include "engine/camera_keys.h"
#include "engine/flash_writer.h"
#include "engine/job_checks.h"
#include "engine/leg_frames.h"
#include "engine/leg_limits.h"
#include "engine/master_thread.h"
#include "engine/report_words.h"
#include "engine/status_codes.h"
#include "mcu/boot_loader_limits.h"
#include "mcu/master_motor.h"
#include "serial/channel_limits.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cstddef>

using namespace LegLimits;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

// One thing a leg does that takes time on the line: a pause, a change of the line's speed, bytes
// written without waiting, bytes written and an answer waited for, `times` over, or a wait for
// the output to leave.
struct Step {
    enum Kind { Pause, Speed, Send, Exchange, Drain };
    Kind kind;
    qint64 value;   // milliseconds, baud, or the bytes written
    int answer = 0; // Exchange: the bytes of the answer
    qint64 times = 1;
};
using Steps = std::vector<Step>;

// The tool's clock and the line's from the tool to the camera. A write returns at once and its
// bytes follow those still on the line; an answer starts once what was written has crossed; a
// new speed waits for the output to leave, as does a purge that lets it go out.
class LineClock
{
public:
    void run(const Steps &steps)
    {
        for (const Step &step : steps) {
            switch (step.kind) {
            case Step::Pause:
                tool += milliseconds(step.value);
                break;
            case Step::Speed:
                if (speed != int(step.value))
                    tool = std::max(tool, lineFree);
                speed = int(step.value);
                break;
            case Step::Drain:
                tool = std::max(tool, lineFree);
                break;
            case Step::Send:
                lineFree = std::max(tool, lineFree) + bytes(step.value);
                break;
            case Step::Exchange:
                for (qint64 i = 0; i < step.times; ++i) {
                    lineFree = std::max(tool, lineFree) + bytes(step.value);
                    tool = lineFree + bytes(step.answer);
                }
                break;
            }
        }
    }
    nanoseconds now() const { return tool; }

private:
    // Whole nanoseconds a byte, so that the bound never rounds up.
    nanoseconds bytes(qint64 count) const
    {
        if (speed <= 0)
            return nanoseconds(0);
        return count * nanoseconds(ChannelLimits::kBitsPerByte * 1'000'000'000 / speed);
    }

    nanoseconds tool{0};
    nanoseconds lineFree{0};
    int speed = 0;
};

void pause(Steps &steps, qint64 ms)
{
    steps.push_back({Step::Pause, ms});
}

void speed(Steps &steps, int baud)
{
    steps.push_back({Step::Speed, baud});
}

void send(Steps &steps, qint64 bytes)
{
    steps.push_back({Step::Send, bytes});
}

void drain(Steps &steps)
{
    steps.push_back({Step::Drain, 0});
}

void exchange(Steps &steps, qint64 sent, int answer, qint64 times = 1)
{
    steps.push_back({Step::Exchange, sent, answer, times});
}

// WriteControlFrame: a quiet line before and after each frame, which nothing answers.
template <std::size_t N> void frames(Steps &steps, const RegisterValue (&)[N])
{
    for (std::size_t i = 0; i < N; ++i) {
        pause(steps, ViscaLimits::kFrameQuietMs);
        send(steps, ControlFrame::kBytes);
        pause(steps, ViscaLimits::kFrameQuietMs);
    }
}

// ViscaExchange answered at the first try.
void visca(Steps &steps, const ViscaPacket &packet, ViscaWait wait)
{
    exchange(steps, packet.length, leastReplyBytes(wait));
}

// PrepareForDownload.
void preparation(Steps &steps)
{
    visca(steps, Visca::ExposureManual, AckAndCompletion);
    visca(steps, Visca::IrisZero, AckAndCompletion);
}

// switchToDownloadMode: one readiness poll at 9600 that the camera answers, the download-mode
// command, then the bridge's settle at 115200. Every key has the same length.
void downloadMode(Steps &steps)
{
    speed(steps, kSlowBaud);
    pause(steps, kSpeedSettleMs);
    visca(steps, Visca::CameraReadyInquiry, ValueReply);
    visca(steps, Visca::downloadModeCommand(CameraKeys().downloadModeKey), AckAndCompletion);
    speed(steps, kFastBaud);
    pause(steps, kBridgeSettleMs);
}

// A command frame of the ISP's, acknowledged unless the command waits for nothing.
void ispCommand(Steps &steps, const IspCommand &command)
{
    if (command.timeoutMs > 0)
        exchange(steps, IspCommandFrame::kBytes, IspAck::kBytes);
    else
        send(steps, IspCommandFrame::kBytes);
}

// program_mcu's part that is the same for every target. The reset acknowledge comes when the boot
// loader has started, in its own time. Erasing, programming and reading back the image go by the
// target's memory map, between the identification and the closing command.
void bootLoader(Steps &steps)
{
    send(steps, 1); // the reset acknowledge echoed, which locks the boot loader
    drain(steps);
    // The boot loader answers calibration pulses only, and the first pulse goes out after a read
    // that heard nothing.
    pause(steps, ChannelLimits::kByteReadMs);
    exchange(steps, 1, 1); // the pulse and its acknowledge
    pause(steps, BootLoaderLimits::kIdentifyPauseMs);
    exchange(steps, 1, MasterMotor::kLeastIdentificationBytes);
    send(steps, 1); // the closing command
}

// MasterThread::runLegs before the first leg.
Steps openingSteps()
{
    Steps steps;
    speed(steps, kFastBaud);
    pause(steps, kSpeedSettleMs);
    return steps;
}

// MasterThread::closingSequence.
Steps closingSteps()
{
    Steps steps;
    speed(steps, kFastBaud);
    frames(steps, LegFrames::kClosing);
    return steps;
}

Steps masterSteps(const DownloadJob &, const RunImages &)
{
    Steps steps;
    frames(steps, LegFrames::kServiceMode);
    frames(steps, LegFrames::kMasterPrepare);
    preparation(steps);
    frames(steps, LegFrames::kMasterToBootLoader);
    bootLoader(steps);
    frames(steps, LegFrames::kMasterBack);
    return steps;
}

Steps ispSteps(const DownloadJob &, const RunImages &images)
{
    Steps steps;
    downloadMode(steps);
    ispCommand(steps, IspLimits::kSetIspDownloadMode);
    ispCommand(steps, IspLimits::kInitIspChip);
    ispCommand(steps, IspLimits::kEraseIspChip);
    const qint64 payload = std::max<qint64>(images.isp.size() - MasterThread::kIspLeadingBytes, 0);
    const int block = MasterThread::kIspBlockBytes;
    exchange(steps, block + IspDataFrame::kOverheadBytes, IspAck::kBytes, payload / block);
    if (payload % block > 0)
        exchange(steps, payload % block + IspDataFrame::kOverheadBytes, IspAck::kBytes);
    ispCommand(steps, IspLimits::kWriteIspChecksum);
    speed(steps, kFastBaud);
    pause(steps, kIspEndPauseMs);
    return steps;
}

Steps motorSteps(const DownloadJob &job, const RunImages &)
{
    Steps steps;
    // After the ISP leg the camera is in download mode already.
    if (!job.ispEnabled)
        downloadMode(steps);
    ispCommand(steps, IspLimits::kSetMotorDownloadMode);
    ispCommand(steps, IspLimits::kSendMotorBypass);
    drain(steps); // the purge before the boot loader lets the bypass frame leave
    bootLoader(steps);
    speed(steps, kFastBaud);
    pause(steps, kMotorEndPauseMs);
    return steps;
}

Steps cmSteps(const DownloadJob &, const RunImages &images)
{
    Steps steps;
    frames(steps, LegFrames::kServiceMode);
    frames(steps, LegFrames::kCmPrepare);
    preparation(steps);
    frames(steps, LegFrames::kCmToBootRom);
    // The boot ROM echoes the synchronisation byte and the transfer command, and answers the
    // password, the writer's load command and its checksum with one byte each.
    exchange(steps, 1, 1);
    exchange(steps, 1, 1);
    exchange(steps, CMDL::kPasswordBytes, 1);
    exchange(steps, CMDL::kLoadCommandBytes, 1);
    send(steps, qint64(CMDL::pagesOf(int(images.cmWriter.size()))) * CMDL::kPageBytes);
    exchange(steps, 1, 1);
    // The writer answers the image command and each page, with its checksum, with one byte.
    exchange(steps, CMDL::kLoadCommandBytes, 1);
    exchange(steps, CMDL::kPageBytes + 1, 1, CMDL::pagesOf(int(images.cm.size())));
    frames(steps, LegFrames::kCmBack);
    return steps;
}

Steps dspSteps(const DownloadJob &, const RunImages &)
{
    Steps steps;
    frames(steps, LegFrames::kServiceMode);
    frames(steps, LegFrames::kDspPrepare);
    visca(steps, Visca::DspReadyCommand, AckAndCompletion);
    preparation(steps);
    // Each chunk is requested first; a frame carries every byte as two 4-bit values.
    const auto chunk = [&steps] {
        visca(steps, DspPacket::kChunkRequest, OkStatusReply);
        exchange(steps, 2 * DspImage::kChunkBytes + DspChunkFrame::kOverheadBytes,
                 DspReplyScan::kReplyBytes);
    };
    chunk();
    for (int k = 0; k < DspImage::kChunks; ++k) {
        chunk();
        pause(steps, DspLimits::kChunkPauseMs);
    }
    for (int half = 0; half < DspImage::kCheckWordHalves; ++half)
        visca(steps, DspPacket::checkWord(uint8_t(half), 0), AckAndCompletion);
    frames(steps, LegFrames::kDspBack);
    return steps;
}

QString ispRefusal(const QString &path, const QByteArray &image)
{
    if (MasterThread::ispImageHasData(image.size()))
        return QString();
    return QStringLiteral("the ISP image '%1' holds nothing after its leading %2 bytes")
        .arg(path)
        .arg(MasterThread::kIspLeadingBytes);
}

QString cmRefusal(const QString &path, const QByteArray &image)
{
    switch (CMDL::imageFit(int(image.size()))) {
    case CmImageTooLarge:
        return QStringLiteral("the camera-module image '%1' is larger than the module's flash "
                              "(%2 bytes)")
            .arg(path)
            .arg(qint64(CMDL::kFlashPages) * CMDL::kPageBytes);
    case CmImageTooShort:
        return QStringLiteral("the camera-module image '%1' is shorter than %2 bytes")
            .arg(path)
            .arg(CMDL::kMinImageBytes);
    default:
        return QString();
    }
}

QString dspRefusal(const QString &path, const QByteArray &image)
{
    const QString refused =
        DspImage::refusal(reinterpret_cast<const uint8_t *>(image.constData()), int(image.size()));
    return refused.isEmpty() ? refused
                             : QStringLiteral("the DSP image '%1': %2").arg(path, refused);
}

// Each chip's leg, in ChipIndex order; a run takes them in kRunOrder.
const struct Leg {
    QByteArray RunImages::*image;
    const char *name; // in refusals
    QString (*refusal)(const QString &path, const QByteArray &image);
    Steps (*steps)(const DownloadJob &job, const RunImages &images);
    bool plusImageLineTime;
} kLegOf[] = {
    {&RunImages::master, "Master", nullptr, masterSteps, true},
    {&RunImages::motor, "Motor", nullptr, motorSteps, true},
    {&RunImages::cm, "camera-module", cmRefusal, cmSteps, false},
    {&RunImages::dsp, "DSP", dspRefusal, dspSteps, false},
    {&RunImages::isp, "ISP", ispRefusal, ispSteps, false},
};

// Rounded down, so that a bound stays a bound.
QString seconds(nanoseconds t)
{
    const qint64 ms = std::chrono::duration_cast<milliseconds>(t).count();
    return QStringLiteral("%1.%2").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

} // namespace

QString planRefusal(const DownloadJob &job, RunImages &images)
{
    images = RunImages();
    QString refusal = jobFileRefusal(job);
    if (!refusal.isEmpty())
        return refusal;
    // The CM leg sends its flash writer before the image.
    if (job.cmEnabled && !FlashWriter::load(job.cmWriterPath, images.cmWriter, refusal))
        return refusal;
    for (const ChipIndex chip : kRunOrder) {
        if (!job.enabled(chip))
            continue;
        const Leg &leg = kLegOf[chip];
        const QString &path = job.imagePath(chip);
        QByteArray &image = images.*leg.image;
        if (path.isEmpty())
            return QStringLiteral("no %1 image given").arg(QLatin1String(leg.name));
        if (!MasterThread::readImageFile(path, image))
            return QStringLiteral("cannot read the image file '%1'").arg(path);
        if (leg.refusal && !(refusal = leg.refusal(path, image)).isEmpty())
            return refusal;
    }
    return QString();
}

RunPlan planRun(const DownloadJob &job, const RunImages &images)
{
    RunPlan plan;
    LineClock clock;
    clock.run(openingSteps());
    plan.opening = clock.now();
    for (const ChipIndex chip : kRunOrder) {
        if (!job.enabled(chip))
            continue;
        const Leg &leg = kLegOf[chip];
        const QByteArray &image = images.*leg.image;
        const nanoseconds start = clock.now();
        clock.run(leg.steps(job, images));
        plan.legs.push_back({chip, image.size(),
                             QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex(),
                             clock.now() - start, leg.plusImageLineTime});
        plan.plusImageLineTime = plan.plusImageLineTime || leg.plusImageLineTime;
    }
    const nanoseconds closingStart = clock.now();
    clock.run(closingSteps());
    plan.closing = clock.now() - closingStart;
    plan.total = clock.now();
    return plan;
}

QString planText(const RunPlan &plan)
{
    const QString mapNote = QStringLiteral("\t+ line time per the camera's memory map");
    QString text;
    for (const LegPlan &leg : plan.legs)
        text += QStringLiteral("%1\t%2\t%3\t%4%5\n")
                    .arg(QLatin1String(kReportWords.chips[leg.chip].label),
                         QString::number(leg.imageBytes), QString::fromLatin1(leg.sha256),
                         seconds(leg.least), leg.plusImageLineTime ? mapNote : QString());
    text += QStringLiteral("total\t-\t-\t%1%2\n")
                .arg(seconds(plan.total), plan.plusImageLineTime ? mapNote : QString());
    return text;
}
