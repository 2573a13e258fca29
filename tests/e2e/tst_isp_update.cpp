#include "camera_fixture.h"
#include "tests/support/closing_frames.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int kSkipped = 16416; // the part of an ISP image that stays on the host

QByteArray makeImage(int size)
{
    QByteArray image(size, Qt::Uninitialized);
    quint32 x = 0x12345678;
    for (char &c : image) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return image;
}

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("isp.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

QString hex(const std::vector<uint8_t> &bytes)
{
    QStringList out;
    for (uint8_t b : bytes)
        out << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return out.join(QLatin1Char(' '));
}

// The run's six closing frames must follow every outcome.
void verifyClosingFrames(const CameraFixture &camera)
{
    const auto sent = camera.sent();
    const size_t count = std::size(kClosingFrames);
    QVERIFY(sent.size() >= count);
    for (size_t i = 0; i < count; ++i)
        QCOMPARE(hex(sent[sent.size() - count + i].bytes), QString(kClosingFrames[i]));
}

} // namespace

class TestIspUpdate : public QObject
{
    Q_OBJECT
private slots:
    void updatesTheFlash();
    void failures_data();
    void failures();
};

void TestIspUpdate::updatesTheFlash()
{
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000);
    CameraFixture camera;
    const auto result =
        camera.cli({"--port", camera.port(), "--isp", writeFile(dir, image)}, dir.path());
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

    const auto flash = camera.camera().ispFlash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
             image.mid(kSkipped));
    verifyClosingFrames(camera);
}

void TestIspUpdate::failures_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QString>("faults"); // separated by blanks
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("erased"); // whether the leg reached the erase
    QTest::addColumn<int>("written"); // bytes in the flash afterwards

    QTest::newRow("download mode refused three times")
        << kSkipped + 1000 << "isp-download-mode:refuse:3"
        << "Set ISP to donwload mode Error!!" << false << 0;
    QTest::newRow("initialise refused") << kSkipped + 1000 << "isp-init:refuse"
                                        << "ISP initial Chip Fail!!" << false << 0;
    QTest::newRow("a block refused") << kSkipped + 1000 << "isp-block:refuse"
                                     << "Download ISP FW Fail" << true << 0;
    QTest::newRow("checksum refused") << kSkipped + 1000 << "isp-checksum:refuse"
                                      << "Downlad ISP write Checksum fail!!" << true << 1000;
    // The first answer comes after its 5 s wait and the retry takes it: the retry's own answer
    // must not be taken for the next command's, or the refused checksum would pass.
    QTest::newRow("late download-mode answer, checksum refused")
        << kSkipped + 1000 << "isp-download-mode:late=6000:1 isp-checksum:refuse"
        << "Downlad ISP write Checksum fail!!" << true << 1000;
    // Costs the erase's full 50 s time-out: the one long wait of the leg worth proving.
    QTest::newRow("erase silent") << kSkipped + 1000 << "isp-erase:silent"
                                  << "ISP Erase Chip Fail!!" << true << 0;
}

void TestIspUpdate::failures()
{
    QFETCH(int, imageSize);
    QFETCH(QString, faults);
    QFETCH(QString, message);
    QFETCH(bool, erased);
    QFETCH(int, written);

    camsim::Options options;
    for (const QString &fault : faults.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    QTemporaryDir dir;
    CameraFixture camera(options);
    const auto result = camera.cli(
        {"--port", camera.port(), "--isp", writeFile(dir, makeImage(imageSize))}, dir.path());
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QStringLiteral("Error: ") + message), qPrintable(result.err));
    QCOMPARE(result.err.contains("Erasing"), erased);
    QVERIFY(result.err.trimmed().endsWith("Fail"));
    QCOMPARE(int(camera.camera().ispFlash().size()), written);
    verifyClosingFrames(camera);
}

QTEST_GUILESS_MAIN(TestIspUpdate)
#include "tst_isp_update.moc"
