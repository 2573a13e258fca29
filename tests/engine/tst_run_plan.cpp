#include "camera/control_frame.h"
#include "camera/dsp.h"
#include "camera/isp.h"
#include "camera/visca_limits.h"
#include "cm/cmdl.h"
#include "demo/camera_images.h"
#include "engine/master_thread.h"
#include "engine/report_words.h"
#include "engine/run_plan.h"
#include "engine/status_codes.h"
#include "serial/channel_limits.h"
#include "sim/boot_loader.h"
#include "sim/camera_module.h"
#include "sim/dsp.h"
#include "sim/isp.h"
#include "tests/e2e/virtual_job.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

// The plan of a dry run against the run itself, on the simulated camera of a virtual line: every
// leg must take at least the plan's least time, and what it takes beyond that must be the
// simulated camera's own time, which the tool does not know, to the microsecond. So a pause the
// plan leaves out, or one that grows in a leg and not in the plan, shows as a gap the camera does
// not explain.

using namespace cameraimages;

namespace {

constexpr int kSlow = camsim::slowBaud;
constexpr int kFast = camsim::fastBaud;

// What remains of a leg's time once the plan and the camera's time are taken off: nothing but
// the nanoseconds the two clocks round differently.
const Nanos kResidual = std::chrono::microseconds(10);

// The simulated camera's own time, as sim/README.md gives it; the main controller's busy times
// are the simulator's own and written out here. A command whose completion waits out a busy time
// is acknowledged at once, so its acknowledge crosses within that time.
constexpr int kExposureBusyMs = 20;
constexpr int kIrisBusyMs = 200;
constexpr int kDownloadModeBusyMs = 100;
constexpr int kAckBytes = 3;
// The module's flash is programmed in units of 16 bytes.
constexpr int kCmUnitsPerPage = CMDL::kPageBytes / 16;
// A read that hears nothing ends at the first whole millisecond past its limit and one more
// (kEmptyRead, 502 ms); the plan counts the limit.
const Nanos kEmptyReadBeyondLimit = kEmptyRead - milliseconds(ChannelLimits::kByteReadMs);

Nanos busy(int busyMs, int speed)
{
    return ms(busyMs) - lineTime(kAckBytes, speed);
}

Nanos us(long long microseconds)
{
    return std::chrono::microseconds(microseconds);
}

struct Mark {
    Nanos at;
    QString what; // SignalLog's words: "chip 4", "status 4 0", "popup ..."
};

struct TimedRun {
    std::vector<Mark> marks;
    LineLog line;

    bool failed() const
    {
        for (const Mark &m : marks)
            if (m.what.startsWith(QLatin1String("popup ")) ||
                m.what.startsWith(QLatin1String("status 3 ")))
                return true;
        return false;
    }
};

TimedRun timedRun(DownloadJob &job)
{
    camsim::Options options;
    camsim::addChipOption(options, kMasterChipOption);
    camsim::addChipOption(options, kMotorChipOption);
    VirtualCamera camera(options);
    const JobRun run = runJob(camera, job);
    TimedRun timed{{}, run.line};
    for (int i = 0; i < run.reports.size(); ++i)
        timed.marks.push_back({run.reportTimes[size_t(i)], run.reports[i]});
    return timed;
}

struct Target {
    int chip;
    const char *file;
    bool DownloadJob::*enabled;
    QString DownloadJob::*path;
    const char *route; // the boot loader's, for the Master and the Motor
};

const Target kTargets[] = {
    {ChipMaster, "master.bin", &DownloadJob::masterEnabled, &DownloadJob::masterPath, "master-bl"},
    {ChipMotor, "motor.bin", &DownloadJob::motorEnabled, &DownloadJob::motorPath, "motor-bl"},
    {ChipCM, "cm.bin", &DownloadJob::cmEnabled, &DownloadJob::cmPath, nullptr},
    {ChipDSP, "dsp.bin", &DownloadJob::dspEnabled, &DownloadJob::dspPath, nullptr},
    {ChipISP, "isp.bin", &DownloadJob::ispEnabled, &DownloadJob::ispPath, nullptr},
};

const Target &target(int chip)
{
    return kTargets[chip];
}

// An image for each chip, of a size that keeps the test quick.
QByteArray goodImage(int chip)
{
    const Bytes bytes = chip == ChipMaster  ? mcuImage(0x1C00, 11)
                        : chip == ChipMotor ? mcuImage(0x2400, 15)
                        : chip == ChipCM    ? cmImage(40, 13)
                        : chip == ChipDSP   ? dspImage(14)
                                            : ispImage(20000, 12);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// Ticks `chip` in `job` with `image` written to a file in `dir`; a null image leaves the file
// missing.
void addTarget(DownloadJob &job, const QTemporaryDir &dir, int chip, const QByteArray &image)
{
    const Target &t = target(chip);
    job.*t.enabled = true;
    job.*t.path = image.isNull() ? dir.filePath(QStringLiteral("missing.bin"))
                                 : writeFile(dir, QString::fromLatin1(t.file), image);
}

// What the plan leaves to a boot loader's memory map, measured on the run: from the end of the
// identification (the leg reports that it erases) to the end of the programming (100 %), and the
// identification's bytes beyond those of every record. Before the identification the boot
// loader sent its reset and its calibration acknowledge.
Nanos memoryMapTime(const TimedRun &run, Nanos from, Nanos to, const char *route)
{
    Nanos erasing(-1), programmed(-1);
    for (const Mark &m : run.marks) {
        if (m.at < from || m.at > to)
            continue;
        if (m.what == QLatin1String("status 4 0") && erasing < Nanos(0))
            erasing = m.at;
        if (m.what == QLatin1String("status 2 100"))
            programmed = m.at;
    }
    int answered = 0;
    for (const LineLog::Byte &b : run.line.answers(route, from))
        answered += b.at <= erasing ? 1 : 0;
    const int identification = answered - 2;
    return programmed - erasing +
           lineTime(identification - MasterMotor::kLeastIdentificationBytes, kFast);
}

// The simulated camera's own time in a leg: its chips' busy times, the boot loaders' start-up
// and, for the Master and the Motor, what their memory map takes.
Nanos cameraTime(int chip, const DownloadJob &job, const RunImages &images, Nanos memoryMap)
{
    const Nanos dspPreparation =
        busy(camsim::DspTiming::exposureMs, kFast) + busy(camsim::DspTiming::irisMs, kFast);
    const Nanos downloadMode = busy(kDownloadModeBusyMs, kSlow);
    switch (chip) {
    case ChipMaster:
        // The boot loader starts once the switch has taken the frame that routes the line to it,
        // and its acknowledge then crosses; the tool listens from the end of the frame's pause.
        return busy(kExposureBusyMs, kFast) + busy(kIrisBusyMs, kFast) +
               ms(camsim::BootLoaderTiming::startupMs - ViscaLimits::kFrameQuietMs) +
               lineTime(ControlFrame::kBytes + 1, kFast) + kEmptyReadBeyondLimit + memoryMap;
    case ChipMotor:
        // The bypass settles once it has crossed, which the tool waits for before it listens;
        // then the boot loader starts and its acknowledge crosses.
        return (job.ispEnabled ? Nanos(0) : downloadMode) + lineTime(1, kFast) +
               ms(camsim::IspTiming::bypassSettleMs + camsim::BootLoaderTiming::startupMs) +
               kEmptyReadBeyondLimit + memoryMap;
    case ChipCM:
        return dspPreparation + us(camsim::CmTiming::protectEraseUs) +
               us(camsim::CmTiming::chipEraseUs) +
               CMDL::pagesOf(int(images.cm.size())) * kCmUnitsPerPage *
                   us(camsim::CmTiming::programUs);
    case ChipDSP:
        // Every chunk, the first one twice.
        return dspPreparation + (DspImage::kChunks + 1) * ms(camsim::DspTiming::chunkMs);
    default: {
        const int payload = int(images.isp.size()) - MasterThread::kIspLeadingBytes;
        const int frames =
            (payload + MasterThread::kIspBlockBytes - 1) / MasterThread::kIspBlockBytes;
        return downloadMode + ms(camsim::IspTiming::eraseMs) +
               frames * ms(camsim::IspTiming::blockMs);
    }
    }
}

} // namespace

class TestRunPlan : public QObject
{
    Q_OBJECT
private slots:
    void boundsTheRun_data();
    void boundsTheRun();
    void refusesWhatTheLegsRefuse_data();
    void refusesWhatTheLegsRefuse();
    void printout();
};

void TestRunPlan::boundsTheRun_data()
{
    QTest::addColumn<QList<int>>("chips");
    QTest::newRow("Master") << QList<int>{ChipMaster};
    QTest::newRow("ISP") << QList<int>{ChipISP};
    QTest::newRow("Motor") << QList<int>{ChipMotor};
    QTest::newRow("CM") << QList<int>{ChipCM};
    QTest::newRow("DSP") << QList<int>{ChipDSP};
    QTest::newRow("five chips") << QList<int>{ChipMaster, ChipMotor, ChipCM, ChipDSP, ChipISP};
}

// Each leg, measured from its first report to the next leg's (the last to the end of the closing
// frames), against the plan, on the camera's clock.
void TestRunPlan::boundsTheRun()
{
    QFETCH(QList<int>, chips);
    QTemporaryDir dir;
    DownloadJob job;
    for (int chip : chips)
        addTarget(job, dir, chip, goodImage(chip));
    RunImages images;
    QCOMPARE(planRefusal(job, images), QString());
    const RunPlan plan = planRun(job, images);

    const TimedRun run = timedRun(job);
    QVERIFY(!run.failed());
    std::vector<Mark> starts;
    for (const Mark &m : run.marks)
        if (m.what.startsWith(QLatin1String("chip ")))
            starts.push_back(m);
    QCOMPARE(starts.size(), plan.legs.size() + 1);
    QCOMPARE(showMs(starts.front().at), showMs(plan.opening));

    Nanos camera(0);
    for (std::size_t i = 0; i < plan.legs.size(); ++i) {
        const LegPlan &leg = plan.legs[i];
        QCOMPARE(starts[i].what, QStringLiteral("chip %1").arg(leg.chip));
        const QString path = job.*target(leg.chip).path;
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(leg.sha256,
                 QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        QCOMPARE(leg.imageBytes, QFileInfo(path).size());
        QCOMPARE(leg.plusImageLineTime, target(leg.chip).route != nullptr);

        const Nanos from = starts[i].at, to = starts[i + 1].at;
        const Nanos memoryMap =
            leg.plusImageLineTime ? memoryMapTime(run, from, to, target(leg.chip).route) : Nanos(0);
        const Nanos least = leg.least + (i + 1 == plan.legs.size() ? plan.closing : Nanos(0));
        const Nanos own = cameraTime(leg.chip, job, images, memoryMap);
        camera += own;
        const Nanos residual = to - from - least - own;
        qInfo("%-6s plan %s, run %s, the camera's own %s", kReportWords.chips[leg.chip].label,
              qPrintable(showMs(least)), qPrintable(showMs(to - from)), qPrintable(showMs(own)));
        QVERIFY2(least <= to - from && residual >= Nanos(0) && residual < kResidual,
                 qPrintable(QStringLiteral("chip %1: %2 more than the plan and the camera explain")
                                .arg(leg.chip)
                                .arg(showMs(residual))));
    }
    const Nanos total = starts.back().at;
    qInfo("run    plan %s, run %s", qPrintable(showMs(plan.total)), qPrintable(showMs(total)));
    QVERIFY(plan.total <= total);
    QVERIFY(total - plan.total - camera < kResidual * qint64(plan.legs.size()));
}

void TestRunPlan::refusesWhatTheLegsRefuse_data()
{
    QTest::addColumn<int>("chip");
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<bool>("badDspToo");
    QTest::addColumn<QString>("refusal"); // %1: the image's path; empty: taken

    const QByteArray dsp = goodImage(ChipDSP);
    QByteArray badSum = dsp;
    badSum[0] = char(badSum[0] + 1);
    const QByteArray isp = goodImage(ChipISP);

    QTest::newRow("DSP header sum wrong")
        << int(ChipDSP) << badSum << false
        << "the DSP image '%1': image refused: header does not add up to 731";
    QTest::newRow("DSP one byte short")
        << int(ChipDSP) << dsp.left(DspImage::kMinBytes - 1) << false
        << "the DSP image '%1': image refused: shorter than "
           "31951 bytes";
    QTest::newRow("DSP up to its check word")
        << int(ChipDSP) << dsp.left(DspImage::kMinBytes) << false << QString();
    QTest::newRow("CM under 1024 bytes")
        << int(ChipCM) << makeImage(1023, 5) << false
        << "the camera-module image '%1' is shorter than 1024 bytes";
    QTest::newRow("CM of 1024 bytes") << int(ChipCM) << makeImage(1024, 5) << false << QString();
    QTest::newRow("CM larger than the flash")
        << int(ChipCM) << makeImage(CMDL::kFlashPages * CMDL::kPageBytes + 1, 5) << false
        << "the camera-module image '%1' is larger than the module's flash (1048576 bytes)";
    QTest::newRow("ISP only its leading part")
        << int(ChipISP) << isp.left(MasterThread::kIspLeadingBytes) << false
        << "the ISP image '%1' holds nothing after its leading 16416 bytes";
    QTest::newRow("ISP with one byte to write")
        << int(ChipISP) << isp.left(MasterThread::kIspLeadingBytes + 1) << false << QString();
    QTest::newRow("ISP refused before a bad DSP image")
        << int(ChipISP) << isp.left(MasterThread::kIspLeadingBytes) << true
        << "the ISP image '%1' holds nothing after its leading 16416 bytes";
    QTest::newRow("Motor empty") << int(ChipMotor) << QByteArray("") << false
                                 << "the Motor image '%1' is empty";
    QTest::newRow("Master missing")
        << int(ChipMaster) << QByteArray() << false << "cannot read the image file '%1'";
}

// The plan refuses an image exactly when the run fails the leg for it.
void TestRunPlan::refusesWhatTheLegsRefuse()
{
    QFETCH(int, chip);
    QFETCH(QByteArray, image);
    QFETCH(bool, badDspToo);
    QFETCH(QString, refusal);
    QTemporaryDir dir;
    DownloadJob job;
    addTarget(job, dir, chip, image);
    if (badDspToo)
        addTarget(job, dir, ChipDSP, goodImage(ChipDSP).left(DspImage::kMinBytes - 1));
    RunImages images;
    QCOMPARE(planRefusal(job, images),
             refusal.isEmpty() ? QString() : refusal.arg(job.*target(chip).path));
    QCOMPARE(timedRun(job).failed(), !refusal.isEmpty());
}

void TestRunPlan::printout()
{
    using std::chrono::milliseconds;
    const QByteArray digest(64, 'a');
    RunPlan plan;
    plan.legs = {{ChipMaster, 24576, digest, Nanos(4905999999), true},
                 {ChipISP, 36416, digest, milliseconds(4674), false}};
    plan.total = milliseconds(12000) - Nanos(1);
    plan.plusImageLineTime = true;
    const QString a(digest);
    QCOMPARE(planText(plan), "Master\t24576\t" + a +
                                 "\t4.905\t+ line time per the camera's memory map\n"
                                 "USB\t36416\t" +
                                 a +
                                 "\t4.674\n"
                                 "total\t-\t-\t11.999\t+ line time per the camera's memory map\n");
    plan.legs.erase(plan.legs.begin());
    plan.plusImageLineTime = false;
    QCOMPARE(planText(plan), "USB\t36416\t" + a + "\t4.674\ntotal\t-\t-\t11.999\n");
}

QTEST_GUILESS_MAIN(TestRunPlan)
#include "tst_run_plan.moc"
