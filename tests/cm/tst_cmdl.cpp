#include "engine/master_thread.h"
#include "tests/cm/scripted_module.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
using ModuleSetup = void (*)(ScriptedModule &);
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(ModuleSetup)

namespace {

constexpr uint32_t kPassword = 0xA1B2C3D4;

// The shared worker with the module's boot password set the way the front ends set the keys.
class ModuleWorker : public Worker
{
public:
    explicit ModuleWorker(const std::string &port) : Worker(port)
    {
        CameraKeys keys;
        keys.cmBootPassword = kPassword;
        setCameraKeys(keys);
    }
};

// Never zero, so that padding and overwritten bytes stand out.
Bytes pattern(int length, int seed)
{
    Bytes bytes(size_t(std::max(length, 0)));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(1 + (i * 31 + size_t(seed)) % 255);
    return bytes;
}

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
    void unansweredSyncAttemptWaits();
};

void TestCmdl::exchange_data()
{
    QTest::addColumn<int>("writerLength");
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<Bytes>("loadCommand");
    QTest::addColumn<Bytes>("imageCommand");
    QTest::addColumn<QList<int>>("progress");
    QTest::newRow("1768-byte writer, 1024-byte image")
        << 1768 << 1024 << hexBytes("20 00 04 00 07 00 D5") << hexBytes("5E 00 00 00 00 04 9E")
        << QList<int>{0, 25, 50, 75, 100};
    QTest::newRow("1025-byte image: the fifth page is padding but one byte")
        << 1768 << 1025 << hexBytes("20 00 04 00 07 00 D5") << hexBytes("5E 00 00 00 00 05 9D")
        << QList<int>{0, 20, 40, 60, 80, 100};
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
    PtyPeer peer;
    ModuleWorker worker(peer.path());
    ScriptedModule module;
    module.serve(peer);
    const Bytes writer = pattern(writerLength, 3);
    const Bytes image = pattern(imageLength, 7);
    const Bytes imageBefore = image;
    QSignalSpy status(&worker, &GUI_Message::StatusSignal);

    QCOMPARE(int(worker.DownloadCm(writer.data(), writerLength, image.data(), imageLength)), 0);
    peer.stop();

    QCOMPARE(module.syncTimes.size(), size_t(1));
    QCOMPARE(module.password, hexBytes("D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1 42"));
    QCOMPARE(module.loadCommand, loadCommand);
    Bytes paddedWriter = writer;
    paddedWriter.resize((writer.size() + 255) / 256 * 256, 0);
    QCOMPARE(module.writerStream, paddedWriter);
    QCOMPARE((sum(writer) + module.writerSum) % 256, 0);
    QCOMPARE(module.imageCommand, imageCommand);

    // The module gets the image padded to whole pages, bytes 1008..1023 holding the
    // password as four words, least-significant byte first.
    Bytes expected = image;
    expected.resize(module.pages.size() * 256, 0);
    const Bytes fill = hexBytes("D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1 D4 C3 B2 A1");
    std::copy(fill.begin(), fill.end(), expected.begin() + 1008);
    Bytes sent;
    for (const Bytes &page : module.pages) {
        QCOMPARE(page.size(), size_t(257));
        QCOMPARE(sum(page) % 256, 0);
        sent.insert(sent.end(), page.begin(), page.end() - 1);
    }
    QCOMPARE(int(module.pages.size()), progress.size() - 1);
    QCOMPARE(sent, expected);
    QCOMPARE(image, imageBefore);

    QList<int> got;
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
    QTest::addColumn<int>("minMs"); // time the call must take, where its limit is the point
    QTest::addColumn<int>("maxMs");
    const ModuleSetup asIs = [](ScriptedModule &) {};
    const QString page2 = QStringLiteral("camera module: page 2 (image offset 512)");

    // A wrong answer to 0x86 ends an attempt at once, so 100 attempts take no time.
    QTest::newRow("echo on the 100th attempt") << ModuleSetup([](ScriptedModule &m) {
        m.syncAnswer = 0x00;
        m.echoFromAttempt = 100;
    }) << 1024 << 0 << 100 << true << QString() << 0
                                               << 5000;
    QTest::newRow("no echo in 100 attempts")
        << ModuleSetup([](ScriptedModule &m) {
               m.syncAnswer = 0x00;
               m.echoFromAttempt = 1000;
           })
        << 1024 << 2 << 100 << false
        << QStringLiteral("camera module: no answer to the synchronisation byte") << 0 << 5000;
    QTest::newRow("transfer command not echoed")
        << ModuleSetup([](ScriptedModule &m) { m.transferAnswer = 0x15; }) << 1024 << 3 << 1
        << false << QStringLiteral("camera module: transfer command not echoed") << 0 << 5000;
    QTest::newRow("writer load command refused")
        << ModuleSetup([](ScriptedModule &m) { m.loadAnswer = 0x15; }) << 1024 << 5 << 1 << false
        << QStringLiteral("camera module: writer load command not answered") << 0 << 5000;
    QTest::newRow("writer checksum unanswered")
        << ModuleSetup([](ScriptedModule &m) { m.writerSumAnswer = ScriptedModule::kSilent; })
        << 1024 << 6 << 1 << false << QStringLiteral("camera module: writer checksum not answered")
        << 0 << 5000;
    // Refused only once the writer runs, and before the image command that would erase.
    QTest::newRow("1000-byte image")
        << asIs << 1000 << 16 << 1 << false
        << QStringLiteral("camera module: image of 1000 bytes is shorter than 1024") << 0 << 5000;
    QTest::newRow("image command refused")
        << ModuleSetup([](ScriptedModule &m) { m.imageAnswer = 0x15; }) << 1024 << 7 << 1 << true
        << QStringLiteral("camera module: image command refused (answer 0x15), flash not erased")
        << 0 << 5000;
    QTest::newRow("image command unanswered for 10 s")
        << ModuleSetup([](ScriptedModule &m) { m.imageAnswer = ScriptedModule::kSilent; }) << 1024
        << 7 << 1 << true
        << QStringLiteral("camera module: image command not answered within 10 s: the module may "
                          "have begun erasing its flash")
        << 10000 << 10450;
    QTest::newRow("page answered 0x15") << ModuleSetup([](ScriptedModule &m) {
        m.faultPage = 2;
        m.pageFault = 0x15;
    }) << 1024 << 9 << 1 << true << page2 + " refused (answer 0x15)"
                                        << 0 << 5000;
    QTest::newRow("page unanswered for 1 s") << ModuleSetup([](ScriptedModule &m) {
        m.faultPage = 2;
        m.pageFault = ScriptedModule::kSilent;
    }) << 1024 << 8 << 1 << true << page2 + " not answered"
                                             << 1000 << 1400;
    QTest::newRow("page count beyond two bytes: nothing sent")
        << asIs << 0xFFFF * 256 + 1 << 17 << 0 << false
        << QStringLiteral("camera module: image of 16776961 bytes is larger than the module's "
                          "flash (1048576 bytes)")
        << 0 << 5000;
    QTest::newRow("one byte more than the flash: nothing sent")
        << asIs << 1024 * 1024 + 1 << 17 << 0 << false
        << QStringLiteral("camera module: image of 1048577 bytes is larger than the module's "
                          "flash (1048576 bytes)")
        << 0 << 5000;
}

void TestCmdl::outcomes()
{
    QFETCH(ModuleSetup, setup);
    QFETCH(int, imageLength);
    QFETCH(int, result);
    QFETCH(int, syncAttempts);
    QFETCH(bool, imageCommandSent);
    QFETCH(QString, detail);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    PtyPeer peer;
    ModuleWorker worker(peer.path());
    ScriptedModule module;
    setup(module);
    module.serve(peer);
    const Bytes writer = pattern(1768, 3);
    const Bytes image = pattern(imageLength, 7);

    QElapsedTimer clock;
    clock.start();
    const int got = worker.DownloadCm(writer.data(), int(writer.size()), image.data(), imageLength);
    const qint64 took = clock.elapsed();
    QTest::qWait(50); // anything sent after the result would still reach the module
    peer.stop();

    QCOMPARE(got, result);
    QCOMPARE(int(module.syncTimes.size()), syncAttempts);
    QCOMPARE(!module.imageCommand.empty(), imageCommandSent);
    QCOMPARE(worker.failureDetail(), detail);
    QVERIFY2(took >= minMs && took < maxMs, qPrintable(QString::number(took)));
    if (result == 9 || result == 8)
        QCOMPARE(module.pages.size(), size_t(3)); // nothing after the failed page
    if (syncAttempts == 0)
        QVERIFY(peer.received().empty());
}

// An unanswered 0x86 waits one channel read (about half a second) before the next attempt.
void TestCmdl::unansweredSyncAttemptWaits()
{
    PtyPeer peer;
    ModuleWorker worker(peer.path());
    ScriptedModule module;
    module.syncAnswer = ScriptedModule::kSilent;
    module.echoFromAttempt = 2;
    module.serve(peer);
    const Bytes writer = pattern(1768, 3);
    const Bytes image = pattern(1024, 7);
    QCOMPARE(int(worker.DownloadCm(writer.data(), 1768, image.data(), 1024)), 0);
    peer.stop();
    QCOMPARE(module.syncTimes.size(), size_t(2));
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(module.syncTimes[1] -
                                                                           module.syncTimes[0])
                         .count();
    QVERIFY2(gap >= 480 && gap < 800, qPrintable(QString::number(gap)));
}

QTEST_GUILESS_MAIN(TestCmdl)
#include "tst_cmdl.moc"
