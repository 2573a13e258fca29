/*
 * Checks the DSP part of the download, from the bytes of one chunk frame to a whole image with its
 * check word. A Worker runs the MasterThread code on the line of a VirtualPeer, and TinyDsp plays
 * the chip at the other end: it answers through viscaAnswer and chunkAnswer, stores chunk data in
 * memory and logs the messages with their times. The tests choose those answers, call
 * WriteDspChunk or DownloadDsp, then compare wire bytes, results and times. The two results run
 * opposite ways: WriteDspChunk gives 1 for success, DownloadDsp gives false.
 */
#include "camera/dsp.h"
#include "engine/master_thread.h"
#include "tests/support/tiny_dsp.h"
#include "tests/support/virtual_peer.h"
#include "tests/support/worker.h"

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;
using Steps = std::vector<VirtualPeer::Step>;
// Both vectors serve as data columns, so Qt's meta type system must know them; the declarations
// have to stand at global scope.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Steps)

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
    // Without a file the call is not run at all, and the returned text matches none of the
    // expected outputs.
    if (!file.open())
        return "no temporary file";
    // Text already buffered belongs to the real output and must leave before the descriptor
    // changes. The second flush likewise puts the call's text into the file before the old output
    // is restored.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(file.handle(), STDOUT_FILENO);
    call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // Standard output shared this file's position, which now stands behind the printed text, so
    // reading has to go back to the start.
    file.seek(0);
    return file.readAll();
}

// The documented limits and pauses, written out here: taken from camera/dsp_limits.h, a test
// would follow any change of them.
constexpr int kWindowMs = 2000;
constexpr int kRetryPauseMs = 200;
constexpr int kChunkPauseMs = 2;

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
    void checkWordWindow_data();
    void checkWordWindow();
};

// A frame is four address digits, two digits per data byte, a 16-bit sum in four digits and FF,
// with one hex digit per wire byte. The sum adds the address bytes and the data: 0x12 + 0x34 +
// 0xA5 = 0xEB gives 00 00 0E 0B. With 75 bytes of FF it is 0x5F + 0xC0 + 75 * 0xFF = 0x4BD4, in a
// frame of 4 + 150 + 4 + 1 = 159 bytes.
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

// requestAnswer replies to the request to send a chunk, frameAnswer to the chunk itself. For the
// chunk, status 01 accepts and 02 refuses at once, while 03 is read past. The reply must be
// complete within 15 bytes: 11 stray bytes plus 4 fit, 12 plus 4 do not, and then the size error
// is printed.
void TestDsp::writeDspChunk_data()
{
    QTest::addColumn<Steps>("requestAnswer");
    QTest::addColumn<Steps>("frameAnswer");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("frameSent");
    QTest::addColumn<bool>("sizeError");
    // Bytes of the DSP's that the tool leaves unread when it decides; -1: it waits its time out.
    QTest::addColumn<int>("unread");
    const Bytes granted = hexBytes("90 51 01 FF");
    const Bytes accepted = hexBytes("90 51 01 FF");
    QTest::newRow("accepted") << atOnce(granted) << atOnce(accepted) << 1 << true << false << 0;
    QTest::newRow("refused") << atOnce(granted) << atOnce(hexBytes("90 51 02 FF")) << 0 << true
                             << false << 0;
    QTest::newRow("other status passed over")
        << atOnce(granted) << atOnce(hexBytes("90 51 03 FF 90 51 01 FF")) << 1 << true << false
        << 0;
    QTest::newRow("noise and an acknowledge before the reply")
        << atOnce(granted) << atOnce(hexBytes("00 90 41 FF 90 52 01 FF")) << 1 << true << false
        << 0;
    QTest::newRow("reply ending on the 15th byte")
        << atOnce(granted) << atOnce(Bytes(11, 0x00) + accepted) << 1 << true << false << 0;
    QTest::newRow("reply ending on the 16th byte")
        << atOnce(granted) << atOnce(Bytes(12, 0x00) + accepted) << 0 << true << true << 1;
    QTest::newRow("15 stray bytes")
        << atOnce(granted) << atOnce(Bytes(15, 0x00)) << 0 << true << true << 0;
    QTest::newRow("error reply is no answer")
        << atOnce(granted) << atOnce(hexBytes("90 61 01 FF")) << 0 << true << false << -1;
    QTest::newRow("request unanswered") << Steps{} << Steps{} << 0 << false << false << -1;
    // Status 00 ends the attempt at once, while silence costs the full 2 s; in neither case is the
    // frame sent.
    QTest::newRow("DSP not ready")
        << atOnce(hexBytes("90 51 00 FF")) << Steps{} << 0 << false << false << 0;
    // The request and the chunk each have 2 s for their answer.
    QTest::newRow("request granted 1 ms before its time is up")
        << finishingAt(kWindowMs - 1, granted) << atOnce(accepted) << 1 << true << false << 0;
    QTest::newRow("request granted as its time is up")
        << finishingAt(kWindowMs, granted) << Steps{} << 0 << false << false << 1;
    QTest::newRow("chunk accepted 1 ms before its time is up")
        << atOnce(granted) << finishingAt(kWindowMs - 1, accepted) << 1 << true << false << 0;
    QTest::newRow("chunk accepted as its time is up")
        << atOnce(granted) << finishingAt(kWindowMs, accepted) << 0 << true << false << 1;
}

void TestDsp::writeDspChunk()
{
    QFETCH(Steps, requestAnswer);
    QFETCH(Steps, frameAnswer);
    QFETCH(int, result);
    QFETCH(bool, frameSent);
    QFETCH(bool, sizeError);
    QFETCH(int, unread);
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.viscaAnswer = [&](const Bytes &, int) { return requestAnswer; };
    dsp.chunkAnswer = [&](const Bytes &, int) { return frameAnswer; };
    dsp.serve(peer);
    const uint8_t data = 0xA5;
    int got = -1;
    const auto start = peer.time();
    const QByteArray printed = printedBy([&] { got = worker.WriteDspChunk(0x1234, &data, 1); });
    const auto end = peer.time();
    QCOMPARE(got, result);
    std::vector<Bytes> wire{TinyDsp::chunkRequest()};
    if (frameSent)
        wire.push_back(hexBytes("01 02 03 04 0A 05 00 00 0E 0B FF"));
    QCOMPARE(dsp.wire(), wire);
    QCOMPARE(printed, sizeError ? QByteArray("Read Size Error\n") : QByteArray());
    if (unread >= 0) {
        // Decided on the byte that decides, not a moment later.
        const std::vector<VirtualPeer::TimePoint> arrivals = peer.arrivals();
        // In the row whose reply ends on the 16th byte, 4 granting bytes and 16 of the answer make
        // 20 arrivals; index 20 - 1 - 1 = 18 is the answer's 15th byte, the last one read.
        QCOMPARE(usBetween(start, end), usBetween(start, arrivals[arrivals.size() - 1 - unread]));
    } else {
        // The wait under way (the chunk's once the frame is out) runs to its time.
        const auto waitStart = frameSent ? peer.chunks().back().start : start;
        const qint64 waited = usBetween(waitStart, end);
        QVERIFY2(waited >= usOfMs(kWindowMs) && waited < usOfMs(kWindowMs + kEmptyReadMs),
                 qPrintable(QStringLiteral("%1 us").arg(waited)));
    }
}

// The frame buffer holds 75 data bytes; a longer chunk is not sent at all.
void TestDsp::chunkLongerThanTheFrame()
{
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes data(76, 0x5A);
    // For 76 bytes not even the request goes out, so the counts of 1 below come from the 75-byte
    // call alone.
    QCOMPARE(worker.WriteDspChunk(0x0100, data.data(), 76), 0);
    QCOMPARE(worker.WriteDspChunk(0x0100, data.data(), 75), 1);
    QCOMPARE(dsp.sent(TinyDsp::Visca).size(), size_t(1));
    QCOMPARE(dsp.sent(TinyDsp::Chunk).size(), size_t(1));
    QCOMPARE(dsp.badFrames, 0);
    QCOMPARE(Bytes(dsp.memory.begin() + 0x100, dsp.memory.begin() + 0x100 + 75), Bytes(75, 0x5A));
}

void TestDsp::download()
{
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QSignalSpy status(&worker, &GUI_Message::StatusSignal);
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), false);

    // The first chunk once on its own, then the whole program from its start.
    const std::vector<Bytes> chunks = dsp.sent(TinyDsp::Chunk);
    // The program takes 24580 - 132 = 24448 bytes, which is 382 chunks of 64; the last one starts
    // at 0x80 + 381 * 64 = 0x5FC0.
    QCOMPARE(chunks.size(), size_t(1 + 382));
    QCOMPARE(chunks[0], chunks[1]);
    QCOMPARE(Bytes(chunks[1].begin(), chunks[1].begin() + 4), hexBytes("00 00 08 00"));
    QCOMPARE(Bytes(chunks[382].begin(), chunks[382].begin() + 4), hexBytes("05 0F 0C 00"));
    QCOMPARE(dsp.badFrames, 0);
    // An image offset is the address plus 4: offset 132 lands at 0x80, and the program ends just
    // below 0x6000. Memory from there on must stay untouched.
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
    // Report k carries k * 100 / 382 without the fraction: 3 gives 0, 4 gives 1, 191 gives 50 and
    // 381 gives 99. The lone first chunk has no report.
    QCOMPARE(status[0][1].toInt(), 0);
    QCOMPARE(status[3][1].toInt(), 0);
    QCOMPARE(status[4][1].toInt(), 1);
    QCOMPARE(status[191][1].toInt(), 50);
    QCOMPARE(status[381][1].toInt(), 99);

    // After each chunk of the program the tool pauses 2 ms before it speaks again.
    int answered = 0;
    // The bounds leave room for the message before and the one after. The answer to the last chunk
    // is measured as well, since the low half of the check word follows it.
    for (size_t i = 1; i + 1 < dsp.messages.size(); ++i) {
        if (dsp.messages[i].kind != TinyDsp::Answer || dsp.messages[i - 1].kind != TinyDsp::Chunk)
            continue;
        if (answered++ == 0)
            continue; // the lone first chunk
        QCOMPARE(usBetween(dsp.messages[i].at, dsp.messages[i + 1].at), usOfMs(kChunkPauseMs));
    }
    QCOMPARE(answered, 383);
}

// The header sum must be exactly 731, so its neighbours on both sides are refused. 24580 bytes
// would hold the whole program, but not the check word that lies beyond it. The checks come before
// the first packet, so a refused image leaves the line silent.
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
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.serve(peer);
    const Bytes image = TinyDsp::image(headerSum, size);
    QCOMPARE(worker.DownloadDsp(image.data(), size), true);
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
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.chunkAnswer = [&](const Bytes &, int n) {
        // n counts all frames, repeats included, and a retry directly follows its refusal. With
        // chunk 6 and two refusals, frames 6 and 7 are refused and frame 8, the same chunk again,
        // is accepted.
        const bool refuse = n >= failingChunk && n < failingChunk + refusals;
        return hexBytes(refuse ? "90 51 02 FF" : "90 51 01 FF");
    };
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), failed);

    const std::vector<Bytes> chunks = dsp.sent(TinyDsp::Chunk);
    // A failure ends on the refused chunk: 6 frames before it and 3 tries make 9. Otherwise the
    // retries add to the full count: 383 + 2 = 385.
    const int expectedFrames = failed ? failingChunk + attempts : 383 + refusals;
    QCOMPARE(int(chunks.size()), expectedFrames);
    const Bytes address(chunks[size_t(failingChunk)].begin(),
                        chunks[size_t(failingChunk)].begin() + 4);
    // Counting starts at the failing chunk, because the lone first chunk has the same address as
    // the one after it.
    int sameAddress = 0;
    for (int i = failingChunk; i < int(chunks.size()); ++i)
        if (Bytes(chunks[size_t(i)].begin(), chunks[size_t(i)].begin() + 4) == address)
            ++sameAddress;
    QCOMPARE(sameAddress, attempts);
    QCOMPARE(dsp.sent(TinyDsp::Visca).back(), failed ? TinyDsp::chunkRequest() : kHighHalf);

    // Each further try asks for the chunk 200 ms after the refusal has reached the tool.
    int retries = 0;
    // The last refusal of a failed row has no request after it, hence one retry fewer than
    // attempts.
    for (size_t i = 0; i + 1 < dsp.messages.size(); ++i) {
        const TinyDsp::Message &m = dsp.messages[i];
        if (m.kind != TinyDsp::Answer || m.bytes != hexBytes("90 51 02 FF") ||
            dsp.messages[i + 1].bytes != TinyDsp::chunkRequest())
            continue;
        QCOMPARE(usBetween(m.at, dsp.messages[i + 1].at), usOfMs(kRetryPauseMs));
        ++retries;
    }
    QCOMPARE(retries, attempts - 1);
}

// The low half is confirmed on its fourth try, the high half never; an unanswered try ends on a
// byte that comes as its 2 s are up, and the next goes once the line has been quiet after it.
void TestDsp::checkWordTries()
{
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    // The return type is spelled out because the branches yield plain bytes in one case and timed
    // steps in another.
    dsp.viscaAnswer = [](const Bytes &packet, int n) -> TinyDsp::Reply {
        if (packet == TinyDsp::chunkRequest())
            return hexBytes("90 51 01 FF");
        // n counts from 0 for each packet separately: the 383 chunk requests sent earlier do not
        // add to it, so 3 is the fourth try.
        if (packet == kLowHalf && n == 3)
            return TinyDsp::ackAndCompletion();
        return Steps{{kWindowMs, hexBytes("00")}};
    };
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), true);

    std::vector<TinyDsp::Message> checkWords;
    for (const TinyDsp::Message &m : dsp.messages)
        if (m.kind == TinyDsp::Visca && m.bytes != TinyDsp::chunkRequest())
            checkWords.push_back(m);
    // Each half has four tries. The high half uses up all of its own, which makes the download
    // fail.
    QCOMPARE(checkWords.size(), size_t(8));
    for (size_t i = 0; i < checkWords.size(); ++i) {
        QCOMPARE(checkWords[i].bytes, i < 4 ? kLowHalf : kHighHalf);
        // Packet 0 has no check word before it and packet 4 follows a confirmed half, so neither
        // comes after an expired wait.
        if (i != 0 && i != 4)
            QCOMPARE(usBetween(checkWords[i - 1].at, checkWords[i].at),
                     usOfMs(kWindowMs + kLateQuietMs));
    }
    QCOMPARE(dsp.wire().back(), kHighHalf);
    // After the last try the download gives up as the 2 s end, without the quiet wait that comes
    // before a further try.
    QCOMPARE(usBetween(checkWords.back().at, peer.time()), usOfMs(kWindowMs));
}

// A check word has 2 s for its confirmation; one that comes later is a failed try.
void TestDsp::checkWordWindow_data()
{
    QTest::addColumn<int>("finishedAtMs");
    QTest::addColumn<int>("lowHalves");
    QTest::newRow("1 ms before the time is up") << kWindowMs - 1 << 1;
    QTest::newRow("as the time is up") << kWindowMs << 2;
}

void TestDsp::checkWordWindow()
{
    QFETCH(int, finishedAtMs);
    QFETCH(int, lowHalves);
    VirtualPeer peer;
    Worker worker(peer.line());
    TinyDsp dsp;
    dsp.viscaAnswer = [&](const Bytes &packet, int n) -> TinyDsp::Reply {
        if (packet == TinyDsp::chunkRequest())
            return hexBytes("90 51 01 FF");
        // Only the first low half is answered at the chosen time. At 1999 ms it counts; at 2000 ms
        // a second one is sent and confirmed, so the download succeeds in both rows.
        if (packet == kLowHalf && n == 0)
            return finishingAt(finishedAtMs, TinyDsp::ackAndCompletion());
        return TinyDsp::ackAndCompletion();
    };
    dsp.serve(peer);
    const Bytes image = TinyDsp::image();
    QCOMPARE(worker.DownloadDsp(image.data(), int(image.size())), false);
    const std::vector<Bytes> visca = dsp.sent(TinyDsp::Visca);
    QCOMPARE(int(std::count(visca.begin(), visca.end(), kLowHalf)), lowHalves);
    QCOMPARE(visca.back(), kHighHalf);
}

QTEST_GUILESS_MAIN(TestDsp)
#include "tst_dsp.moc"
