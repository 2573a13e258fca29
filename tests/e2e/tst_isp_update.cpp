#include "camera/visca_limits.h"
#include "e2e_support.h"
#include "tests/support/worker.h"
#include "virtual_job.h"

#include <QTemporaryDir>
#include <QtTest>

// The ISP leg: once with the command-line tool against the simulator on a pseudo-terminal, in real
// time; every other case in this process on a virtual line, where its pauses are exact.

namespace {

constexpr int kSkipped = 16416; // the part of an ISP image that stays on the host
constexpr uint32_t kImageSeed = 0x12345678;

// The documented pauses and readiness limit, written out here: taken from engine/leg_limits.h, a
// test would follow any change of them.
constexpr int kSpeedSettleMs = 150;
constexpr int kBridgeSettleMs = 1150;
constexpr int kIspEndPauseMs = 1500;
constexpr int kIspReadyLimitMs = 40000;

// The ISP download-mode command with the built-in keys.
const std::vector<uint8_t> kIspDownloadMode = {0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31,
                                               0x51, 0x03, 0x00, 0x7F, 0x07, 0xFF};
const std::vector<uint8_t> kCameraDownloadMode = {0x81, 0x01, 0x04, 0x75, 0x5A, 0x3C, 0x0F, 0xFF};
const std::vector<uint8_t> kReadyInquiry = {0x81, 0x09, 0x04, 0x06, 0xFF};

DownloadJob ispJob(const QString &image)
{
    DownloadJob job;
    job.ispEnabled = true;
    job.ispPath = image;
    return job;
}

std::vector<uint8_t> ispFlash(const VirtualCamera &camera)
{
    return camera.inspect<camsim::Isp>([](const camsim::Isp &isp) { return isp.written(); });
}

bool downloadMode(const VirtualCamera &camera)
{
    return camera.inspect<camsim::MainController>(
        [](const camsim::MainController &mc) { return mc.downloadMode(); });
}

QByteArray bytes(const std::vector<uint8_t> &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

} // namespace

class TestIspUpdate : public QObject
{
    Q_OBJECT
private slots:
    void commandLine();
    void updatesTheFlash_data();
    void updatesTheFlash();
    void failures_data();
    void failures();
    void readinessRunsOut();
    void lostPortThenAFreshOne();
};

// The leg's one run in real time, with the tool's own lines.
void TestIspUpdate::commandLine()
{
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000, kImageSeed);
    CameraFixture camera;
    const auto result = camera.cli(
        {"--port", camera.port(), "--isp", writeFile(dir, QStringLiteral("isp.bin"), image)},
        dir.path());
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), QStringLiteral("Target: USB"));
    QCOMPARE(lines[1], QStringLiteral("Wait for USB Ready..."));
    QVERIFY2(lines.contains("Erasing") && lines.contains("Processing 100%") &&
                 lines.contains("Vertify"),
             qPrintable(result.err));
    QVERIFY(lines.indexOf("Erasing") < lines.indexOf("Processing 100%"));
    QVERIFY(lines.indexOf("Processing 100%") < lines.indexOf("Vertify"));
    QCOMPARE(lines.last(), QStringLiteral("Download OK!!"));

    QCOMPARE(bytes(camera.ispFlash()), image.mid(kSkipped));
    verifyClosingFrames(camera);
    QCOMPARE(timesSent(camera, kIspDownloadMode), 1);
}

void TestIspUpdate::updatesTheFlash_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<int>("modeAttempts"); // ISP download-mode commands sent
    QTest::newRow("every command accepted") << "" << 1;
    QTest::newRow("download mode refused once") << "isp-download-mode:refuse:1" << 2;
}

void TestIspUpdate::updatesTheFlash()
{
    QFETCH(QString, faults);
    QFETCH(int, modeAttempts);
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000, kImageSeed);
    VirtualCamera camera(cameraWith(faults));
    DownloadJob job = ispJob(writeFile(dir, QStringLiteral("isp.bin"), image));
    const JobRun run = runJob(camera, job);

    QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n')));
    QCOMPARE(run.reports.mid(0, 3), (QStringList{"chip 4", "status 6 4", "status 4 0"}));
    QCOMPARE(run.reports.mid(run.reports.size() - 4),
             (QStringList{"status 2 100", "status 5 0", "chip 5", "finish"}));
    QCOMPARE(bytes(ispFlash(camera)), image.mid(kSkipped));
    QCOMPARE(run.line.times(kIspDownloadMode), modeAttempts);

    // The camera is polled once both settling pauses after the port opened at 9600 have passed.
    const Nanos poll = run.line.written(kReadyInquiry);
    QCOMPARE(showMs(poll), showMs(2 * ms(kSpeedSettleMs)));
    // The camera's bridge to the ISP needs its time after the download-mode command's completion
    // (its sixth byte).
    const Nanos command = run.line.written(kCameraDownloadMode);
    const auto completion = run.line.answers("mc", command);
    QVERIFY(completion.size() >= 6);
    QCOMPARE(showMs(run.line.written(kIspDownloadMode) - completion[5].at),
             showMs(ms(kBridgeSettleMs)));
    // The ISP needs its time after the checksum's acknowledgement, before the closing frames
    // (each after its pause) may switch the line away from it.
    Nanos checksumAck(-1);
    for (const auto &b : run.line.answers("isp", Nanos(0)))
        checksumAck = b.at;
    const auto closing = run.line.frameAfter(checksumAck);
    QCOMPARE(showMs(closing.first - checksumAck),
             showMs(ms(kIspEndPauseMs + ViscaLimits::kFrameQuietMs)));
    verifyClosingFrames(run.line);
}

void TestIspUpdate::failures_data()
{
    QTest::addColumn<QString>("faults"); // separated by blanks
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("erased");      // whether the leg reached the erase
    QTest::addColumn<int>("written");      // bytes in the flash afterwards
    QTest::addColumn<int>("modeAttempts"); // ISP download-mode commands sent

    QTest::newRow("download mode refused three times")
        << "isp-download-mode:refuse:3"
        << "Set ISP to donwload mode Error!!" << false << 0 << 3;
    QTest::newRow("initialise refused") << "isp-init:refuse"
                                        << "ISP initial Chip Fail!!" << false << 0 << 1;
    QTest::newRow("a block refused") << "isp-block:refuse"
                                     << "Download ISP FW Fail" << true << 0 << 1;
    QTest::newRow("checksum refused") << "isp-checksum:refuse"
                                      << "Downlad ISP write Checksum fail!!" << true << 1000 << 1;
    // The first answer comes after its 5 s wait and the retry takes it: the retry's own answer
    // must not be taken for the next command's, or the refused checksum would pass.
    QTest::newRow("late download-mode answer, checksum refused")
        << "isp-download-mode:late=6000:1 isp-checksum:refuse"
        << "Downlad ISP write Checksum fail!!" << true << 1000 << 2;
    QTest::newRow("erase silent") << "isp-erase:silent"
                                  << "ISP Erase Chip Fail!!" << true << 0 << 1;
}

void TestIspUpdate::failures()
{
    QFETCH(QString, faults);
    QFETCH(QString, message);
    QFETCH(bool, erased);
    QFETCH(int, written);
    QFETCH(int, modeAttempts);

    QTemporaryDir dir;
    VirtualCamera camera(cameraWith(faults));
    DownloadJob job =
        ispJob(writeFile(dir, QStringLiteral("isp.bin"), makeImage(kSkipped + 1000, kImageSeed)));
    const JobRun run = runJob(camera, job);
    QCOMPARE(run.popups(), QStringList{message});
    QVERIFY(run.reports.contains("status 3 0"));
    QCOMPARE(run.reports.contains("status 4 0"), erased);
    QCOMPARE(int(ispFlash(camera).size()), written);
    QCOMPARE(run.line.times(kIspDownloadMode), modeAttempts);
    verifyClosingFrames(run.line);
}

// A camera left in download mode by an earlier job does not answer the readiness polls at 9600.
// The leg polls until its limit has passed since the first poll, and the closing frames must
// still reach the camera's switch, which listens at 115200 only.
void TestIspUpdate::readinessRunsOut()
{
    QTemporaryDir dir;
    VirtualCamera camera;
    {
        Worker earlier(camera.line(), 9600);
        earlier.EnterDownloadMode();
    }
    QVERIFY(downloadMode(camera));
    const Nanos jobStart = camera.line().elapsed();

    DownloadJob job =
        ispJob(writeFile(dir, QStringLiteral("isp.bin"), makeImage(kSkipped + 1000, kImageSeed)));
    const JobRun run = runJob(camera, job);
    QCOMPARE(run.failure,
             QStringLiteral("camera not ready: no answer to the readiness polls within 40 s"));
    QVERIFY(run.reports.contains("status 3 0"));

    // Every poll at 9600, the last begun before the limit; the wait ends with it.
    const Nanos limit = ms(kIspReadyLimitMs);
    const Nanos first = run.line.written(kReadyInquiry);
    QVERIFY(first > jobStart);
    const int polls = run.line.times(kReadyInquiry);
    const Nanos last = run.line.written(kReadyInquiry, polls - 1);
    QVERIFY2(last - first < limit, qPrintable(showMs(last - first)));
    for (const auto &b : run.line.toolBytes())
        if (b.at > jobStart && b.who != "switch")
            QCOMPARE(b.speed, 9600);
    const Nanos gaveUp = run.line.frameAfter(first).first - ms(ViscaLimits::kFrameQuietMs);
    QVERIFY2(gaveUp - first >= limit && gaveUp - last <= kEmptyRead,
             qPrintable(showMs(gaveUp - first)));

    verifyClosingFrames(run.line);
    for (const auto &b : run.line.toolBytes())
        if (b.who == "switch")
            QCOMPARE(b.speed, 115200);
    QVERIFY(!downloadMode(camera));
}

// The adapter pulled out mid-transfer: the leg ends at the next exchange rather than at its
// limits, the run takes its failure path and says the port was lost. The same worker's next job,
// on a port that works, updates the ISP whole.
void TestIspUpdate::lostPortThenAFreshOne()
{
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000, kImageSeed);
    DownloadJob job = ispJob(writeFile(dir, QStringLiteral("isp.bin"), image));
    MasterThread worker;
    VirtualCamera pulled;
    worker.usePlatform(pulled.line());
    Nanos unplugged(-1);
    const auto unplug = QObject::connect(
        &worker, &GUI_Message::StatusSignal, &worker,
        [&](int state, int) {
            if (state == StatusProgress && unplugged < Nanos(0)) {
                unplugged = Nanos(pulled.line().elapsed());
                pulled.unplug(VirtualLine::Unplug::Fails);
            }
        },
        Qt::DirectConnection);
    {
        SignalLog log(&worker);
        worker.startJob(QString::fromStdString(pulled.port()), 9600, job);
        QVERIFY(worker.wait(60000));
        QVERIFY2(worker.failureDetail().startsWith("the serial port was lost"),
                 qPrintable(worker.failureDetail()));
        QCOMPARE(log.entries().mid(log.entries().size() - 3),
                 (QStringList{"status 3 0", "chip 5", "finish"}));
        // The closing frames' pauses, and nothing else.
        QCOMPARE(showMs(Nanos(pulled.line().elapsed()) - unplugged),
                 showMs(12 * ms(ViscaLimits::kFrameQuietMs)));
    }
    QObject::disconnect(unplug);

    VirtualCamera fresh;
    worker.usePlatform(fresh.line());
    SignalLog log(&worker);
    worker.startJob(QString::fromStdString(fresh.port()), 9600, job);
    QVERIFY(worker.wait(600000));
    QVERIFY2(worker.failureDetail().isEmpty(), qPrintable(worker.failureDetail()));
    QCOMPARE(log.entries().last(), QStringLiteral("finish"));
    QCOMPARE(bytes(ispFlash(fresh)), image.mid(kSkipped));
}

QTEST_GUILESS_MAIN(TestIspUpdate)
#include "tst_isp_update.moc"
