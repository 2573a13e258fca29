#include "e2e_support.h"
#include "sim/camera_module.h"
#include "virtual_job.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// The camera-module leg: once with the command-line tool against the simulator on a
// pseudo-terminal, in real time; every other case in this process on a virtual line.

using Bytes = std::vector<uint8_t>;

namespace {

constexpr int kPage = 256;
constexpr uint32_t kBuiltInPassword = 0x4B5A3C2D;
// The module lets go of the line after every transfer, before the run's closing frames.
const char *const kReleaseFrame = "AA 51 44 BF";
constexpr uint32_t kImageSeed = 0x2468ACE1;

// What the module's flash must hold after `image` went through: the image, zero-filled to whole
// pages, with bytes 1008 to 1023 replaced by four words of the boot password (least significant
// byte first), from the start of the flash; erased bytes beyond. `pages` limits it to the pages
// that were programmed.
Bytes expectedFlash(const QByteArray &image, uint32_t password, int pages)
{
    Bytes copy(image.begin(), image.end());
    copy.resize((copy.size() + kPage - 1) / kPage * kPage, 0);
    for (size_t at = 1008; at < 1024; ++at)
        copy[at] = uint8_t(password >> (8 * (at % 4)));
    copy.resize(std::min(copy.size(), size_t(pages) * kPage));
    Bytes flash(camsim::CmFlash::size, 0xFF);
    std::copy(copy.begin(), copy.end(), flash.begin());
    return flash;
}

// Where the module's flash first differs from what it should hold, for the failure message.
QString difference(const Bytes &flash, const Bytes &expected)
{
    const auto at = std::mismatch(flash.begin(), flash.end(), expected.begin(), expected.end());
    if (at.first == flash.end())
        return QStringLiteral("flash of %1 bytes, %2 expected")
            .arg(flash.size())
            .arg(expected.size());
    return QStringLiteral("flash byte %1 is %2, %3 expected")
        .arg(at.first - flash.begin())
        .arg(*at.first, 2, 16, QLatin1Char('0'))
        .arg(*at.second, 2, 16, QLatin1Char('0'));
}

// The camera module's state after a run.
struct Module {
    Bytes flash;
    uint32_t blockProtection;
    uint32_t pageProtection;
};

template <class Camera> Module module(const Camera &camera)
{
    return camera.template inspect<camsim::CameraModule>([](const camsim::CameraModule &m) {
        return Module{m.flash().array(), m.flash().blockProtection(), m.flash().pageProtection()};
    });
}

// What the tool sent the module, joined.
Bytes sentToModule(const std::vector<camsim::TraceEvent> &trace)
{
    Bytes all;
    for (const camsim::TraceEvent &e : trace)
        if (e.kind == camsim::TraceEvent::Kind::ToolToCam && e.who == "cm-rom")
            all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    return all;
}

// The synchronisation bytes the tool sent before anything else.
int syncAttempts(const Bytes &toModule)
{
    return int(std::find_if(toModule.begin(), toModule.end(), [](uint8_t b) { return b != 0x86; }) -
               toModule.begin());
}

bool noted(const std::vector<camsim::TraceEvent> &trace, const std::string &text)
{
    for (const camsim::TraceEvent &e : trace)
        if (e.kind == camsim::TraceEvent::Kind::Note && e.remark.find(text) != std::string::npos)
            return true;
    return false;
}

// The frame that releases the module, then the run's closing frames, end what the tool sent.
void verifyReleasedAndClosed(const CameraFixture &camera)
{
    QVERIFY(camera.closingFramesTaken());
    const auto sent = camera.sent();
    const size_t count = std::size(kClosingFrames);
    QVERIFY(sent.size() > count);
    QCOMPARE(hex(sent[sent.size() - count - 1].bytes), QString(kReleaseFrame));
    for (size_t i = 0; i < count; ++i)
        QCOMPARE(hex(sent[sent.size() - count + i].bytes), QString(kClosingFrames[i]));
}

QStringList progressLines(const QString &err)
{
    QStringList out;
    for (const QString &line : err.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.startsWith(QStringLiteral("Processing ")))
            out << line.mid(11);
    return out;
}

// The percentages the leg reports, each once, as a front end shows them.
QStringList progress(const QStringList &reports)
{
    QStringList out;
    for (const QString &r : reports) {
        const QString percent = r.mid(9) + QLatin1Char('%');
        if (r.startsWith(QLatin1String("status 2 ")) && (out.isEmpty() || out.last() != percent))
            out << percent;
    }
    return out;
}

DownloadJob cmJob(const QString &image)
{
    DownloadJob job;
    job.cmEnabled = true;
    job.cmPath = image;
    return job;
}

// The frame that releases the module and the run's closing frames end what the tool sent.
void verifyReleasedAndClosed(const LineLog &line)
{
    verifyClosingFrames(line);
    const auto &frames = line.frames();
    QVERIFY(frames.size() > std::size(kClosingFrames));
    QCOMPARE(hex(frames[frames.size() - std::size(kClosingFrames) - 1].second),
             QString(kReleaseFrame));
}

} // namespace

class TestCmUpdate : public QObject
{
    Q_OBJECT
private slots:
    void commandLine();
    void updatesTheFlash_data();
    void updatesTheFlash();
    void failures_data();
    void failures();
};

// The leg's one run in real time: the password comes from the keys file in the working
// directory, and the tool's own lines show the progress.
void TestCmUpdate::commandLine()
{
    QTemporaryDir dir;
    const uint32_t password = 0x1234ABCD;
    camsim::Options options;
    options.keys.cmBootPassword = password;
    writeFile(dir, QStringLiteral("CameraKeys.ini"),
              QStringLiteral("[KEYS]\nCM_BOOT_PASSWORD=%1\n").arg(password, 8, 16).toLatin1());
    // The file's own bytes at 1008..1023 must not survive.
    const QByteArray image = makeImage(2048, kImageSeed);
    CameraFixture camera(options);
    const auto result = camera.cli(
        {"--port", camera.port(), "--cm", writeFile(dir, QStringLiteral("cm.bin"), image)},
        dir.path());

    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), QStringLiteral("Target: CM"));
    QCOMPARE(lines[1], QStringLiteral("Wait for CM Ready..."));
    QCOMPARE(progressLines(result.err),
             (QStringList{"0%", "12%", "25%", "37%", "50%", "62%", "75%", "87%", "100%"}));
    QCOMPARE(lines.last(), QStringLiteral("Download OK!!"));

    const Bytes flash = module(camera.camera()).flash;
    const Bytes expected = expectedFlash(image, password, image.size());
    QVERIFY2(flash == expected, qPrintable(difference(flash, expected)));
    QCOMPARE(syncAttempts(sentToModule(camera.camera().trace())), 1);
    verifyReleasedAndClosed(camera);
}

void TestCmUpdate::updatesTheFlash_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<uint>("password"); // 0: the built-in one, in neither keys setting
    QTest::addColumn<QStringList>("progress");

    QStringList everyPercent;
    for (int p = 0; p <= 100; ++p)
        everyPercent << QStringLiteral("%1%").arg(p);
    QTest::newRow("1 MiB, the whole flash") << 1024 * 1024 << 0u << everyPercent;
    QTest::newRow("1025 bytes: the last page is one byte and zero fill")
        << 1025 << 0u << QStringList{"0%", "20%", "40%", "60%", "80%", "100%"};
    QTest::newRow("password from the keys")
        << 2048 << 0x1234ABCDu
        << QStringList{"0%", "12%", "25%", "37%", "50%", "62%", "75%", "87%", "100%"};
}

void TestCmUpdate::updatesTheFlash()
{
    QFETCH(int, imageSize);
    QFETCH(uint, password);
    QFETCH(QStringList, progress);

    QTemporaryDir dir;
    camsim::Options options;
    CameraKeys keys;
    if (password != 0)
        options.keys.cmBootPassword = keys.cmBootPassword = password;
    const uint32_t used = password != 0 ? password : kBuiltInPassword;
    // The file's own bytes at 1008..1023 must not survive.
    const QByteArray image = makeImage(imageSize, kImageSeed);
    VirtualCamera camera(options);
    DownloadJob job = cmJob(writeFile(dir, QStringLiteral("cm.bin"), image));
    const JobRun run = runJob(camera, job, keys);

    QVERIFY2(run.succeeded(), qPrintable(run.reports.join('\n') + '\n' + run.failure));
    QCOMPARE(run.reports.mid(0, 2), (QStringList{"chip 2", "status 6 2"}));
    QCOMPARE(::progress(run.reports), progress);

    const Bytes flash = module(camera).flash;
    const Bytes expected = expectedFlash(image, used, imageSize);
    QVERIFY2(flash == expected, qPrintable(difference(flash, expected)));
    QCOMPARE(syncAttempts(sentToModule(camera.trace())), 1);
    verifyReleasedAndClosed(run.line);
}

void TestCmUpdate::failures_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<QString>("faults"); // separated by blanks
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("syncs");   // synchronisation bytes sent
    QTest::addColumn<bool>("writer"); // whether the flash writer was started
    QTest::addColumn<int>("pages");   // pages programmed after the erase; -1: not erased

    // The writer is running, but the image command is never sent, so the flash keeps what it
    // held and stays protected.
    QTest::newRow("image under 1024 bytes")
        << 1000 << ""
        << "image of 1000 bytes is shorter than 1024" << 1 << true << -1;
    QTest::newRow("no synchronisation echo")
        << 2048 << "cm-sync:noise"
        << "no answer to the synchronisation byte" << 100 << false << -1;
    // The boot ROM locks after its refusal: the load command goes unanswered.
    QTest::newRow("password refused") << 2048 << "cm-password:refuse"
                                      << "writer load command not answered" << 1 << false << -1;
    // Pages 0 and 1 are answered, 1 ms late; page 2 is programmed, then refused.
    QTest::newRow("a page refused")
        << 2048 << "cm-page:late=1:2 cm-page:refuse:1"
        << "page 2 (image offset 512) refused (answer 0x15)" << 1 << true << 3;
    QTest::newRow("a page unanswered")
        << 2048 << "cm-page:late=1:5 cm-page:silent:1"
        << "page 5 (image offset 1280) not answered" << 1 << true << 6;
}

void TestCmUpdate::failures()
{
    QFETCH(int, imageSize);
    QFETCH(QString, faults);
    QFETCH(QString, message);
    QFETCH(int, syncs);
    QFETCH(bool, writer);
    QFETCH(int, pages);

    QTemporaryDir dir;
    const QByteArray image = makeImage(imageSize, kImageSeed);
    VirtualCamera camera(cameraWith(faults));
    const Module before = module(camera);
    DownloadJob job = cmJob(writeFile(dir, QStringLiteral("cm.bin"), image));
    const JobRun run = runJob(camera, job);

    QCOMPARE(run.failure, QStringLiteral("camera module: ") + message);
    QVERIFY(run.reports.contains("status 3 0"));
    const auto trace = camera.trace();
    QCOMPARE(syncAttempts(sentToModule(trace)), syncs);
    QCOMPARE(noted(trace, "program started"), writer);

    const Module after = module(camera);
    if (pages < 0) {
        QVERIFY(!noted(trace, "flash:"));
        QVERIFY2(after.flash == before.flash, qPrintable(difference(after.flash, before.flash)));
        QCOMPARE(after.blockProtection, before.blockProtection);
        QCOMPARE(after.pageProtection, before.pageProtection);
    } else {
        // Erased, then written up to the failed page; no protection set again.
        const Bytes expected = expectedFlash(image, kBuiltInPassword, pages);
        QVERIFY2(after.flash == expected, qPrintable(difference(after.flash, expected)));
        QCOMPARE(after.blockProtection, 0u);
        QCOMPARE(after.pageProtection, 0u);
    }
    verifyReleasedAndClosed(run.line);
}

QTEST_GUILESS_MAIN(TestCmUpdate)
#include "tst_cm_update.moc"
