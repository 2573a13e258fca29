#include "diagnostic_watch.h"
#include "mcu_fixture.h"
#include "tests/support/signal_log.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(Bytes)

namespace {

Bytes frames(const char *hex)
{
    return hexBytes(hex);
}

// The main controller's frames after the programming, then the run's closing frames.
const char kAfterProgramming[] = "AA 07 42 EF  AA 23 81 08  AA 2A 80 00  AA 11 44 FF  AA 17 42 FF";
const char kClosing[] =
    "AA AA 80 80  AA 07 42 EF  AA 51 44 BF  AA 2A 80 00  AA 11 44 FF  AA 17 42 FF";

Bytes s08Identification()
{
    InfoReply reply(0xC2);
    reply.field(0x10, 1).field(0x16, 1).field(1, 1).field(0, 2).field(0xFFB0, 2, 0xFFAF);
    reply.field(0xFF80, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("S08 test");
    return reply.withCrc();
}

bool endsWith(const Bytes &bytes, const Bytes &tail)
{
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - long(tail.size()));
}

} // namespace

class TestMasterLeg : public QObject
{
    Q_OBJECT
private slots:
    void emptyPath();
    void programming_data();
    void programming();
};

void TestMasterLeg::emptyPath()
{
    PtyPeer peer;
    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    job.ispEnabled = true; // a later leg must not be attempted after a failure
    peer.serve([](const Bytes &pending) { return pending.size(); });
    worker.startJob(QString::fromStdString(peer.path()), 9600, job);
    QVERIFY(worker.wait(20000));
    peer.stop();
    Bytes line = frames("AA AA 80 80");
    const Bytes closing = frames(kClosing);
    line.insert(line.end(), closing.begin(), closing.end());
    QCOMPARE(peer.received(), line);
    QCOMPARE(log.entries(),
             (QStringList{"chip 0", "status 6 0", "popup 0 Master file path not found!",
                          "status 3 0", "chip 5", "finish"}));
}

void TestMasterLeg::programming_data()
{
    QTest::addColumn<Bytes>("identification");
    QTest::addColumn<QStringList>("signalLog");
    QTest::addColumn<QStringList>("commands");
    QTest::newRow("programmed") << s08Identification()
                                << QStringList{"chip 0",     "status 6 0",  "status 4 0",
                                               "status 2 0", "status 2 80", "status 2 100",
                                               "chip 5",     "finish"}
                                << QStringList{"E 0",     "W 0 40",  "R 0 40",
                                               "W 40 10", "R 40 10", "Q"};
    // An unknown protocol version fails the identification.
    QTest::newRow("programming fails")
        << Bytes{0x05} << QStringList{"chip 0", "status 6 0", "status 3 0", "chip 5", "finish"}
        << QStringList{};
}

void TestMasterLeg::programming()
{
    QFETCH(Bytes, identification);
    QFETCH(QStringList, signalLog);
    QFETCH(QStringList, commands);
    QTemporaryDir dir;
    QFile file(dir.filePath("master.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray image(0x50, '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i);
    file.write(image);
    file.close();

    DiagnosticWatch diagnostics;
    PtyPeer peer;
    FakeBootLoader fake;
    fake.crc = true;
    fake.identification = identification;
    // The boot loader starts once the controller has handed it the line, and
    // stops answering when the controller takes the line back.
    const Bytes handOver = frames("AA 37 42 DF");
    const Bytes takeBack = frames("AA 07 42 EF");
    bool started = false;
    bool stopped = false;
    peer.serve([&](const Bytes &pending) -> size_t {
        if (stopped)
            return pending.size();
        if (!started) {
            const auto at =
                std::search(pending.begin(), pending.end(), handOver.begin(), handOver.end());
            if (at == pending.end())
                return pending.size() > 3 ? pending.size() - 3 : 0;
            started = true;
            // After the tool's pause and purge, as a target restarting would.
            if (diagnostics.waitFor("Waiting for HC(S)08 reset ACK", 5000))
                peer.send({0xFC});
            return size_t(at - pending.begin()) + handOver.size();
        }
        if (std::search(pending.begin(), pending.end(), takeBack.begin(), takeBack.end()) ==
            pending.begin()) {
            stopped = true;
            return pending.size();
        }
        return fake.consume(peer, pending);
    });

    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    job.masterPath = file.fileName();
    worker.startJob(QString::fromStdString(peer.path()), 9600, job);
    QVERIFY(worker.wait(60000));
    peer.stop();
    const Bytes line = peer.received();

    QCOMPARE(log.entries(), signalLog);
    QVERIFY(started);
    QCOMPARE(fake.log, commands);
    QCOMPARE(Bytes(line.begin(), line.begin() + 8), frames("AA AA 80 80  AA 0A 81 21"));
    const Bytes before = frames("AA 51 44 BF  AA 23 81 08  AA 27 42 CF  AA 37 42 DF");
    QVERIFY(std::search(line.begin(), line.end(), before.begin(), before.end()) != line.end());
    Bytes tail = frames(kAfterProgramming);
    const Bytes closing = frames(kClosing);
    tail.insert(tail.end(), closing.begin(), closing.end());
    QVERIFY(endsWith(line, tail));
    if (!commands.isEmpty()) {
        for (int i = 0; i < image.size(); ++i)
            QCOMPARE(fake.flash[uint32_t(i)], uint8_t(i));
    }
}

QTEST_GUILESS_MAIN(TestMasterLeg)
#include "tst_master_leg.moc"
