#include "e2e_support.h"
#include "tests/support/worker.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

constexpr int kSkipped = 16416; // the part of an ISP image that stays on the host
constexpr uint32_t kImageSeed = 0x12345678;

// When the tool's bytes starting with `head` crossed first (and last), in seconds.
double firstSent(const CameraFixture &camera, const std::vector<uint8_t> &head)
{
    for (const auto &s : camera.sent())
        if (startsWith(s.bytes, head))
            return s.seconds;
    return -1;
}

double lastSent(const CameraFixture &camera, const std::vector<uint8_t> &head)
{
    double last = -1;
    for (const auto &s : camera.sent())
        if (startsWith(s.bytes, head))
            last = s.seconds;
    return last;
}

// The ISP download-mode command with the built-in keys.
const std::vector<uint8_t> kIspDownloadMode = {0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31,
                                               0x51, 0x03, 0x00, 0x7F, 0x07, 0xFF};
const std::vector<uint8_t> kCameraDownloadMode = {0x81, 0x01, 0x04, 0x75};
const std::vector<uint8_t> kReadyInquiry = {0x81, 0x09, 0x04, 0x06, 0xFF};
const std::vector<uint8_t> kIspFrame = {0xA0, 0x07};
const std::vector<uint8_t> kFirstClosingFrame = {0xAA, 0xAA, 0x80, 0x80};

} // namespace

class TestIspUpdate : public QObject
{
    Q_OBJECT
private slots:
    void updatesTheFlash_data();
    void updatesTheFlash();
    void failures_data();
    void failures();
    void readinessRunsOut();
};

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
    CameraFixture camera(withFaults(faults));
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

    const auto flash = camera.ispFlash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
             image.mid(kSkipped));
    verifyClosingFrames(camera);
    QCOMPARE(timesSent(camera, kIspDownloadMode), modeAttempts);

    // The camera's bridge to the ISP needs its time after the download-mode command.
    const double bridgeWait = firstSent(camera, kIspFrame) - firstSent(camera, kCameraDownloadMode);
    QVERIFY2(bridgeWait >= 1.150, qPrintable(QString::number(bridgeWait)));
    // The ISP needs its time after the checksum's acknowledgement, before the closing frames
    // (each preceded by 200 ms of quiet) may switch the line away from it.
    double checksumAck = -1;
    for (const camsim::TraceEvent &e : camera.camera().trace())
        if (e.kind == camsim::TraceEvent::Kind::CamToTool && e.who == "isp")
            checksumAck = e.seconds;
    const double afterChecksum = firstSent(camera, kFirstClosingFrame) - 0.200 - checksumAck;
    QVERIFY2(afterChecksum >= 1.500, qPrintable(QString::number(afterChecksum)));
}

void TestIspUpdate::failures_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QString>("faults"); // separated by blanks
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("erased");      // whether the leg reached the erase
    QTest::addColumn<int>("written");      // bytes in the flash afterwards
    QTest::addColumn<int>("modeAttempts"); // ISP download-mode commands sent

    QTest::newRow("download mode refused three times")
        << kSkipped + 1000 << "isp-download-mode:refuse:3"
        << "Set ISP to donwload mode Error!!" << false << 0 << 3;
    QTest::newRow("initialise refused") << kSkipped + 1000 << "isp-init:refuse"
                                        << "ISP initial Chip Fail!!" << false << 0 << 1;
    QTest::newRow("a block refused") << kSkipped + 1000 << "isp-block:refuse"
                                     << "Download ISP FW Fail" << true << 0 << 1;
    QTest::newRow("checksum refused") << kSkipped + 1000 << "isp-checksum:refuse"
                                      << "Downlad ISP write Checksum fail!!" << true << 1000 << 1;
    // The first answer comes after its 5 s wait and the retry takes it: the retry's own answer
    // must not be taken for the next command's, or the refused checksum would pass.
    QTest::newRow("late download-mode answer, checksum refused")
        << kSkipped + 1000 << "isp-download-mode:late=6000:1 isp-checksum:refuse"
        << "Downlad ISP write Checksum fail!!" << true << 1000 << 2;
    // Costs the erase's full 50 s time-out: the one long wait of the leg worth proving.
    QTest::newRow("erase silent") << kSkipped + 1000 << "isp-erase:silent"
                                  << "ISP Erase Chip Fail!!" << true << 0 << 1;
}

void TestIspUpdate::failures()
{
    QFETCH(int, imageSize);
    QFETCH(QString, faults);
    QFETCH(QString, message);
    QFETCH(bool, erased);
    QFETCH(int, written);
    QFETCH(int, modeAttempts);

    QTemporaryDir dir;
    CameraFixture camera(withFaults(faults));
    const auto result =
        camera.cli({"--port", camera.port(), "--isp",
                    writeFile(dir, QStringLiteral("isp.bin"), makeImage(imageSize, kImageSeed))},
                   dir.path());
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("Error: ") + message), qPrintable(result.err));
    QCOMPARE(result.err.contains("Erasing"), erased);
    QVERIFY(result.err.trimmed().endsWith("Fail"));
    QCOMPARE(int(camera.ispFlash().size()), written);
    QCOMPARE(timesSent(camera, kIspDownloadMode), modeAttempts);
    verifyClosingFrames(camera);
}

// A camera left in download mode by an earlier job does not answer the readiness polls at 9600.
// Costs the leg's whole 40 s readiness limit: the limit itself is what is checked, and the closing
// frames must still reach the camera's switch, which listens at 115200 only.
void TestIspUpdate::readinessRunsOut()
{
    QTemporaryDir dir;
    CameraFixture camera;
    {
        Worker earlier(camera.camera().terminalPath(), 9600);
        earlier.EnterDownloadMode();
    }
    QTest::qWait(50);
    QVERIFY(camera.downloadMode());
    const size_t before = camera.sent().size();

    const auto result = camera.cli(
        {"--port", camera.port(), "--isp",
         writeFile(dir, QStringLiteral("isp.bin"), makeImage(kSkipped + 1000, kImageSeed))},
        dir.path());
    QCOMPARE(result.exitCode, 1);
    // The window has no message for it; the command line names the step.
    QVERIFY2(result.err.trimmed().endsWith(
                 "\nError: camera not ready: no answer to the readiness polls within 40 s\nFail"),
             qPrintable(result.err));

    QVERIFY(camera.closingFramesTaken());
    const auto sent = camera.sent();
    double firstPoll = -1, lastPoll = -1;
    for (size_t i = before; i < sent.size(); ++i) {
        if (sent[i].bytes != kReadyInquiry)
            continue;
        QCOMPARE(sent[i].speed, 9600);
        if (firstPoll < 0)
            firstPoll = sent[i].seconds;
        lastPoll = sent[i].seconds;
    }
    QVERIFY(firstPoll >= 0);
    // Polls start until 40 s have passed, and the wait ends only then.
    const double polling = lastPoll - firstPoll;
    QVERIFY2(polling < 40.05, qPrintable(QString::number(polling)));
    // The camera stamps the first poll as it reads it, which a loaded machine can delay; a limit
    // one poll shorter would wait 39.5 s.
    const double waited = lastSent(camera, kFirstClosingFrame) - 0.200 - firstPoll;
    QVERIFY2(waited >= 39.8, qPrintable(QString::number(waited)));

    verifyClosingFrames(camera);
    for (size_t i = sent.size() - std::size(kClosingFrames); i < sent.size(); ++i)
        QCOMPARE(sent[i].speed, 115200);
    QVERIFY(!camera.downloadMode());
}

QTEST_GUILESS_MAIN(TestIspUpdate)
#include "tst_isp_update.moc"
