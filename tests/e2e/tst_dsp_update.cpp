#include "camera/dsp_limits.h"
#include "demo/camera_images.h"
#include "e2e_support.h"
#include "sim/dsp.h"
#include "virtual_job.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// The DSP leg: once with the command-line tool against the simulator on a pseudo-terminal, in real
// time; every other case in this process on a virtual line.

using Bytes = cameraimages::Bytes;
Q_DECLARE_METATYPE(Bytes)

namespace {

const Bytes kChunkRequest = {0x81, 0x01, 0x04, 0x99, 0xAB, 0xFF};
const Bytes kReadyCommand = {0x81, 0x01, 0x04, 0xAB, 0xCD, 0xFF};
const Bytes kChunkStored = {0x90, 0x51, 0x01, 0xFF};
const Bytes kChunkRefused = {0x90, 0x51, 0x02, 0xFF};
constexpr std::size_t kProgramAddress = 0x0080;
constexpr int kProgramOffset = 132;

template <class Camera> Bytes dspMemory(const Camera &camera)
{
    return camera.template inspect<camsim::Dsp>(
        [](const camsim::Dsp &dsp) { return dsp.memory(); });
}

camsim::DspState dspState(const VirtualCamera &camera)
{
    return camera.inspect<camsim::Dsp>([](const camsim::Dsp &dsp) { return dsp.state(); });
}

Bytes withByte(Bytes image, std::size_t at, int delta)
{
    image[at] = uint8_t(image[at] + delta);
    return image;
}

DownloadJob dspJob(const QString &image)
{
    DownloadJob job;
    job.dspEnabled = true;
    job.dspPath = image;
    return job;
}

// The percentages the leg reports, each once, as a front end shows them.
QStringList progress(const QStringList &reports)
{
    QStringList out;
    for (const QString &r : reports)
        if (r.startsWith(QLatin1String("status 2 ")) && (out.isEmpty() || out.last() != r.mid(9)))
            out << r.mid(9);
    return out;
}

} // namespace

class TestDspUpdate : public QObject
{
    Q_OBJECT
private slots:
    void commandLine();
    void updatesTheProgram_data();
    void updatesTheProgram();
    void failures_data();
    void failures();
};

// The leg's one run in real time, with the tool's own lines.
void TestDspUpdate::commandLine()
{
    QTemporaryDir dir;
    const Bytes image = cameraimages::dspImage(7);
    CameraFixture sim;
    const auto result =
        sim.cli({"--port", sim.port(), "--dsp", writeFile(dir, QStringLiteral("dsp.bin"), image)},
                dir.path());
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.mid(0, 2), (QStringList{"Target: DSP", "Wait for DSP Ready..."}));
    // Every percentage from 0 to 99, never 100.
    QStringList expected;
    for (int percent = 0; percent <= 99; ++percent)
        expected << QStringLiteral("Processing %1%").arg(percent);
    QCOMPARE(lines.filter(QStringLiteral("Processing")), expected);
    QCOMPARE(lines.last(), QStringLiteral("Download OK!!"));
    QVERIFY(!result.err.contains(QStringLiteral("Read Size Error")));

    QCOMPARE(QString::fromStdString(cameraimages::checkDsp(image, dspMemory(sim.camera()))),
             QString());
    QCOMPARE(timesSent(sim, kChunkRequest), 383);
    verifyClosingFrames(sim);
}

void TestDspUpdate::updatesTheProgram_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<int>("chunkRequests");
    QTest::addColumn<int>("refusals"); // chunks refused, each tried again after its pause
    QTest::addColumn<bool>("straySeen");
    // The lone first chunk and the 382 of the program.
    QTest::newRow("every exchange answered") << "" << 383 << 0 << false;
    QTest::newRow("DSP ready after 3 s") << "dsp.ready-ms=3000" << 383 << 0 << false;
    // late=1 lets the lone first chunk through; the faults then fall on the program's first.
    QTest::newRow("chunk refused twice, then accepted")
        << "dsp-chunk:late=1:1 dsp-chunk:refuse:2" << 385 << 2 << false;
    QTest::newRow("stray bytes after a chunk, then accepted")
        << "dsp-chunk:late=1:1 dsp-chunk:noise:1" << 384 << 0 << true;
}

void TestDspUpdate::updatesTheProgram()
{
    QFETCH(QString, camera);
    QFETCH(int, chunkRequests);
    QFETCH(int, refusals);
    QFETCH(bool, straySeen);
    QTemporaryDir dir;
    const Bytes image = cameraimages::dspImage(7);
    VirtualCamera sim(cameraWith(camera));
    DownloadJob job = dspJob(writeFile(dir, QStringLiteral("dsp.bin"), image));
    const JobRun run = runJob(sim, job);
    QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));

    QCOMPARE(run.reports.mid(0, 2), (QStringList{"chip 3", "status 6 3"}));
    QStringList percents;
    for (int percent = 0; percent <= 99; ++percent)
        percents << QString::number(percent);
    QCOMPARE(progress(run.reports), percents);
    QCOMPARE(run.printed.contains("Read Size Error\n"), straySeen);

    QCOMPARE(QString::fromStdString(cameraimages::checkDsp(image, dspMemory(sim))), QString());
    const camsim::DspState state = dspState(sim);
    QVERIFY(state.lowHalf && state.highHalf);
    QCOMPARE(run.line.times(kChunkRequest), chunkRequests);
    verifyClosingFrames(run.line);

    // After each of the program's chunks the next request waits its pause: the short one after
    // a stored chunk, the retry's after a refused one.
    int refused = 0;
    for (int i = 2; i < chunkRequests && !straySeen; ++i) {
        const Nanos request = run.line.written(kChunkRequest, i);
        const auto before = run.line.answers("dsp", run.line.written(kChunkRequest, i - 1));
        QVERIFY(before.size() >= 8);
        const Bytes answer{before[4].value, before[5].value, before[6].value, before[7].value};
        const bool stored = answer == kChunkStored;
        QVERIFY(stored || answer == kChunkRefused);
        refused += !stored;
        QCOMPARE(showMs(request - before[7].at),
                 showMs(ms(stored ? DspLimits::kChunkPauseMs : DspLimits::kRetryPauseMs)));
    }
    QCOMPARE(refused, refusals);
}

void TestDspUpdate::failures_data()
{
    QTest::addColumn<Bytes>("image");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QString>("step");    // the failure the leg names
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
    VirtualCamera sim(cameraWith(camera));
    DownloadJob job = dspJob(writeFile(dir, QStringLiteral("dsp.bin"), image));
    const JobRun run = runJob(sim, job);
    QCOMPARE(run.failure, step);
    QVERIFY(run.reports.contains("status 3 0"));
    QCOMPARE(run.printed.contains("Read Size Error\n"), straySeen);

    // What the DSP holds: the chunks it took, the rest as it was.
    const Bytes memory = dspMemory(sim);
    Bytes expected(0x6000, 0xFF);
    std::copy(image.begin() + kProgramOffset, image.begin() + kProgramOffset + storedBytes,
              expected.begin() + long(kProgramAddress));
    QVERIFY(memory == expected);
    if (storedBytes == 0 && !straySeen)
        QCOMPARE(run.line.times(kChunkRequest), 0);
    verifyClosingFrames(run.line);
}

QTEST_GUILESS_MAIN(TestDspUpdate)
#include "tst_dsp_update.moc"
