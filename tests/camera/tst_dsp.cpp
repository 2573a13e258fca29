#include "camera/dsp.h"
#include "engine/master_thread.h"
#include "tests/support/pty_peer.h"
#include "tests/support/tiny_dsp.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;
Q_DECLARE_METATYPE(Bytes)

namespace {

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kLowHalf = hexBytes("81 01 04 AA EE 00 05 06 07 08 FF");
const Bytes kHighHalf = hexBytes("81 01 04 AA EE 01 01 02 03 04 FF");

// Runs `call` with standard output going to a file; returns what it printed.
template <typename Call> QByteArray printedBy(Call call)
{
    QTemporaryFile file;
    if (!file.open())
        return "no temporary file";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    file.seek(0);
    return file.readAll();
}

qint64 msBetween(TinyDsp::Clock::time_point from, TinyDsp::Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

} // namespace

class TestDsp : public QObject
{
    Q_OBJECT
private slots:
    void chunkFrame_data();
    void chunkFrame();
    void writeDspChunk_data();
    void writeDspChunk();
    void chunkLongerThanTheFrame();
    void download();
    void refusedImageSendsNothing_data();
    void refusedImageSendsNothing();
    void chunkRetries_data();
    void chunkRetries();
    void checkWordTries();
};

void TestDsp::chunkFrame_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<Bytes>("data");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("one byte") << 0x1234 << hexBytes("A5")
                              << hexBytes("01 02 03 04 0A 05 00 00 0E 0B FF");
    QTest::newRow("program start")
        << 0x0080 << hexBytes("12 34") << hexBytes("00 00 08 00 01 02 03 04 00 00 0C 06 FF");
    QTest::newRow("no data, address bytes summed")
        << 0xFFFF << Bytes{} << hexBytes("0F 0F 0F 0F 00 01 0F 0E FF");
    QTest::newRow("75 bytes fill the buffer")
        << 0x5FC0 << Bytes(75, 0xFF)
        << hexBytes("05 0F 0C 00") + Bytes(150, 0x0F) + hexBytes("04 0B 0D 04 FF");
}

void TestDsp::chunkFrame()
{
    QFETCH(int, address);
    QFETCH(Bytes, data);
    QFETCH(Bytes, wire);
    const DspChunkFrame frame(uint16_t(address), data.data(), unsigned(data.size()));
    QCOMPARE(Bytes(frame.bytes, frame.bytes + frame.length), wire);
}

void TestDsp::writeDspChunk_data()
{
    QTest::addColumn<Bytes>("requestAnswer");
    QTest::addColumn<Bytes>("frameAnswer");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("frameSent");
    QTest::addColumn<bool>("sizeError");
    QTest::addColumn<bool>("fullTimeout");
    const Bytes granted = hexBytes("90 51 01 FF");
    const Bytes accepted = hexBytes("90 51 01 FF");
    QTest::newRow("accepted") << granted << accepted << 1 << true << false << false;
    QTest::newRow("refused") << granted << hexBytes("90 51 02 FF") << 0 << true << false << false;
    QTest::newRow("other status passed over")
        << granted << hexBytes("90 51 03 FF 90 51 01 FF") << 1 << true << false << false;
    QTest::newRow("noise and an acknowledge before the reply")
        << granted << hexBytes("00 90 41 FF 90 52 01 FF") << 1 << true << false << false;
    QTest::newRow("reply ending on the 15th byte")
        << granted << Bytes(11, 0x00) + accepted << 1 << true << false << false;
    QTest::newRow("reply ending on the 16th byte")
        << granted << Bytes(12, 0x00) + accepted << 0 << true << true << false;
    QTest::newRow("15 stray bytes") << granted << Bytes(15, 0x00) << 0 << true << true << false;
    QTest::newRow("error reply is no answer")
        << granted << hexBytes("90 61 01 FF") << 0 << true << false << true;
    QTest::newRow("request unanswered") << Bytes{} << Bytes{} << 0 << false << false << true;
    QTest::newRow("DSP not ready")
        << hexBytes("90 51 00 FF") << Bytes{} << 0 << false << false << false;
}

void TestDsp::writeDspChunk()
{
    QFETCH(Bytes, requestAnswer);
    QFETCH(Bytes, frameAnswer);
    QFETCH(int, result);
    QFETCH(bool, frameSent);
    QFETCH(bool, sizeError);
    QFETCH(bool, fullTimeout);
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.viscaAnswer = [&](const Bytes &, int) { return requestAnswer; };
    dsp.chunkAnswer = [&](const Bytes &, int) { return frameAnswer; };
    dsp.serve(peer);
    const uint8_t data = 0xA5;
    int got = -1;
    QElapsedTimer clock;
    const QByteArray printed = printedBy([&] {
        clock.start();
        got = worker.WriteDspChunk(0x1234, &data, 1);
    });
    const qint64 took = clock.elapsed();
    peer.stop();
    QCOMPARE(got, result);
    std::vector<Bytes> wire{TinyDsp::chunkRequest()};
    if (frameSent)
        wire.push_back(hexBytes("01 02 03 04 0A 05 00 00 0E 0B FF"));
    QCOMPARE(dsp.wire(), wire);
    QCOMPARE(printed, sizeError ? QByteArray("Read Size Error\n") : QByteArray());
    if (fullTimeout)
        QVERIFY2(took >= 2000 && took < 2700, qPrintable(QString::number(took)));
    else
        QVERIFY2(took < 1000, qPrintable(QString::number(took)));
}

// The frame buffer holds 75 data bytes; a longer chunk is not sent at all.
void TestDsp::chunkLongerThanTheFrame()
{
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes data(76, 0x5A);
    QCOMPARE(worker.WriteDspChunk(0x0100, data.data(), 76), 0);
    QCOMPARE(worker.WriteDspChunk(0x0100, data.data(), 75), 1);
    peer.stop();
    QCOMPARE(dsp.sent(TinyDsp::Visca).size(), size_t(1));
    QCOMPARE(dsp.sent(TinyDsp::Chunk).size(), size_t(1));
    QCOMPARE(dsp.badFrames, 0);
    QCOMPARE(Bytes(dsp.memory.begin() + 0x100, dsp.memory.begin() + 0x100 + 75), Bytes(75, 0x5A));
}

void TestDsp::download()
{
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QSignalSpy status(&worker, &GUI_Message::StatusSignal);
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), false);
    peer.stop();

    // The first chunk once on its own, then the whole program from its start.
    const std::vector<Bytes> chunks = dsp.sent(TinyDsp::Chunk);
    QCOMPARE(chunks.size(), size_t(1 + 382));
    QCOMPARE(chunks[0], chunks[1]);
    QCOMPARE(Bytes(chunks[1].begin(), chunks[1].begin() + 4), hexBytes("00 00 08 00"));
    QCOMPARE(Bytes(chunks[382].begin(), chunks[382].begin() + 4), hexBytes("05 0F 0C 00"));
    QCOMPARE(dsp.badFrames, 0);
    QVERIFY(std::equal(image.begin() + 132, image.begin() + 24580, dsp.memory.begin() + 0x80));
    QVERIFY(std::all_of(dsp.memory.begin() + 0x6000, dsp.memory.end(),
                        [](uint8_t b) { return b == 0; }));

    std::vector<Bytes> visca = dsp.sent(TinyDsp::Visca);
    QCOMPARE(visca.size(), size_t(383 + 2));
    QVERIFY(std::all_of(visca.begin(), visca.begin() + 383,
                        [](const Bytes &p) { return p == TinyDsp::chunkRequest(); }));
    QCOMPARE(visca[383], kLowHalf);
    QCOMPARE(visca[384], kHighHalf);

    // One report per chunk of the program, rounded down; the download never reports 100.
    QCOMPARE(status.size(), 382);
    for (int k = 0; k < status.size(); ++k)
        QCOMPARE(status[k][0].toInt(), 2);
    QCOMPARE(status[0][1].toInt(), 0);
    QCOMPARE(status[3][1].toInt(), 0);
    QCOMPARE(status[4][1].toInt(), 1);
    QCOMPARE(status[191][1].toInt(), 50);
    QCOMPARE(status[381][1].toInt(), 99);

    // After each chunk of the program the tool pauses before it speaks again.
    qint64 shortest = 1000000;
    int answered = 0;
    for (size_t i = 1; i + 1 < dsp.messages.size(); ++i) {
        if (dsp.messages[i].kind != TinyDsp::Answer || dsp.messages[i - 1].kind != TinyDsp::Chunk)
            continue;
        if (answered++ == 0)
            continue; // the lone first chunk
        const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(
            dsp.messages[i + 1].at - dsp.messages[i].at);
        shortest = std::min(shortest, qint64(gap.count()));
    }
    QVERIFY2(shortest >= 2000, qPrintable(QStringLiteral("%1 us").arg(shortest)));
}

void TestDsp::refusedImageSendsNothing_data()
{
    QTest::addColumn<int>("headerSum");
    QTest::addColumn<int>("size");
    QTest::newRow("header sum 730") << 730 << 31951;
    QTest::newRow("header sum 732") << 732 << 31951;
    QTest::newRow("one byte short of the check word") << 731 << 31950;
    QTest::newRow("program only") << 731 << 24580;
    QTest::newRow("program short") << 731 << 24579;
    QTest::newRow("empty") << 0 << 0;
}

void TestDsp::refusedImageSendsNothing()
{
    QFETCH(int, headerSum);
    QFETCH(int, size);
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes image = TinyDsp::image(headerSum, size);
    QCOMPARE(worker.DownloadDsp(image.data(), size), true);
    QTest::qWait(50);
    peer.stop();
    QVERIFY(dsp.messages.empty());
}

void TestDsp::chunkRetries_data()
{
    QTest::addColumn<int>("failingChunk"); // counted from the lone first chunk
    QTest::addColumn<int>("refusals");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<int>("attempts"); // frames for the failing chunk's address
    QTest::newRow("refused twice, then accepted") << 6 << 2 << false << 3;
    QTest::newRow("refused three times") << 6 << 3 << true << 3;
    QTest::newRow("last chunk refused three times") << 382 << 3 << true << 3;
    QTest::newRow("lone first chunk is not retried") << 0 << 1 << true << 1;
}

void TestDsp::chunkRetries()
{
    QFETCH(int, failingChunk);
    QFETCH(int, refusals);
    QFETCH(bool, failed);
    QFETCH(int, attempts);
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.chunkAnswer = [&](const Bytes &, int n) {
        const bool refuse = n >= failingChunk && n < failingChunk + refusals;
        return hexBytes(refuse ? "90 51 02 FF" : "90 51 01 FF");
    };
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), failed);
    peer.stop();

    const std::vector<Bytes> chunks = dsp.sent(TinyDsp::Chunk);
    const int expectedFrames = failed ? failingChunk + attempts : 383 + refusals;
    QCOMPARE(int(chunks.size()), expectedFrames);
    const Bytes address(chunks[size_t(failingChunk)].begin(),
                        chunks[size_t(failingChunk)].begin() + 4);
    int sameAddress = 0;
    for (int i = failingChunk; i < int(chunks.size()); ++i)
        if (Bytes(chunks[size_t(i)].begin(), chunks[size_t(i)].begin() + 4) == address)
            ++sameAddress;
    QCOMPARE(sameAddress, attempts);
    QCOMPARE(dsp.sent(TinyDsp::Visca).back(), failed ? TinyDsp::chunkRequest() : kHighHalf);

    // Each further try comes 200 ms after the refusal. A loaded machine can only lengthen a
    // gap, so the shortest one stands for the pause.
    qint64 shortest = -1;
    for (size_t i = 0; i + 1 < dsp.messages.size(); ++i) {
        const TinyDsp::Message &m = dsp.messages[i];
        if (m.kind != TinyDsp::Answer || m.bytes != hexBytes("90 51 02 FF") ||
            dsp.messages[i + 1].bytes != TinyDsp::chunkRequest())
            continue;
        const qint64 gap = msBetween(m.at, dsp.messages[i + 1].at);
        QVERIFY2(gap >= 200, qPrintable(QStringLiteral("retry after %1 ms").arg(gap)));
        shortest = shortest < 0 ? gap : std::min(shortest, gap);
    }
    QVERIFY2(shortest < 400, qPrintable(QStringLiteral("retry after %1 ms").arg(shortest)));
}

// Costs seven real two-second waits: the low half is answered on its fourth
// try, the high half never.
void TestDsp::checkWordTries()
{
    PtyPeer peer;
    Worker worker(peer.path());
    TinyDsp dsp;
    dsp.viscaAnswer = [](const Bytes &packet, int n) {
        if (packet == TinyDsp::chunkRequest())
            return hexBytes("90 51 01 FF");
        if (packet == kLowHalf && n == 3)
            return TinyDsp::ackAndCompletion();
        return Bytes{};
    };
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), true);
    peer.stop();

    std::vector<TinyDsp::Message> checkWords;
    for (const TinyDsp::Message &m : dsp.messages)
        if (m.kind == TinyDsp::Visca && m.bytes != TinyDsp::chunkRequest())
            checkWords.push_back(m);
    QCOMPARE(checkWords.size(), size_t(8));
    for (size_t i = 0; i < checkWords.size(); ++i) {
        QCOMPARE(checkWords[i].bytes, i < 4 ? kLowHalf : kHighHalf);
        // A try that goes unanswered lasts its two seconds. Each try is stamped as the peer
        // reads it, which a loaded machine can delay; a wait with one read fewer is 1.5 s.
        if (i != 0 && i != 4) {
            const qint64 gap = msBetween(checkWords[i - 1].at, checkWords[i].at);
            QVERIFY2(gap >= 1800 && gap < 2700, qPrintable(QStringLiteral("%1 ms").arg(gap)));
        }
    }
    QCOMPARE(dsp.messages.back().bytes, kHighHalf);
}

QTEST_GUILESS_MAIN(TestDsp)
#include "tst_dsp.moc"
