#include "demo/camera_images.h"
#include "e2e_support.h"
#include "sim/dsp.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using Bytes = cameraimages::Bytes;
Q_DECLARE_METATYPE(Bytes)

namespace {

const Bytes kChunkRequest = {0x81, 0x01, 0x04, 0x99, 0xAB, 0xFF};
constexpr std::size_t kProgramAddress = 0x0080;
constexpr int kProgramOffset = 132;

Bytes dspMemory(CameraFixture &camera)
{
    return camera.camera().inspect<camsim::Dsp>(
        [](const camsim::Dsp &dsp) { return dsp.memory(); });
}

camsim::DspState dspState(CameraFixture &camera)
{
    return camera.camera().inspect<camsim::Dsp>([](const camsim::Dsp &dsp) { return dsp.state(); });
}

Bytes withByte(Bytes image, std::size_t at, int delta)
{
    image[at] = uint8_t(image[at] + delta);
    return image;
}

} // namespace

class TestDspUpdate : public QObject
{
    Q_OBJECT
private slots:
    void updatesTheProgram_data();
    void updatesTheProgram();
    void failures_data();
    void failures();
};

void TestDspUpdate::updatesTheProgram_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<int>("chunkRequests");
    QTest::addColumn<bool>("straySeen");
    // The lone first chunk and the 382 of the program.
    QTest::newRow("every exchange answered") << "" << 383 << false;
    QTest::newRow("DSP ready after 3 s") << "dsp.ready-ms=3000" << 383 << false;
    // late=1 lets the lone first chunk through; the faults then fall on the program's first.
    QTest::newRow("chunk refused twice, then accepted")
        << "dsp-chunk:late=1:1 dsp-chunk:refuse:2" << 385 << false;
    QTest::newRow("stray bytes after a chunk, then accepted")
        << "dsp-chunk:late=1:1 dsp-chunk:noise:1" << 384 << true;
}

void TestDspUpdate::updatesTheProgram()
{
    QFETCH(QString, camera);
    QFETCH(int, chunkRequests);
    QFETCH(bool, straySeen);
    QTemporaryDir dir;
    const Bytes image = cameraimages::dspImage(7);
    CameraFixture sim(cameraWith(camera));
    const auto result =
        sim.cli({"--port", sim.port(), "--dsp", writeFile(dir, QStringLiteral("dsp.bin"), image)},
                dir.path());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.mid(0, 2), (QStringList{"Target: DSP", "Wait for DSP Ready..."}));
    // Every percentage from 0 to 99, never 100.
    QStringList progress;
    for (int percent = 0; percent <= 99; ++percent)
        progress << QStringLiteral("Processing %1%").arg(percent);
    QCOMPARE(lines.filter(QStringLiteral("Processing")), progress);
    QCOMPARE(lines.last(), QStringLiteral("Download OK!!"));
    QCOMPARE(result.err.contains(QStringLiteral("Read Size Error\n")), straySeen);

    QCOMPARE(QString::fromStdString(cameraimages::checkDsp(image, dspMemory(sim))), QString());
    const camsim::DspState state = dspState(sim);
    QVERIFY(state.lowHalf && state.highHalf);
    QCOMPARE(timesSent(sim, kChunkRequest), chunkRequests);
    verifyClosingFrames(sim);
}

void TestDspUpdate::failures_data()
{
    QTest::addColumn<Bytes>("image");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("step");    // the line before "Fail"
    QTest::addColumn<int>("storedBytes"); // program bytes the DSP holds from 0x0080 on
    QTest::addColumn<bool>("straySeen");

    const Bytes image = cameraimages::dspImage(8);
    QTest::newRow("header sum 730")
        << withByte(image, 11, -1) << ""
        << "DSP: image refused: header does not add up to 731" << 0 << false;
    QTest::newRow("image too short")
        << Bytes(image.begin(), image.begin() + 31950) << ""
        << "DSP: image refused: shorter than 31951 bytes" << 0 << false;
    // Past the lone chunk and ten chunks of the program, the chunk at 0x0300 is refused.
    QTest::newRow("a chunk refused three times")
        << image << "dsp-chunk:late=1:11 dsp-chunk:refuse:3"
        << "DSP: chunk at 0x0300 not accepted in 3 tries" << 0x280 << false;
    QTest::newRow("15 stray bytes after the first chunk")
        << image << "dsp-chunk:noise:1"
        << "DSP: first chunk at 0x0080 not accepted" << 0 << true;
    QTest::newRow("check word's low half wrong")
        << withByte(image, 31947, 1) << ""
        << "DSP: check word (low half) not confirmed" << 24448 << false;
    QTest::newRow("check word's high half wrong")
        << withByte(image, 31950, 1) << ""
        << "DSP: check word (high half) not confirmed" << 24448 << false;
    // Costs the leg's whole 20 s readiness limit.
    QTest::newRow("never ready") << image << "dsp-ready:refuse"
                                 << "DSP: not ready within 20 s" << 0 << false;
}

void TestDspUpdate::failures()
{
    QFETCH(Bytes, image);
    QFETCH(QString, camera);
    QFETCH(QString, step);
    QFETCH(int, storedBytes);
    QFETCH(bool, straySeen);
    QTemporaryDir dir;
    CameraFixture sim(cameraWith(camera));
    const auto result =
        sim.cli({"--port", sim.port(), "--dsp", writeFile(dir, QStringLiteral("dsp.bin"), image)},
                dir.path());
    QCOMPARE(result.exitCode, 1);
    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.mid(lines.size() - 2), (QStringList{"Error: " + step, "Fail"}));
    QCOMPARE(result.err.contains(QStringLiteral("Read Size Error\n")), straySeen);

    // What the DSP holds: the chunks it took, the rest as it was.
    const Bytes memory = dspMemory(sim);
    Bytes expected(0x6000, 0xFF);
    std::copy(image.begin() + kProgramOffset, image.begin() + kProgramOffset + storedBytes,
              expected.begin() + long(kProgramAddress));
    QVERIFY(memory == expected);
    if (storedBytes == 0 && !straySeen)
        QCOMPARE(timesSent(sim, kChunkRequest), 0);
    verifyClosingFrames(sim);
}

QTEST_GUILESS_MAIN(TestDspUpdate)
#include "tst_dsp_update.moc"
