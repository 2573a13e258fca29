/*
 * Runs the master-controller part of a download job on a worker thread over a virtual serial line
 * and checks both what the worker signals and the bytes it sends. One test leaves the file path
 * empty, the other programs a small image. There a serve callback plays two parties in turn: it
 * waits for the controller's hand-over frame, lets a fake boot loader answer, and goes silent once
 * the take-back frame arrives. Results are compared after the worker has ended.
 */
#include "mcu_fixture.h"
#include "tests/support/signal_log.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(Bytes)

namespace {

// The main controller's frames after the programming, then the run's closing frames.
const char kAfterProgramming[] = "AA 07 42 EF  AA 23 81 08  AA 2A 80 00  AA 11 44 FF  AA 17 42 FF";
const char kClosing[] =
    "AA AA 80 80  AA 07 42 EF  AA 51 44 BF  AA 2A 80 00  AA 11 44 FF  AA 17 42 FF";

Bytes s08Identification()
{
    // The first byte 0xC2 is protocol version 2 plus the flags 0x80 (read command) and 0x40 (CRC).
    // Erase blocks are 0x200 bytes and write blocks 0x40, which fixes the command list expected
    // below.
    InfoReply reply(0xC2);
    reply.field(0x10, 1).field(0x16, 1).field(1, 1).field(0, 2).field(0xFFB0, 2, 0xFFAF);
    reply.field(0xFF80, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("S08 test");
    return reply.withCrc();
}

bool endsWith(const Bytes &bytes, const Bytes &tail)
{
    // The size test must come first: with a longer tail the start position would lie before the
    // beginning of bytes.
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
    VirtualLine line;
    LineDevice device(line);
    MasterThread worker;
    worker.usePlatform(line);
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    job.ispEnabled = true; // a later leg must not be attempted after a failure
    worker.startJob(QString::fromStdString(line.portName()), 9600, job);
    QVERIFY(worker.wait(20000));
    // The closing frames begin with AA AA 80 80 too, so that frame is expected twice in a row.
    Bytes sent = hex("AA AA 80 80");
    const Bytes closing = hex(kClosing);
    sent.insert(sent.end(), closing.begin(), closing.end());
    QCOMPARE(device.received(), sent);
    QCOMPARE(log.entries(),
             (QStringList{"chip 0", "status 6 0", "popup 0 Master file path not found!",
                          "status 3 0", "chip 5", "finish"}));
}

void TestMasterLeg::programming_data()
{
    QTest::addColumn<Bytes>("identification");
    QTest::addColumn<QStringList>("signalLog");
    QTest::addColumn<QStringList>("commands");
    // The 0x50-byte image fits in one erase block and needs two writes, 0x40 at 0 and 0x10 at
    // 0x40, each read back. After the first, 64 of 80 bytes are done, hence "status 2 80".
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

    VirtualLine line;
    LineDevice device(line);
    FakeBootLoader fake;
    fake.crc = true;
    fake.identification = identification;
    // The boot loader starts once the controller has handed it the line, and stops answering
    // when the controller takes the line back.
    const Bytes handOver = hex("AA 37 42 DF");
    const Bytes takeBack = hex("AA 07 42 EF");
    bool started = false;
    bool stopped = false;
    device.serve([&](const Bytes &pending) -> size_t {
        if (stopped)
            return pending.size();
        if (!started) {
            const auto at =
                std::search(pending.begin(), pending.end(), handOver.begin(), handOver.end());
            // The last three bytes stay pending because they may be the start of the four-byte
            // frame: of six bytes, three are consumed and three kept.
            if (at == pending.end())
                return pending.size() > 3 ? pending.size() - 3 : 0;
            started = true;
            // Restarting takes it longer than the tool's pause and purge after the frame.
            device.sendAt(device.now() + std::chrono::milliseconds(500), {0xFC});
            return size_t(at - pending.begin()) + handOver.size();
        }
        // The frame crosses byte by byte; a start of it waits for the rest.
        const size_t n = std::min(pending.size(), takeBack.size());
        // This test runs before the fake boot loader sees the bytes. A lone AA matches as a prefix
        // and consumes nothing; once AA 07 42 EF is complete, stopped is set and later bytes are
        // swallowed unanswered.
        if (std::equal(takeBack.begin(), takeBack.begin() + long(n), pending.begin())) {
            stopped = pending.size() >= takeBack.size();
            return stopped ? pending.size() : 0;
        }
        return fake.consume(device, pending);
    });

    MasterThread worker;
    worker.usePlatform(line);
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    job.masterPath = file.fileName();
    worker.startJob(QString::fromStdString(line.portName()), 9600, job);
    QVERIFY(worker.wait(60000));
    const Bytes sent = device.received();

    QCOMPARE(log.entries(), signalLog);
    QVERIFY(started);
    QCOMPARE(fake.log, commands);
    QCOMPARE(Bytes(sent.begin(), sent.begin() + 8), hex("AA AA 80 80  AA 0A 81 21"));
    const Bytes before = hex("AA 51 44 BF  AA 23 81 08  AA 27 42 CF  AA 37 42 DF");
    QVERIFY(std::search(sent.begin(), sent.end(), before.begin(), before.end()) != sent.end());
    Bytes tail = hex(kAfterProgramming);
    const Bytes closing = hex(kClosing);
    tail.insert(tail.end(), closing.begin(), closing.end());
    // Both rows must pass this, so the closing frames are required after a failed identification
    // as well.
    QVERIFY(endsWith(sent, tail));
    if (!commands.isEmpty()) {
        for (int i = 0; i < image.size(); ++i)
            QCOMPARE(fake.flash[uint32_t(i)], uint8_t(i));
    }
}

QTEST_GUILESS_MAIN(TestMasterLeg)
#include "tst_master_leg.moc"
