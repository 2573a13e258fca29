/*
 * Runs DownloadCm() against a scripted camera module on a virtual line and checks both ends of the
 * exchange: the bytes the module collected, and the result code, progress signals and failure text
 * the worker gives back. Each test builds a peer, a worker on the peer's line and a module,
 * adjusts the module's answers, calls serve() and only then starts the download. The module moves
 * through its stages as complete units arrive, so a changed answer decides where the exchange
 * stops. Time is virtual, which lets waits be compared exactly, to the millisecond or finer.
 */
#include "engine/master_thread.h"
#include "tests/cm/scripted_module.h"
#include "tests/support/worker.h"

#include <QSignalSpy>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
using ModuleSetup = void (*)(ScriptedModule &);
// Lets the test tables hold byte vectors and setup functions as column types.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(ModuleSetup)

namespace {

// Four different bytes, so the order in which they are sent shows: least-significant first gives
// D4 C3 B2 A1.
constexpr uint32_t kPassword = 0xA1B2C3D4;

// The shared worker with the module's boot password set the way the front ends set the keys.
class ModuleWorker : public Worker
{
public:
    // The password is set before any test can call DownloadCm(), which sends it to the boot ROM
    // and also places it in the image.
    explicit ModuleWorker(VirtualLine &line) : Worker(line)
    {
        CameraKeys keys;
        keys.cmBootPassword = kPassword;
        setCameraKeys(keys);
    }
};

// Never zero, so that padding and overwritten bytes stand out.
Bytes pattern(int length, int seed)
{
    // A negative length gives an empty vector instead of a huge unsigned size.
    Bytes bytes(size_t(std::max(length, 0)));
    // The remainder is 0..254, so adding 1 gives 1..255. With seed 3 the bytes start 4, 35, 66.
    // The sequence repeats after 255 bytes, not 256, so neighbouring pages differ and a page sent
    // twice or out of order would be noticed.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(1 + (i * 31 + size_t(seed)) % 255);
    return bytes;
}

// The documented limits, written out here: taken from cm/cmdl_limits.h, a test would follow any
// change of them. A wait for a reply byte is made of whole one-byte reads, and ends with the first
// that ends at or past its limit: it lasts one read for every limit up to one read's length, the
// image command's 10 s twenty and a page's 1 s two.
constexpr int kSyncAttempts = 100;
constexpr int kShortWaitMs = kEmptyReadMs;
constexpr int kImageWaitMs = 20 * kEmptyReadMs;
constexpr int kPageWaitMs = 2 * kEmptyReadMs;

// The total is not reduced; callers take it modulo 256, the width of the protocol's check bytes.
int sum(const Bytes &bytes)
{
    int total = 0;
    for (uint8_t b : bytes)
        total += b;
    return total;
}

} // namespace

class TestCmdl : public QObject
{
    Q_OBJECT
private slots:
    void exchange_data();
    void exchange();
    void outcomes_data();
    void outcomes();
    void lateAnswers_data();
    void lateAnswers();
    void unansweredSyncAttemptWaits();
};

void TestCmdl::exchange_data()
{
    QTest::addColumn<int>("writerLength");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<Bytes>("loadCommand");
    QTest::addColumn<Bytes>("imageCommand");
    QTest::addColumn<QList<int>>("progress");
    // 1768 bytes pad to seven pages, 1792 or 0x0700 bytes, the 07 00 in the load command. The
    // image command carries a page count instead: 1024 / 256 = 4. Each last byte brings its
    // command's sum to 0 modulo 256: 20 + 04 + 07 is 2B, and 2B + D5 is 100 in hexadecimal.
    QTest::newRow("1768-byte writer, 1024-byte image")
        << 1768 << 1024 << hexBytes("20 00 04 00 07 00 D5") << hexBytes("5E 00 00 00 00 04 9E")
        << QList<int>{0, 25, 50, 75, 100};
    QTest::newRow("1025-byte image: the fifth page is padding but one byte")
        << 1768 << 1025 << hexBytes("20 00 04 00 07 00 D5") << hexBytes("5E 00 00 00 00 05 9D")
        << QList<int>{0, 20, 40, 60, 80, 100};
    // 512 bytes are exactly two pages, hence 02 00. The eight image pages show that percentages
    // are rounded down: one page of eight is 12.5, reported as 12.
    QTest::newRow("writer of whole pages is not padded")
        << 512 << 2048 << hexBytes("20 00 04 00 02 00 DA") << hexBytes("5E 00 00 00 00 08 9A")
        << QList<int>{0, 12, 25, 37, 50, 62, 75, 87, 100};
}

void TestCmdl::exchange()
{
    QFETCH(int, writerLength);
    QFETCH(int, imageLength);
    QFETCH(Bytes, loadCommand);
    QFETCH(Bytes, imageCommand);
    QFETCH(QList<int>, progress);
    VirtualPeer peer;
    ModuleWorker worker(peer.line());
    ScriptedModule module;
    module.serve(peer);
    const Bytes writer = pattern(writerLength, 3);
    const Bytes image = pattern(imageLength, 7);
    // DownloadCm() has to put the password into its own copy of the image; the comparison with
    // this copy near the end shows that the caller's buffer is left alone.
    const Bytes imageBefore = image;
    QSignalSpy status(&worker, &GUI_Message::StatusSignal);

    QCOMPARE(int(worker.DownloadCm(writer.data(), writerLength, image.data(), imageLength)), 0);

    QCOMPARE(module.syncAttempts, 1);
    // The password three times, then a check byte: the twelve bytes add up to 2238, which is BE
    // modulo 256, and BE + 42 is 100 in hexadecimal.
    QCOMPARE(module.password, hexBytes("D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1 42"));
    QCOMPARE(module.loadCommand, loadCommand);
    Bytes paddedWriter = writer;
    // Rounds up to whole pages: (1768 + 255) / 256 is 7, giving 1792, while (512 + 255) / 256 is 2
    // and leaves 512 as it is.
    paddedWriter.resize((writer.size() + 255) / 256 * 256, 0);
    QCOMPARE(module.writerStream, paddedWriter);
    // The padding is zeros, so the sum of the unpadded writer equals that of the stream the module
    // received.
    QCOMPARE((sum(writer) + module.writerSum) % 256, 0);
    QCOMPARE(module.imageCommand, imageCommand);

    // The module gets the image padded to whole pages, bytes 1008..1023 holding the
    // password as four words, least-significant byte first.
    Bytes expected = image;
    // Sized from the pages that arrived; their number is checked separately against the progress
    // list. For the 1025-byte image this leaves one pattern byte and 255 zeros in the fifth page.
    expected.resize(module.pages.size() * 256, 0);
    const Bytes fill = hexBytes("D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1");
    // Overwrites image bytes in the fourth page, at offsets 240 to 255 of it, whatever the image
    // held there.
    std::copy(fill.begin(), fill.end(), expected.begin() + 1008);
    Bytes sent;
    // A page is 256 data bytes and a check byte that brings the sum to 0 modulo 256. The check
    // byte is dropped before the pages are joined.
    for (const Bytes &page : module.pages) {
        QCOMPARE(page.size(), size_t(257));
        QCOMPARE(sum(page) % 256, 0);
        sent.insert(sent.end(), page.begin(), page.end() - 1);
    }
    // Progress starts with a 0 before the first page and then has one entry per page, so four
    // pages give five entries.
    QCOMPARE(int(module.pages.size()), progress.size() - 1);
    QCOMPARE(sent, expected);
    QCOMPARE(image, imageBefore);

    QList<int> got;
    // The first argument is the state, which stays 2 throughout a successful transfer; the second
    // is the percentage.
    for (const QList<QVariant> &signal : status) {
        QCOMPARE(signal[0].toInt(), 2);
        got << signal[1].toInt();
    }
    QCOMPARE(got, progress);
    QVERIFY(worker.failureDetail().isEmpty());
}

void TestCmdl::outcomes_data()
{
    QTest::addColumn<ModuleSetup>("setup");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("syncAttempts");
    QTest::addColumn<bool>("imageCommandSent");
    QTest::addColumn<QString>("detail");
    // Where a limit is the point: from the start of the tool's last bytes to the result.
    QTest::addColumn<int>("lastWaitMs");
    const ModuleSetup asIs = [](ScriptedModule &) {};
    const QString page2 = QStringLiteral("camera module: page 2 (image offset 512)");

    // A wrong answer to 0x86 ends an attempt at once.
    QTest::newRow("echo on the 100th attempt") << ModuleSetup([](ScriptedModule &m) {
        // A wrong byte rather than silence keeps the attempts from each waiting out a read. The
        // echo comes on the last attempt allowed, the edge that still succeeds.
        m.syncAnswer = 0x00;
        m.echoFromAttempt = kSyncAttempts;
    }) << 1024 << 0 << kSyncAttempts << true << QString()
                                               << -1;
    QTest::newRow("no echo in 100 attempts")
        << ModuleSetup([](ScriptedModule &m) {
               m.syncAnswer = 0x00;
               // The module would echo on attempt 101, which is never made.
               m.echoFromAttempt = kSyncAttempts + 1;
           })
        << 1024 << 2 << kSyncAttempts << false
        << QStringLiteral("camera module: no answer to the synchronisation byte") << -1;
    QTest::newRow("transfer command not echoed")
        << ModuleSetup([](ScriptedModule &m) { m.transferAnswer = 0x15; }) << 1024 << 3 << 1
        << false << QStringLiteral("camera module: transfer command not echoed") << -1;
    QTest::newRow("writer load command refused")
        << ModuleSetup([](ScriptedModule &m) { m.loadAnswer = 0x15; }) << 1024 << 5 << 1 << false
        << QStringLiteral("camera module: writer load command not answered") << -1;
    QTest::newRow("writer checksum unanswered")
        << ModuleSetup([](ScriptedModule &m) { m.writerSumAnswer = ScriptedModule::kSilent; })
        << 1024 << 6 << 1 << false << QStringLiteral("camera module: writer checksum not answered")
        << -1;
    // Refused only once the writer runs, and before the image command that would erase.
    QTest::newRow("1000-byte image")
        << asIs << 1000 << 16 << 1 << false
        << QStringLiteral("camera module: image of 1000 bytes is shorter than 1024") << -1;
    // A refusal and silence both return 7; only the detail tells whether the flash may have been
    // touched. The command counts as sent in both rows because the module stores it before
    // answering.
    QTest::newRow("image command refused")
        << ModuleSetup([](ScriptedModule &m) { m.imageAnswer = 0x15; }) << 1024 << 7 << 1 << true
        << QStringLiteral("camera module: image command refused (answer 0x15), flash not erased")
        << -1;
    QTest::newRow("image command unanswered for 10 s")
        << ModuleSetup([](ScriptedModule &m) { m.imageAnswer = ScriptedModule::kSilent; }) << 1024
        << 7 << 1 << true
        << QStringLiteral("camera module: image command not answered within 10 s: the module may "
                          "have begun erasing its flash")
        << kImageWaitMs;
    // Pages count from 0, so page 2 starts at image offset 2 * 256 = 512. An answer other than 06
    // returns 9, while silence returns 8.
    QTest::newRow("page answered 0x15") << ModuleSetup([](ScriptedModule &m) {
        m.faultPage = 2;
        m.pageFault = 0x15;
    }) << 1024 << 9 << 1 << true << page2 + " refused (answer 0x15)"
                                        << -1;
    QTest::newRow("page unanswered for 1 s") << ModuleSetup([](ScriptedModule &m) {
        m.faultPage = 2;
        m.pageFault = ScriptedModule::kSilent;
    }) << 1024 << 8 << 1 << true << page2 + " not answered"
                                             << kPageWaitMs;
    // One byte more than 65535 pages would need a count of 65536, which two bytes cannot hold.
    QTest::newRow("page count beyond two bytes: nothing sent")
        << asIs << 0xFFFF * 256 + 1 << 17 << 0 << false
        << QStringLiteral("camera module: image of 16776961 bytes is larger than the module's "
                          "flash (1048576 bytes)")
        << -1;
    // 4097 pages would still fit the two-byte count, so this row tests the flash size alone.
    QTest::newRow("one byte more than the flash: nothing sent")
        << asIs << 1024 * 1024 + 1 << 17 << 0 << false
        << QStringLiteral("camera module: image of 1048577 bytes is larger than the module's "
                          "flash (1048576 bytes)")
        << -1;
}

void TestCmdl::outcomes()
{
    QFETCH(ModuleSetup, setup);
    QFETCH(int, imageLength);
    QFETCH(int, result);
    QFETCH(int, syncAttempts);
    QFETCH(bool, imageCommandSent);
    QFETCH(QString, detail);
    QFETCH(int, lastWaitMs);
    VirtualPeer peer;
    ModuleWorker worker(peer.line());
    ScriptedModule module;
    setup(module);
    module.serve(peer);
    const Bytes writer = pattern(1768, 3);
    const Bytes image = pattern(imageLength, 7);

    const int got = worker.DownloadCm(writer.data(), int(writer.size()), image.data(), imageLength);
    // Taken before settle(), so that time spent settling doesn't count towards the measured wait.
    const auto end = peer.time();
    peer.settle(); // anything sent with the result still reaches the module

    QCOMPARE(got, result);
    QCOMPARE(module.syncAttempts, syncAttempts);
    QCOMPARE(!module.imageCommand.empty(), imageCommandSent);
    QCOMPARE(worker.failureDetail(), detail);
    // A value of -1 marks rows where the time is not the point.
    if (lastWaitMs >= 0)
        QCOMPARE(usBetween(peer.runStart(), end), usOfMs(lastWaitMs));
    // Pages 0 and 1 were accepted, and the module stores page 2 before it gives or withholds the
    // answer.
    if (result == 9 || result == 8)
        QCOMPARE(module.pages.size(), size_t(3)); // nothing after the failed page
    // The module ignores bytes before the first 0x86, so a count of 0 attempts alone would not
    // prove the line stayed silent.
    if (syncAttempts == 0)
        QVERIFY(peer.received().empty());
}

// Each answer has its time from the write of what it answers: one read for the transfer command
// and the writer's load command and checksum, twenty for the image command, two for a page.
void TestCmdl::lateAnswers_data()
{
    // The stage travels as an int, which needs no metatype declaration, and is cast back when the
    // row runs.
    QTest::addColumn<int>("stage");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("detail");
    const struct {
        const char *name;
        ScriptedModule::Stage stage;
        int waitMs;
        int result;
        const char *detail;
    } waits[] = {
        {"transfer command", ScriptedModule::Transfer, kShortWaitMs, 3,
         "transfer command not echoed"},
        {"writer load command", ScriptedModule::Load, kShortWaitMs, 5,
         "writer load command not answered"},
        {"writer checksum", ScriptedModule::WriterSum, kShortWaitMs, 6,
         "writer checksum not answered"},
        {"image command", ScriptedModule::Image, kImageWaitMs, 7,
         "image command not answered within 10 s: the module may have begun erasing its flash"},
        {"page", ScriptedModule::Pages, kPageWaitMs, 8, "page 0 (image offset 0) not answered"},
    };
    // Each wait gives two rows, one on either side of its limit: 1 ms early must succeed with
    // result 0, and 1 ms late must fail with that step's own code and text.
    for (const auto &w : waits) {
        QTest::addRow("%s answered 1 ms before the time is up", w.name)
            << int(w.stage) << w.waitMs - 1 << 0 << QString();
        QTest::addRow("%s answered 1 ms after", w.name)
            << int(w.stage) << w.waitMs + 1 << w.result
            << QStringLiteral("camera module: ") + QLatin1String(w.detail);
    }
}

void TestCmdl::lateAnswers()
{
    QFETCH(int, stage);
    QFETCH(int, lateMs);
    QFETCH(int, result);
    QFETCH(QString, detail);
    VirtualPeer peer;
    ModuleWorker worker(peer.line());
    ScriptedModule module;
    // The delay applies to each answer of the stage, so in the early page row all four pages are
    // answered late and the transfer still completes. In the late row page 0 is already the one
    // that fails.
    module.lateMs[ScriptedModule::Stage(stage)] = lateMs;
    module.serve(peer);
    const Bytes writer = pattern(1768, 3);
    const Bytes image = pattern(1024, 7);
    QCOMPARE(int(worker.DownloadCm(writer.data(), 1768, image.data(), 1024)), result);
    QCOMPARE(worker.failureDetail(), detail);
}

// An unanswered 0x86 waits one channel read before the next attempt.
void TestCmdl::unansweredSyncAttemptWaits()
{
    VirtualPeer peer;
    ModuleWorker worker(peer.line());
    ScriptedModule module;
    // The first attempt meets silence and the second is echoed, so one full wait lies between them
    // and the download then succeeds.
    module.syncAnswer = ScriptedModule::kSilent;
    module.echoFromAttempt = 2;
    module.serve(peer);
    const Bytes writer = pattern(1768, 3);
    const Bytes image = pattern(1024, 7);
    QCOMPARE(int(worker.DownloadCm(writer.data(), 1768, image.data(), 1024)), 0);
    QCOMPARE(module.syncAttempts, 2);
    const std::vector<VirtualPeer::Chunk> chunks = peer.chunks();
    QCOMPARE(chunks[0].bytes, Bytes{0x86});
    QCOMPARE(chunks[1].bytes, Bytes{0x86});
    // Measured from start to start, so the time taken to send the first 0x86 is part of the wait,
    // not added to it.
    QCOMPARE(usBetween(chunks[0].start, chunks[1].start), usOfMs(kShortWaitMs));
}

QTEST_GUILESS_MAIN(TestCmdl)
#include "tst_cmdl.moc"
