#include "e2e_support.h"
#include "sim/camera_module.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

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

Module module(CameraFixture &camera)
{
    return camera.camera().inspect<camsim::CameraModule>([](const camsim::CameraModule &m) {
        return Module{m.flash().array(), m.flash().blockProtection(), m.flash().pageProtection()};
    });
}

// What the tool sent the module, joined.
Bytes sentToModule(CameraFixture &camera)
{
    Bytes all;
    for (const camsim::TraceEvent &e : camera.camera().trace())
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

bool noted(CameraFixture &camera, const std::string &text)
{
    for (const camsim::TraceEvent &e : camera.camera().trace())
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

} // namespace

class TestCmUpdate : public QObject
{
    Q_OBJECT
private slots:
    void updatesTheFlash_data();
    void updatesTheFlash();
    void failures_data();
    void failures();
};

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
    QTest::newRow("password from the keys file")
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
    if (password != 0) {
        options.keys.cmBootPassword = password;
        writeFile(dir, QStringLiteral("CameraKeys.ini"),
                  QStringLiteral("[KEYS]\nCM_BOOT_PASSWORD=%1\n").arg(password, 8, 16).toLatin1());
    }
    const uint32_t used = password != 0 ? password : kBuiltInPassword;
    // The file's own bytes at 1008..1023 must not survive.
    const QByteArray image = makeImage(imageSize, kImageSeed);
    CameraFixture camera(options);
    const auto result = camera.cli(
        {"--port", camera.port(), "--cm", writeFile(dir, QStringLiteral("cm.bin"), image)},
        dir.path());

    QCOMPARE(result.exitCode, 0);
    const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.first(), QStringLiteral("Target: CM"));
    QCOMPARE(lines[1], QStringLiteral("Wait for CM Ready..."));
    QCOMPARE(progressLines(result.err), progress);
    QCOMPARE(lines.last(), QStringLiteral("Download OK!!"));

    const Bytes flash = module(camera).flash;
    const Bytes expected = expectedFlash(image, used, imageSize);
    QVERIFY2(flash == expected, qPrintable(difference(flash, expected)));
    QCOMPARE(syncAttempts(sentToModule(camera)), 1);
    verifyReleasedAndClosed(camera);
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
    // Every attempt gets an answer that is no echo, so the count shows without 100 half-second
    // waits (which the unit tests of the exchange time).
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
    CameraFixture camera(withFaults(faults));
    const Module before = module(camera);
    const auto result = camera.cli(
        {"--port", camera.port(), "--cm", writeFile(dir, QStringLiteral("cm.bin"), image)},
        dir.path());

    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.endsWith(QStringLiteral("Error: camera module: ") + message +
                                 QStringLiteral("\nFail\n")),
             qPrintable(result.err));
    QCOMPARE(syncAttempts(sentToModule(camera)), syncs);
    QCOMPARE(noted(camera, "program started"), writer);

    const Module after = module(camera);
    if (pages < 0) {
        QVERIFY(!noted(camera, "flash:"));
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
    verifyReleasedAndClosed(camera);
}

QTEST_GUILESS_MAIN(TestCmUpdate)
#include "tst_cm_update.moc"
