#include "camera/control_frame.h"
#include "camera/dsp.h"
#include "camera/isp.h"
#include "camera/isp_limits.h"
#include "camera/visca.h"
#include "camera/visca_limits.h"
#include "demo/camera_images.h"
#include "engine/leg_limits.h"
#include "sim/boot_loader.h"
#include "sim/camera_module.h"
#include "sim/dsp.h"
#include "sim/isp.h"
#include "tests/support/closing_frames.h"
#include "tests/support/virtual_peer.h"
#include "tests/support/worker.h"
#include "virtual_job.h"

#include <QTemporaryDir>
#include <QtTest>

// Every time limit and try count of the legs that shows on the line, judged at its edge in
// virtual time: an answer whose deciding byte arrives within the millisecond before the limit is
// taken, and one within the millisecond after it is not. The tool times each wait from its own
// write (or, for a wait of several polls, from its first poll), while the camera's late answer
// counts from when the request had crossed the line; each case derives its delay from the line
// time of the bytes on either side and from the camera's busy time, and checks on the trace that
// the deciding byte did arrive in the millisecond it was meant for. The tool compares whole
// milliseconds of its clock with its limit, so a limit one millisecond longer or shorter turns
// one case or the other. A wait that reads until its limit has passed and takes what comes
// during its last read (the camera module's, the reset countdown) shows the end of that read
// instead, and is judged there.

using Bytes = camsim::Bytes;
using namespace cameraimages;

namespace {

constexpr int kSlow = camsim::slowBaud;
constexpr int kFast = camsim::fastBaud;

// What the camera needs of the tool's legs: each time limit and try count these cases take to its
// edge. Written out here rather than taken from the tool's limits headers, on purpose: a change
// of a header must fail its cases, not move them along.
namespace required {
constexpr int kIspModeMs = 5000;
constexpr int kIspInitMs = 6000;
constexpr int kIspEraseMs = 50000;
constexpr int kIspBlockMs = 5000;
constexpr int kIspChecksumMs = 30000;
constexpr int kMotorModeMs = 10000;
constexpr int kReadyPollMs = 500;
constexpr int kDownloadModeMs = 3000;
constexpr int kDownloadModeTries = 6;
constexpr int kExposureMs = 500;
constexpr int kIrisMs = 2200;
constexpr int kSerialNumberMs = 500;
constexpr int kDspChunkRequestMs = 2000;
constexpr int kDspChunkMs = 2000;
constexpr int kDspCheckWordMs = 2000;
constexpr int kIspReadyMs = 40000;
constexpr int kMotorReadyMs = 20000;
constexpr int kDspReadyMs = 20000;
constexpr int kCmImageMs = 10000;
constexpr int kCmPageMs = 1000;
constexpr int kResetCountdownSeconds = 20;
constexpr int kCalibrationPulses = 20;
} // namespace required

// The main controller's busy time between a command's acknowledge and its completion, as the
// simulator gives it (sim/README.md, the main controller's VISCA port).
constexpr int kExposureBusyMs = 20;
constexpr int kIrisBusyMs = 200;
constexpr int kDownloadModeBusyMs = 100;
constexpr int kSerialWriteBusyMs = 50;

const Bytes kReadyInquiry{0x81, 0x09, 0x04, 0x06, 0xFF};
const Bytes kDspReady{0x81, 0x01, 0x04, 0xAB, 0xCD, 0xFF};
const Bytes kDownloadMode{0x81, 0x01, 0x04, 0x75, 0x5A, 0x3C, 0x0F, 0xFF};
const Bytes kExposure{0x81, 0x01, 0x04, 0x39, 0x03, 0xFF};
const Bytes kIris{0x81, 0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x00, 0xFF};
const Bytes kSerialRead{0x81, 0x09, 0x02, 0x18, 0xFF};
const Bytes kSerialWrite{0x81, 0x02, 0x18, 0x41, 0x42, 0xFF};
const Bytes kChunkRequest{0x81, 0x01, 0x04, 0x99, 0xAB, 0xFF};
constexpr uint32_t kDspSeed = 25;

// The DSP image's first chunk, and the command for the low half of its check word.
Bytes firstChunk()
{
    const Bytes image = dspImage(kDspSeed);
    const DspChunkFrame chunk(DspImage::kProgramAddress, image.data() + DspImage::kProgramOffset,
                              64);
    return Bytes(chunk.bytes, chunk.bytes + chunk.length);
}

Bytes checkWordLowHalf()
{
    const Bytes image = dspImage(kDspSeed);
    const uint8_t *word = image.data() + DspImage::kCheckWordOffset;
    return {0x81,
            0x01,
            0x04,
            0xAA,
            0xEE,
            0x00,
            uint8_t(word[1] >> 4),
            uint8_t(word[1] & 0x0F),
            uint8_t(word[0] >> 4),
            uint8_t(word[0] & 0x0F),
            0xFF};
}

const Bytes kFirstChunk = firstChunk();
const Bytes kCheckWordLow = checkWordLowHalf();

Bytes frame(uint8_t reg, uint8_t value)
{
    const ControlFrame f(reg, value);
    return Bytes(f.bytes.begin(), f.bytes.end());
}

Bytes ispCommand(const IspCommand &command, uint8_t argument = 0)
{
    const IspCommandFrame f(CameraKeys().ispCommandKey, command.command, command.sub, argument);
    return Bytes(f.bytes.begin(), f.bytes.end());
}

const Bytes kMotorBypass = ispCommand(IspLimits::kSendMotorBypass);

// The whole milliseconds of delay after which an answer's deciding byte still arrives before
// `limit`, counted from the tool's write, when `ahead` passes between the write and that byte
// besides the delay (line time and busy time). One millisecond more and the byte arrives at the
// limit or within the millisecond after it.
int lastDelayBefore(Nanos limit, Nanos ahead)
{
    const Nanos room = limit - ahead;
    return int((room + ms(1) - Nanos(1)) / ms(1)) - 1;
}

// Whether `arrived`, counted from the tool's write, lies in the millisecond before `limit` or,
// `beyond`, in the millisecond from it on.
bool inItsMillisecond(Nanos arrived, Nanos limit, bool beyond)
{
    return beyond ? arrived >= limit && arrived < limit + ms(1)
                  : arrived >= limit - ms(1) && arrived < limit;
}

// The same for a wait that takes everything up to and including its edge: the millisecond
// before it, or the one just after it.
bool aroundItsEdge(Nanos arrived, Nanos edge, bool beyond)
{
    return beyond ? arrived > edge && arrived <= edge + ms(1)
                  : arrived >= edge - ms(1) && arrived < edge;
}

// The images of the jobs, written into `dir`.
struct Images {
    QTemporaryDir dir;
    QString isp = writeFile(dir, QStringLiteral("isp.bin"), ispImage(1000, 21));
    QString master = writeFile(dir, QStringLiteral("master.bin"), mcuImage(0x200, 22));
    QString motor = writeFile(dir, QStringLiteral("motor.bin"), mcuImage(0x200, 23));
    QString cm = writeFile(dir, QStringLiteral("cm.bin"), cmImage(4, 24));
    QString dsp = writeFile(dir, QStringLiteral("dsp.bin"), dspImage(kDspSeed));
};

enum class Leg { Master, Isp, Motor, Cm, Dsp, IspAndMotor, ReadSerial, WriteSerial };

DownloadJob jobFor(Leg leg, const Images &images)
{
    DownloadJob job;
    switch (leg) {
    case Leg::Master:
        job.masterEnabled = true;
        job.masterPath = images.master;
        break;
    case Leg::Isp:
        job.ispEnabled = true;
        job.ispPath = images.isp;
        break;
    case Leg::Motor:
        job.motorEnabled = true;
        job.motorPath = images.motor;
        break;
    case Leg::Cm:
        job.cmEnabled = true;
        job.cmPath = images.cm;
        break;
    case Leg::Dsp:
        job.dspEnabled = true;
        job.dspPath = images.dsp;
        break;
    case Leg::IspAndMotor:
        job.ispEnabled = job.motorEnabled = true;
        job.ispPath = images.isp;
        job.motorPath = images.motor;
        break;
    case Leg::ReadSerial:
        job.readSerialMode = true;
        break;
    case Leg::WriteSerial:
        job.writeSerialMode = true;
        job.serialLength = 2;
        job.serialNumber[0] = 'A';
        job.serialNumber[1] = 'B';
        break;
    }
    return job;
}

// The camera for a job of these legs, its boot loaders set up for the images, and `settings`
// as cameraWith() takes them.
camsim::Options cameraFor(const QString &settings)
{
    camsim::Options options = cameraWith(settings);
    camsim::addChipOption(options, kMasterChipOption);
    camsim::addChipOption(options, kMotorChipOption);
    options.serialNumber = "CAM7";
    return options;
}

QString beyondTag(bool beyond)
{
    return beyond ? QStringLiteral("answered in the millisecond after the limit")
                  : QStringLiteral("answered in the millisecond before the limit");
}

// One answer of the ISP that the tool waits for.
struct IspAnswer {
    const char *exchange; // the simulator's name for it
    int limitMs;
    int busyMs; // the ISP's own time before it answers
    Leg leg;
    const char *popup; // how the job ends when the answer is too late; nullptr: it goes on
    int sentBeyond;    // how often the frame goes out when the answer is too late
};

const IspAnswer kIspAnswers[] = {
    // Given up on, the command is tried again and the retry's answer taken.
    {"isp-download-mode", required::kIspModeMs, 0, Leg::Isp, nullptr, 2},
    {"isp-init", required::kIspInitMs, 0, Leg::Isp, "ISP initial Chip Fail!!", 1},
    {"isp-erase", required::kIspEraseMs, camsim::IspTiming::eraseMs, Leg::Isp,
     "ISP Erase Chip Fail!!", 1},
    // The tool waits again without sending the block again, and hears only the rest of the late
    // acknowledgement.
    {"isp-block", required::kIspBlockMs, camsim::IspTiming::blockMs, Leg::Isp,
     "Download ISP FW Fail", 1},
    {"isp-checksum", required::kIspChecksumMs, 0, Leg::Isp, "Downlad ISP write Checksum fail!!", 1},
    {"motor-download-mode", required::kMotorModeMs, 0, Leg::IspAndMotor, nullptr, 2},
};

// The frame the tool sends for `exchange` in a job with the images'.
Bytes ispFrame(const QString &exchange, const Images &images)
{
    if (exchange == "isp-download-mode")
        return ispCommand(IspLimits::kSetIspDownloadMode);
    if (exchange == "isp-init")
        return ispCommand(IspLimits::kInitIspChip);
    if (exchange == "isp-erase")
        return ispCommand(IspLimits::kEraseIspChip);
    if (exchange == "motor-download-mode")
        return ispCommand(IspLimits::kSetMotorDownloadMode);
    QFile file(images.isp);
    file.open(QIODevice::ReadOnly);
    const QByteArray image = file.readAll();
    const auto *payload = reinterpret_cast<const uint8_t *>(image.constData()) + kIspLeadingBytes;
    const int size = image.size() - int(kIspLeadingBytes);
    if (exchange == "isp-block") {
        const IspDataFrame block(payload, 128, false);
        return Bytes(block.bytes, block.bytes + block.length);
    }
    uint8_t checksum = 0;
    for (int i = 0; i < size; ++i)
        checksum ^= payload[i];
    return ispCommand(IspLimits::kWriteIspChecksum, checksum);
}

} // namespace

class TestTimeLimits : public QObject
{
    Q_OBJECT
private slots:
    void ispAnswers_data();
    void ispAnswers();
    void replyWindows_data();
    void replyWindows();
    void cameraReadiness_data();
    void cameraReadiness();
    void dspReadiness_data();
    void dspReadiness();
    void cameraModuleWaits_data();
    void cameraModuleWaits();
    void resetCountdown_data();
    void resetCountdown();
    void downloadModeTries_data();
    void downloadModeTries();
    void calibrationPulses_data();
    void calibrationPulses();
    void closingFramesPause();
};

void TestTimeLimits::ispAnswers_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("beyond");
    for (int row = 0; row < int(std::size(kIspAnswers)); ++row)
        for (bool beyond : {false, true})
            QTest::addRow("%s, %s", kIspAnswers[row].exchange, qPrintable(beyondTag(beyond)))
                << row << beyond;
}

// The acknowledgement `B0 01 FF` decides when its second byte comes: the tool looks at its clock
// after each byte, and only the last one completes the answer.
void TestTimeLimits::ispAnswers()
{
    QFETCH(int, row);
    QFETCH(bool, beyond);
    const IspAnswer &c = kIspAnswers[row];
    const Images images;
    const Bytes request = ispFrame(c.exchange, images);
    const Nanos limit = ms(c.limitMs);
    const Nanos ahead = lineTime(int(request.size()), kFast) + ms(c.busyMs) + lineTime(2, kFast);
    const int late = lastDelayBefore(limit, ahead) + (beyond ? 1 : 0);

    VirtualCamera camera(cameraFor(QStringLiteral("%1:late=%2:1").arg(c.exchange).arg(late)));
    DownloadJob job = jobFor(c.leg, images);
    const JobRun run = runJob(camera, job);

    const Nanos sent = run.line.written(request);
    QVERIFY(sent >= Nanos(0));
    const auto answer = run.line.answers("isp", sent);
    QVERIFY(answer.size() >= 3 && answer[0].value == IspAck::kLead);
    QVERIFY2(inItsMillisecond(answer[1].at - sent, limit, beyond),
             qPrintable(showMs(answer[1].at - sent)));

    if (beyond && c.popup) {
        QCOMPARE(run.popups(), QStringList{c.popup});
    } else {
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n')));
    }
    QCOMPARE(run.line.times(request), beyond ? c.sentBeyond : 1);
}

namespace {

// One VISCA exchange whose answer the tool waits for, on the main controller or the DSP.
struct ReplyWindow {
    const char *name;
    Leg leg;
    const char *exchange; // the simulator's name for it
    const char *who;      // the chip that answers
    const Bytes *request;
    int speed;
    int limitMs;
    int busyMs;        // between the acknowledge and the completion, or before a lone answer
    bool acknowledged; // the answer starts with an acknowledge before the busy time
    int deciding;   // the answer's bytes after the busy time up to the one that must come in time
    int sentInTime; // how often the request goes out in the job when the answer comes in time
    int sentBeyond; // and when it comes too late
    const char *failureBeyond; // how the job ends when the answer is too late; nullptr: it goes on
    const Bytes *next;         // what the tool writes next, once the exchange has ended; or nullptr
    int pauseBeforeNextMs;     // and after what pause
};

// The first frame of the Master's hand-over to its boot loader.
const Bytes kBootLoaderFrame = frame(0x44, 0xBF);

const ReplyWindow kReplyWindows[] = {
    // Given up on, the poll is made again and the late answer's last byte spoils nothing.
    {"camera readiness poll", Leg::Isp, "camera-ready", "mc", &kReadyInquiry, kSlow,
     required::kReadyPollMs, 0, false, 3, 1, 2, nullptr, nullptr, 0},
    {"DSP readiness poll", Leg::Dsp, "dsp-ready", "dsp", &kDspReady, kFast, required::kReadyPollMs,
     0, false, 5, 1, 2, nullptr, nullptr, 0},
    // Given up on, the command is sent again; the camera has switched meanwhile, so every
    // further try goes to the ISP's bridge, unheard.
    {"download-mode command", Leg::Isp, "download-mode", "mc", &kDownloadMode, kSlow,
     required::kDownloadModeMs, kDownloadModeBusyMs, true, 2, 1, required::kDownloadModeTries,
     nullptr, nullptr, 0},
    // The preparation's results are not looked at: only the moment the tool goes on shows
    // whether it took the answer.
    {"exposure", Leg::Master, "exposure", "mc", &kExposure, kFast, required::kExposureMs,
     kExposureBusyMs, true, 2, 1, 1, nullptr, &kIris, 0},
    {"iris", Leg::Master, "iris", "mc", &kIris, kFast, required::kIrisMs, kIrisBusyMs, true, 2, 1,
     1, nullptr, &kBootLoaderFrame, ViscaLimits::kFrameQuietMs},
    // The reply "90 50 C A M 7 FF": its last byte may come late, the serial number's may not.
    {"serial-number read", Leg::ReadSerial, "serial-read", "mc", &kSerialRead, kSlow,
     required::kSerialNumberMs, 0, false, 6, 1, 1, nullptr, nullptr, 0},
    {"serial-number write", Leg::WriteSerial, "serial-write", "mc", &kSerialWrite, kSlow,
     required::kSerialNumberMs, kSerialWriteBusyMs, true, 2, 1, 1,
     "serial number: the camera did not confirm the write", nullptr, 0},
    // The lone first chunk has one try: its request's answer and its own must come in time.
    {"DSP chunk request", Leg::Dsp, "dsp-chunk-request", "dsp", &kChunkRequest, kFast,
     required::kDspChunkRequestMs, 0, false, 3, 383, 1, "DSP: first chunk at 0x0080 not accepted",
     nullptr, 0},
    {"DSP chunk", Leg::Dsp, "dsp-chunk", "dsp", &kFirstChunk, kFast, required::kDspChunkMs,
     camsim::DspTiming::chunkMs, false, 3, 2, 1, "DSP: first chunk at 0x0080 not accepted", nullptr,
     0},
    // Given up on, the half is tried again and the DSP, which held the try back, confirms it.
    {"DSP check word", Leg::Dsp, "dsp-check-word", "dsp", &kCheckWordLow, kFast,
     required::kDspCheckWordMs, 0, false, 5, 1, 2, nullptr, nullptr, 0},
};

} // namespace

void TestTimeLimits::replyWindows_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("beyond");
    for (int row = 0; row < int(std::size(kReplyWindows)); ++row)
        for (bool beyond : {false, true})
            QTest::addRow("%s, %s", kReplyWindows[row].name, qPrintable(beyondTag(beyond)))
                << row << beyond;
}

// A late answer comes whole: the acknowledge, the busy time, then the completion (or the lone
// answer after the busy time), of which every byte but the last must come before the limit.
void TestTimeLimits::replyWindows()
{
    QFETCH(int, row);
    QFETCH(bool, beyond);
    const ReplyWindow &c = kReplyWindows[row];
    const Images images;
    const Nanos limit = ms(c.limitMs);
    const Nanos ahead =
        lineTime(int(c.request->size()), c.speed) + ms(c.busyMs) + lineTime(c.deciding, c.speed);
    const int late = lastDelayBefore(limit, ahead) + (beyond ? 1 : 0);

    VirtualCamera camera(cameraFor(QStringLiteral("%1:late=%2:1").arg(c.exchange).arg(late)));
    DownloadJob job = jobFor(c.leg, images);
    const JobRun run = runJob(camera, job);

    const Nanos sent = run.line.written(*c.request);
    QVERIFY(sent >= Nanos(0));
    const auto answer = run.line.answers(c.who, sent);
    // The tool ends a job when it gives up on it: the line's time stops there.
    const size_t whole = (c.acknowledged ? 3 : 0) + size_t(c.deciding) + 1;
    QVERIFY(answer.size() >= whole - 1);
    const auto &decidingByte = answer[whole - 2];
    QVERIFY2(inItsMillisecond(decidingByte.at - sent, limit, beyond),
             qPrintable(showMs(decidingByte.at - sent)));
    QCOMPARE(run.line.times(*c.request), beyond ? c.sentBeyond : c.sentInTime);

    if (c.leg == Leg::ReadSerial) {
        QCOMPARE(job.serialReplyCaptured, !beyond);
        if (!beyond)
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(job.serialNumber), job.serialLength),
                     QByteArray("CAM7"));
    } else if (beyond && c.failureBeyond) {
        QCOMPARE(run.failure, QString::fromLatin1(c.failureBeyond));
    } else {
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    }
    if (c.next) {
        // Taken, the answer ends the exchange with its last byte; given up on, the first byte
        // that came at the limit or after it does, and the next exchange also waits for the line
        // to be quiet after the answer's last byte.
        const Nanos last = answer[whole - 1].at;
        Nanos ended = last;
        for (const auto &b : answer)
            if (beyond && b.at - sent >= limit) {
                ended = b.at;
                break;
            }
        Nanos next = ended + ms(c.pauseBeforeNextMs);
        if (beyond)
            next = std::max(next, last + ms(kLateQuietMs));
        QCOMPARE(showMs(run.line.written(*c.next)), showMs(next));
    }
}

namespace {

// The camera's readiness wait of a leg: polls of 500 ms until one is answered or the limit has
// passed since the first, at least one.
struct CameraReadiness {
    const char *name;
    Leg leg;
    int limitMs;
};

const CameraReadiness kCameraReadiness[] = {
    {"ISP", Leg::Isp, required::kIspReadyMs},
    {"Motor", Leg::Motor, required::kMotorReadyMs},
};

} // namespace

void TestTimeLimits::cameraReadiness_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("beyond");
    for (int row = 0; row < int(std::size(kCameraReadiness)); ++row)
        for (bool beyond : {false, true})
            QTest::addRow("%s, poll ending %s", kCameraReadiness[row].name,
                          beyond ? "in the millisecond after the limit"
                                 : "in the millisecond before the limit")
                << row << beyond;
}

// Whether a further poll is made is decided when a poll ends: at the limit or beyond it, the
// wait gives up; before it, one more poll goes out and is answered. Unanswered polls end every
// 502 ms (kEmptyRead), which brings none within a millisecond of the limit, so a stray answer to
// an exposure command sent before the job arrives during the first poll: the poll reads on for
// a whole read after it, which moves every later poll by a chosen amount.
void TestTimeLimits::cameraReadiness()
{
    QFETCH(int, row);
    QFETCH(bool, beyond);
    const CameraReadiness &c = kCameraReadiness[row];
    const Images images;
    const Nanos limit = ms(c.limitMs);
    // The polls that go unanswered, and where the stray answer's last byte must arrive, counted
    // from the first poll: the last unanswered poll then ends in the millisecond before the
    // limit. The stray answer, its acknowledge and then its completion, comes whole inside the
    // first poll.
    const Nanos strayAnswer = ms(kExposureBusyMs) + lineTime(6, kSlow);
    const long long unanswered = (limit - ms(1) - strayAnswer) / kEmptyRead;
    const Nanos stray = limit - ms(1) - unanswered * kEmptyRead;
    QVERIFY(stray > strayAnswer && stray < ms(required::kReadyPollMs));
    // The exposure command goes out whole before the job's port opens, as a terminal's last
    // close lets its output leave. The wait starts after the run's and the leg's settling pauses
    // from then; the command's answer's last byte comes after the delay, the busy time and the
    // completion's line time.
    const Nanos sent = lineTime(int(kExposure.size()), kSlow);
    const Nanos start = sent + 2 * ms(LegLimits::kSpeedSettleMs);
    const Nanos ahead = sent + ms(kExposureBusyMs) + lineTime(3, kSlow) - start;
    const int late = lastDelayBefore(stray + ms(1), ahead) + (beyond ? 1 : 0);

    VirtualCamera camera(cameraFor(
        QStringLiteral("exposure:late=%1:1 camera-ready:silent:%2").arg(late).arg(unanswered)));
    {
        Worker earlier(camera.line(), kSlow);
        earlier.ViscaExchange(Visca::ExposureManual, NoReply, 0);
    }
    DownloadJob job = jobFor(c.leg, images);
    const JobRun run = runJob(camera, job);

    const Nanos first = run.line.written(kReadyInquiry);
    QCOMPARE(showMs(first), showMs(start));
    if (beyond) {
        QCOMPARE(run.line.times(kReadyInquiry), int(unanswered));
        QCOMPARE(run.failure, QStringLiteral("camera not ready: no answer to the readiness polls "
                                             "within %1 s")
                                  .arg(c.limitMs / 1000));
        // The wait ended with the last poll, then the closing frames' pause.
        const Nanos gaveUp = run.line.frameAfter(first).first - ms(ViscaLimits::kFrameQuietMs);
        QVERIFY2(inItsMillisecond(gaveUp - first, limit, true), qPrintable(showMs(gaveUp - first)));
    } else {
        QCOMPARE(run.line.times(kReadyInquiry), int(unanswered) + 1);
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
        const Nanos lastPoll = run.line.written(kReadyInquiry, int(unanswered));
        QVERIFY2(inItsMillisecond(lastPoll - first, limit, false),
                 qPrintable(showMs(lastPoll - first)));
    }
}

void TestTimeLimits::dspReadiness_data()
{
    QTest::addColumn<bool>("beyond");
    QTest::newRow("poll ending in the millisecond before the limit") << false;
    QTest::newRow("poll ending in the millisecond after the limit") << true;
}

// As the camera's wait, on the DSP's polls: the DSP answers "not yet" at once, and its first
// answer, held back by a chosen delay, moves every later poll.
void TestTimeLimits::dspReadiness()
{
    QFETCH(bool, beyond);
    const Images images;
    const Nanos limit = ms(required::kDspReadyMs);
    // A poll answered "not yet" ends a whole read after the answer's last byte.
    const Nanos answered = lineTime(int(kDspReady.size()) + 7, kFast);
    const Nanos poll = answered + kEmptyRead;
    const long long unanswered = (limit - ms(1)) / poll;
    const int late = lastDelayBefore(limit, unanswered * poll) + (beyond ? 1 : 0);
    // The delayed answer must come whole before the first poll's own limit.
    QVERIFY(ms(late) + answered < ms(required::kReadyPollMs));

    // Ready one second after the line reached it: after the first poll's delayed answer.
    VirtualCamera camera(cameraFor(QStringLiteral("dsp.ready-ms=1000 dsp-ready:late=%1:1 "
                                                  "dsp-ready:refuse:%2")
                                       .arg(late)
                                       .arg(unanswered - 1)));
    DownloadJob job = jobFor(Leg::Dsp, images);
    const JobRun run = runJob(camera, job);

    const Nanos first = run.line.written(kDspReady);
    QVERIFY(first >= Nanos(0));
    if (beyond) {
        QCOMPARE(run.line.times(kDspReady), int(unanswered));
        QCOMPARE(run.failure,
                 QStringLiteral("DSP: not ready within %1 s").arg(required::kDspReadyMs / 1000));
        const Nanos gaveUp = run.line.frameAfter(first).first - ms(ViscaLimits::kFrameQuietMs);
        QVERIFY2(inItsMillisecond(gaveUp - first, limit, true), qPrintable(showMs(gaveUp - first)));
    } else {
        QCOMPARE(run.line.times(kDspReady), int(unanswered) + 1);
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
        const Nanos lastPoll = run.line.written(kDspReady, int(unanswered));
        QVERIFY2(inItsMillisecond(lastPoll - first, limit, false),
                 qPrintable(showMs(lastPoll - first)));
    }
}

namespace {

// The camera module's two long waits: for the image command's acknowledge, which comes once the
// flash writer has erased the flash, and for each page's.
struct ModuleWait {
    const char *name;
    const char *exchange;
    int limitMs;
    int requestBytes;
    Nanos busy; // the module's own time before it answers
    const char *failure;
};

const ModuleWait kModuleWaits[] = {
    {"image command", "cm-image", required::kCmImageMs, 7,
     std::chrono::microseconds(camsim::CmTiming::protectEraseUs + camsim::CmTiming::chipEraseUs),
     "camera module: image command not answered within 10 s: the module may have begun erasing "
     "its flash"},
    {"first page", "cm-page", required::kCmPageMs, 257,
     std::chrono::microseconds(16 * camsim::CmTiming::programUs),
     "camera module: page 0 (image offset 0) not answered"},
};

} // namespace

void TestTimeLimits::cameraModuleWaits_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("beyond");
    for (int row = 0; row < int(std::size(kModuleWaits)); ++row)
        for (bool beyond : {false, true})
            QTest::addRow("%s, %s", kModuleWaits[row].name,
                          beyond ? "answered in the millisecond after its last read"
                                 : "answered in the millisecond before its last read ends")
                << row << beyond;
}

// The tool reads the module's one-byte answer in whole reads of 502 ms and looks at its clock
// only between them, so it takes an answer that comes during the read that runs at the limit:
// its last read ends at the first multiple of 502 ms that reaches the limit (10.04 s for 10 s,
// 1.004 s for 1 s), and that is the edge the line shows.
void TestTimeLimits::cameraModuleWaits()
{
    QFETCH(int, row);
    QFETCH(bool, beyond);
    const ModuleWait &c = kModuleWaits[row];
    const Images images;
    const Nanos limit = ms(c.limitMs);
    const Nanos edge = ((limit + kEmptyRead - Nanos(1)) / kEmptyRead) * kEmptyRead;
    const Nanos ahead = lineTime(c.requestBytes, kFast) + c.busy + lineTime(1, kFast);
    const int late = lastDelayBefore(edge, ahead) + (beyond ? 1 : 0);

    VirtualCamera camera(cameraFor(QStringLiteral("%1:late=%2:1").arg(c.exchange).arg(late)));
    DownloadJob job = jobFor(Leg::Cm, images);
    const JobRun run = runJob(camera, job);

    // The image command goes out once the flash writer has answered its checksum, and the first
    // page once the image command is acknowledged: each the moment the byte before it came.
    const auto fromModule = run.line.answers("cm-rom", Nanos(0));
    size_t before = 0;
    while (before < fromModule.size() && fromModule[before].value != 0x06)
        ++before;
    QVERIFY(before > 0 && before < fromModule.size());
    const size_t answerAt = std::string(c.exchange) == "cm-image" ? before : before + 1;
    QVERIFY(answerAt < fromModule.size());
    const Nanos sent = fromModule[answerAt - 1].at;
    const Nanos arrived = fromModule[answerAt].at - sent;
    QVERIFY2(aroundItsEdge(arrived, edge, beyond), qPrintable(showMs(arrived)));
    if (beyond) {
        QCOMPARE(run.failure, QString::fromLatin1(c.failure));
        // Given up at the edge, then the frame that releases the module after its pause.
        const Nanos gaveUp = run.line.frameAfter(sent).first - ms(ViscaLimits::kFrameQuietMs);
        QCOMPARE(showMs(gaveUp - sent), showMs(edge));
    } else {
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    }
}

namespace {

struct BootLoaderReset {
    const char *name;
    Leg leg;
    const char *exchange;
    // From the start of the tool's wait to the line reaching the boot loader.
    Nanos routed;
};

const BootLoaderReset kResets[] = {
    // The tool pauses after the frame that routes the line to the Master, then waits; the frame
    // takes effect once it has crossed.
    {"Master", Leg::Master, "master-reset-ack",
     lineTime(4, kFast) - ms(ViscaLimits::kFrameQuietMs)},
    // The tool waits once the bypass frame has crossed, which its purge lets leave first; the
    // bypass comes up then.
    {"Motor", Leg::Motor, "motor-reset-ack", ms(camsim::IspTiming::bypassSettleMs)},
};

} // namespace

void TestTimeLimits::resetCountdown_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("beyond");
    for (int row = 0; row < int(std::size(kResets)); ++row)
        for (bool beyond : {false, true})
            QTest::addRow("%s, %s", kResets[row].name,
                          beyond ? "acknowledged in the millisecond after the countdown ends"
                                 : "acknowledged in the millisecond before the countdown ends")
                << row << beyond;
}

// The wait for the reset acknowledge counts down whole seconds of its clock, looked at between
// reads of 502 ms: it ends with the first read that ends in its last second, 20.08 s after it
// began, and takes an acknowledge until then.
void TestTimeLimits::resetCountdown()
{
    QFETCH(int, row);
    QFETCH(bool, beyond);
    const BootLoaderReset &c = kResets[row];
    const Images images;
    const Nanos countdown = std::chrono::seconds(required::kResetCountdownSeconds);
    const Nanos edge = ((countdown + kEmptyRead - Nanos(1)) / kEmptyRead) * kEmptyRead;
    const Nanos ahead = c.routed + ms(camsim::BootLoaderTiming::startupMs) + lineTime(1, kFast);
    const int late = lastDelayBefore(edge, ahead) + (beyond ? 1 : 0);

    VirtualCamera camera(cameraFor(QStringLiteral("%1:late=%2:1").arg(c.exchange).arg(late)));
    DownloadJob job = jobFor(c.leg, images);
    const JobRun run = runJob(camera, job);

    const Nanos waitStart =
        c.leg == Leg::Master
            ? run.line.written(frame(0x42, 0xDF)) + ms(ViscaLimits::kFrameQuietMs)
            : run.line.written(kMotorBypass) + lineTime(int(kMotorBypass.size()), kFast);
    const std::string who = c.leg == Leg::Master ? "master-bl" : "motor-bl";
    const auto acknowledge = run.line.answers(who, waitStart);
    QVERIFY(!acknowledge.empty());
    QVERIFY2(aroundItsEdge(acknowledge[0].at - waitStart, edge, beyond),
             qPrintable(showMs(acknowledge[0].at - waitStart)));
    if (beyond) {
        QCOMPARE(run.failure, QStringLiteral("boot loader: no reset acknowledge"));
        const Nanos gaveUp = run.line.frameAfter(waitStart).first - ms(ViscaLimits::kFrameQuietMs);
        QCOMPARE(showMs(gaveUp - waitStart), showMs(edge));
        QVERIFY(run.printed.contains("(timeout: 0s)...\nError receiving reset ACK - TIMEOUT.\n"));
    } else {
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    }
}

void TestTimeLimits::downloadModeTries_data()
{
    QTest::addColumn<int>("silent"); // tries the camera ignores
    QTest::addColumn<bool>("switched");
    QTest::newRow("the last try answered") << required::kDownloadModeTries - 1 << true;
    QTest::newRow("no try answered") << required::kDownloadModeTries << false;
}

// Each unanswered try costs its whole wait; the last must still be made, one more never.
void TestTimeLimits::downloadModeTries()
{
    QFETCH(int, silent);
    QFETCH(bool, switched);
    VirtualCamera camera(cameraWith(QStringLiteral("download-mode:silent:%1").arg(silent)));
    {
        Worker worker(camera.line(), kSlow);
        worker.EnterDownloadMode();
    }
    const LineLog line(camera.trace());
    QCOMPARE(line.times(kDownloadMode), required::kDownloadModeTries);
    QCOMPARE(int(line.toolBytes().size()),
             required::kDownloadModeTries * int(kDownloadMode.size()));
    QCOMPARE(camera.inspect<camsim::MainController>(
                 [](const camsim::MainController &mc) { return mc.downloadMode(); }),
             switched);
    // An unanswered try ends with the whole read that reaches its limit.
    const Nanos tryTime =
        ((ms(required::kDownloadModeMs) + kEmptyRead - Nanos(1)) / kEmptyRead) * kEmptyRead;
    for (int i = 1; i < silent; ++i)
        QCOMPARE(showMs(line.written(kDownloadMode, i) - line.written(kDownloadMode, i - 1)),
                 showMs(tryTime));
}

void TestTimeLimits::calibrationPulses_data()
{
    QTest::addColumn<int>("answered"); // the pulse the boot loader answers
    QTest::addColumn<bool>("calibrated");
    QTest::newRow("the last pulse answered") << required::kCalibrationPulses << true;
    QTest::newRow("one pulse more needed") << required::kCalibrationPulses + 1 << false;
}

// The tool sends a pulse after each read that heard nothing and gives up once it has sent one
// more than its count, without waiting for that pulse's answer.
void TestTimeLimits::calibrationPulses()
{
    QFETCH(int, answered);
    QFETCH(bool, calibrated);
    const Images images;
    VirtualCamera camera(cameraFor(QStringLiteral("motor-bl.calibrate=%1").arg(answered)));
    DownloadJob job = jobFor(Leg::Motor, images);
    const JobRun run = runJob(camera, job);
    const int pulses = camera.inspect<camsim::BootLoader>(
        camsim::Route::MotorBootLoader,
        [](const camsim::BootLoader &bl) { return bl.state().pulses; });
    if (calibrated) {
        QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
        QCOMPARE(pulses, answered);
    } else {
        QCOMPARE(run.failure, QStringLiteral("boot loader: clock calibration not acknowledged"));
        QCOMPARE(pulses, required::kCalibrationPulses + 1);
    }
}

// A run without targets: the closing frames, each between its pauses.
void TestTimeLimits::closingFramesPause()
{
    VirtualCamera camera;
    DownloadJob job;
    const JobRun run = runJob(camera, job);
    QVERIFY(run.succeeded());
    // The first after the run's settling pause and the frame's own.
    Nanos expected = ms(LegLimits::kSpeedSettleMs + ViscaLimits::kFrameQuietMs);
    Nanos from(0);
    for (const char *text : kClosingFrames) {
        const auto [at, got] = run.line.frameAfter(from);
        QCOMPARE(hex(got), QString::fromLatin1(text));
        QCOMPARE(showMs(at), showMs(expected));
        from = at + Nanos(1);
        expected = at + 2 * ms(ViscaLimits::kFrameQuietMs);
    }
}

QTEST_GUILESS_MAIN(TestTimeLimits)
#include "tst_time_limits.moc"
