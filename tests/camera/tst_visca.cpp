#include "camera/control_frame.h"
#include "tests/support/virtual_peer.h"
#include "tests/support/worker.h"

#include <QtTest>

#include <cstring>
#include <functional>

using Bytes = std::vector<uint8_t>;
using Steps = std::vector<VirtualPeer::Step>;
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(ViscaWait)
Q_DECLARE_METATYPE(Steps)

namespace {

Steps operator+(Steps a, const Steps &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// How an exchange ends, on the line's clock.
enum class Ends {
    AtOnce,     // as its packet is written
    AfterPause, // the pause after a packet that has no reply
    WithReply,  // as the last byte of the reply arrives
    TimedOut,   // once its time is up
};

} // namespace

Q_DECLARE_METATYPE(Ends)

namespace {

// The documented limits and pauses, written out here: taken from camera/visca_limits.h, a test
// would follow any change of them.
constexpr int kFrameQuietMs = 200;
constexpr int kNoReplyPauseMs = 16;
constexpr int kDownloadModeTries = 6;
constexpr int kDownloadModeMs = 3000;
constexpr int kReadyPollMs = 500;
constexpr int kSerialNumberMs = 500;
constexpr int kExposureMs = 500;
constexpr int kIrisMs = 2200;

const Bytes kAckAndCompletion = hexBytes("90 41 FF 90 51 FF");

// Answers each packet of the tool's as its 0xFF arrives; n counts the packets before it.
void serveVisca(VirtualPeer &peer, std::function<Steps(const Bytes &packet, int n)> answerTo)
{
    peer.serve([&peer, answerTo, n = 0](const Bytes &pending) mutable -> size_t {
        if (pending.empty() || pending.back() != 0xFF)
            return 0;
        peer.play(answerTo(pending, n++));
        return pending.size();
    });
}

} // namespace

class TestVisca : public QObject
{
    Q_OBJECT
private slots:
    void controlFrameBytes_data();
    void controlFrameBytes();
    void writeControlFrameTiming();
    void exchange_data();
    void exchange();
    void readyPollWindow_data();
    void readyPollWindow();
    void serialReply_data();
    void serialReply();
    void downloadModeCarriesKey();
    void downloadModeTries();
    void downloadModeWindow_data();
    void downloadModeWindow();
    void lateAnswerAnswersNothingLater();
    void exposureWait_data();
    void exposureWait();
    void irisWindow_data();
    void irisWindow();
    void writeSerialNumber_data();
    void writeSerialNumber();
};

void TestVisca::controlFrameBytes_data()
{
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("80 80") << 0x80 << 0x80 << hexBytes("AA AA 80 80");
    QTest::newRow("81 21") << 0x81 << 0x21 << hexBytes("AA 0A 81 21");
    QTest::newRow("44 BF") << 0x44 << 0xBF << hexBytes("AA 51 44 BF");
    QTest::newRow("42 FF") << 0x42 << 0xFF << hexBytes("AA 17 42 FF");
}

void TestVisca::controlFrameBytes()
{
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(Bytes, wire);
    const ControlFrame frame(static_cast<uint8_t>(reg), static_cast<uint8_t>(value));
    QCOMPARE(Bytes(frame.bytes.begin(), frame.bytes.end()), wire);
}

// Quiet before the frame, for the camera's switch to listen, and after it, for it to act.
void TestVisca::writeControlFrameTiming()
{
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    const auto start = peer.time();
    QCOMPARE(worker.WriteControlFrame(0x44, 0xBF), 0);
    const auto end = peer.time();
    const std::vector<VirtualPeer::Chunk> chunks = peer.chunks();
    QCOMPARE(chunks.size(), size_t(1));
    QCOMPARE(chunks[0].bytes, hexBytes("AA 51 44 BF"));
    QCOMPARE(usBetween(start, chunks[0].start), usOfMs(kFrameQuietMs));
    QCOMPARE(usBetween(start, end), usOfMs(2 * kFrameQuietMs));
}

void TestVisca::exchange_data()
{
    QTest::addColumn<ViscaWait>("wait");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<Steps>("replies");
    QTest::addColumn<bool>("result");
    QTest::addColumn<Ends>("ends");

    QTest::newRow("ack then completion")
        << AckAndCompletion << 400 << atOnce(kAckAndCompletion) << true << Ends::WithReply;
    QTest::newRow("completion before ack is ignored")
        << AckAndCompletion << 400 << atOnce(hexBytes("90 51 FF 90 41 FF")) << false
        << Ends::TimedOut;
    QTest::newRow("completion after late ack")
        << AckAndCompletion << 600
        << Steps{{0, hexBytes("90 51 FF 90 41 FF")}, {100, hexBytes("90 51 FF")}} << true
        << Ends::WithReply;
    QTest::newRow("other address")
        << AckAndCompletion << 300 << atOnce(hexBytes("A0 41 FF A0 51 FF")) << false
        << Ends::TimedOut;
    QTest::newRow("ack only") << AckOnly << 300 << atOnce(hexBytes("90 42 FF")) << true
                              << Ends::WithReply;
    QTest::newRow("error reply is no ack")
        << AckOnly << 300 << atOnce(hexBytes("90 61 FF")) << false << Ends::TimedOut;
    QTest::newRow("completion only")
        << CompletionOnly << 300 << atOnce(hexBytes("90 41 FF 90 52 FF")) << true
        << Ends::WithReply;
    QTest::newRow("ok status 1") << OkStatusReply << 300 << atOnce(hexBytes("90 50 01 FF")) << true
                                 << Ends::WithReply;
    QTest::newRow("ok status 2 decides at once")
        << OkStatusReply << 300 << atOnce(hexBytes("90 50 02 FF")) << false << Ends::WithReply;
    QTest::newRow("value reply") << ValueReply << 300 << atOnce(hexBytes("90 50 07 FF")) << true
                                 << Ends::WithReply;
    QTest::newRow("no reply") << ValueReply << 300 << Steps{} << false << Ends::TimedOut;
    // 15 stray bytes put the header at ring position 15 and the 0xFF at position 1.
    QTest::newRow("reply across the ring's wrap")
        << AckAndCompletion << 400
        << atOnce(hexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 41 FF 90 51 FF"))
        << true << Ends::WithReply;
    QTest::newRow("time-out 0") << AckAndCompletion << 0 << atOnce(kAckAndCompletion) << false
                                << Ends::AtOnce;
    QTest::newRow("pause") << Pause << 0 << Steps{} << true << Ends::AfterPause;
    QTest::newRow("no wait") << NoReply << 500 << Steps{} << true << Ends::AtOnce;
    // The limit counts from the packet's write; a byte that comes as it is up ends the wait,
    // whatever follows.
    QTest::newRow("reply finished 1 ms before the time is up")
        << AckAndCompletion << 400 << finishingAt(399, kAckAndCompletion) << true
        << Ends::WithReply;
    QTest::newRow("reply finished as the time is up")
        << AckAndCompletion << 400 << finishingAt(400, kAckAndCompletion) << false
        << Ends::TimedOut;
}

void TestVisca::exchange()
{
    QFETCH(ViscaWait, wait);
    QFETCH(int, timeoutMs);
    QFETCH(Steps, replies);
    QFETCH(bool, result);
    QFETCH(Ends, ends);

    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    peer.answer(6, replies);
    const auto start = peer.time();
    QCOMPARE(worker.ViscaExchange(Visca::ExposureManual, wait, timeoutMs), result);
    const qint64 took = usBetween(start, peer.time());
    peer.settle();
    QCOMPARE(peer.received(), hexBytes("81 01 04 39 03 FF"));
    switch (ends) {
    case Ends::AtOnce:
        QCOMPARE(took, 0);
        break;
    case Ends::AfterPause:
        QCOMPARE(took, usOfMs(kNoReplyPauseMs));
        break;
    case Ends::WithReply:
        QCOMPARE(took, usBetween(start, peer.arrivals().back()));
        break;
    case Ends::TimedOut:
        QVERIFY2(took >= usOfMs(timeoutMs) && took < usOfMs(timeoutMs + kEmptyReadMs),
                 qPrintable(QStringLiteral("%1 us").arg(took)));
        break;
    }
}

// Each readiness poll has 500 ms for its answer.
void TestVisca::readyPollWindow_data()
{
    QTest::addColumn<bool>("dsp"); // the DSP's poll, else the camera's
    QTest::addColumn<int>("finishedAtMs");
    QTest::addColumn<bool>("ready");
    QTest::newRow("camera, 1 ms before the time is up") << false << kReadyPollMs - 1 << true;
    QTest::newRow("camera, as the time is up") << false << kReadyPollMs << false;
    QTest::newRow("DSP, 1 ms before the time is up") << true << kReadyPollMs - 1 << true;
    QTest::newRow("DSP, as the time is up") << true << kReadyPollMs << false;
}

void TestVisca::readyPollWindow()
{
    QFETCH(bool, dsp);
    QFETCH(int, finishedAtMs);
    QFETCH(bool, ready);
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    peer.answer(dsp ? 6 : 5,
                finishingAt(finishedAtMs, dsp ? kAckAndCompletion : hexBytes("90 50 02 FF")));
    QCOMPARE(dsp ? worker.PollDspReady() : worker.pollCameraReady(), ready);
    QCOMPARE(peer.received(), hexBytes(dsp ? "81 01 04 AB CD FF" : "81 09 04 06 FF"));
}

void TestVisca::serialReply_data()
{
    QTest::addColumn<Steps>("replies");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("serial");

    QTest::newRow("four characters")
        << atOnce(hexBytes("90 50 41 42 31 32 FF")) << true << QByteArray("AB12");
    QTest::newRow("empty") << atOnce(hexBytes("90 50 FF")) << true << QByteArray();
    QTest::newRow("thirteen bytes")
        << atOnce(hexBytes("90 50 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D FF")) << true
        << QByteArray("ABCDEFGHIJKLM");
    QTest::newRow("fourteen bytes do not fit")
        << atOnce(hexBytes("90 50 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E FF")) << false
        << QByteArray("old");
    QTest::newRow("the later reply wins")
        << Steps{{0, hexBytes("90 50 41 42 FF")}, {100, hexBytes("90 50 58 59 5A FF")}} << true
        << QByteArray("XYZ");
    // Each byte is looked at as it comes: the byte before a reply's last must come in time.
    QTest::newRow("a later reply finished 1 ms before the time is up wins")
        << Steps{{20, hexBytes("90 50 41 42 FF")}} + finishingAt(479, hexBytes("90 50 58 59 5A FF"))
        << true << QByteArray("XYZ");
    QTest::newRow("one finished as the time is up is not read")
        << Steps{{20, hexBytes("90 50 41 42 FF")}} + finishingAt(480, hexBytes("90 50 58 59 5A FF"))
        << true << QByteArray("AB");
    QTest::newRow("no reply") << Steps{} << false << QByteArray("old");
}

void TestVisca::serialReply()
{
    QFETCH(Steps, replies);
    QFETCH(bool, result);
    QFETCH(QByteArray, serial);

    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    std::memcpy(worker.record.serialNumber, "old", 3);
    worker.record.serialLength = 3;
    peer.answer(5, replies);
    const auto start = peer.time();
    QCOMPARE(worker.ViscaExchange(Visca::SerialNumberInquiry, SerialReply, 500), result);
    // The read always lasts its whole time-out, so that a later reply can replace an earlier one.
    const qint64 took = usBetween(start, peer.time());
    QVERIFY2(took >= usOfMs(500) && took < usOfMs(500 + kEmptyReadMs),
             qPrintable(QStringLiteral("%1 us").arg(took)));
    QCOMPARE(peer.received(), hexBytes("81 09 02 18 FF"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(worker.record.serialNumber),
                        worker.record.serialLength),
             serial);
}

void TestVisca::downloadModeCarriesKey()
{
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    worker.cameraKeys.downloadModeKey = {0x12, 0x34, 0x56};
    peer.answer(8, atOnce(kAckAndCompletion));
    const auto start = peer.time();
    worker.EnterDownloadMode();
    QCOMPARE(peer.received(), hexBytes("81 01 04 75 12 34 56 FF"));
    // One attempt is enough once the completion arrives.
    QCOMPARE(usBetween(start, peer.time()), usBetween(start, peer.arrivals().back()));
}

// A camera that never confirms gets the command six times, each with 3 s for the confirmation:
// here a byte that is no reply ends each wait as its time is up, and the next try goes once the
// line has been quiet after it.
void TestVisca::downloadModeTries()
{
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    worker.cameraKeys.downloadModeKey = {0x12, 0x34, 0x56};
    serveVisca(peer, [](const Bytes &, int) { return Steps{{kDownloadModeMs, hexBytes("00")}}; });
    const auto start = peer.time();
    worker.EnterDownloadMode();
    const std::vector<VirtualPeer::Chunk> packets = peer.chunks();
    QCOMPARE(packets.size(), size_t(kDownloadModeTries));
    for (size_t i = 0; i < packets.size(); ++i) {
        QCOMPARE(packets[i].bytes, hexBytes("81 01 04 75 12 34 56 FF"));
        QCOMPARE(usBetween(start, packets[i].start),
                 usOfMs(qint64(i) * (kDownloadModeMs + kLateQuietMs)));
    }
    QCOMPARE(usBetween(start, peer.time()), usOfMs(kDownloadModeTries * kDownloadModeMs +
                                                   (kDownloadModeTries - 1) * kLateQuietMs));
}

// The first try's confirmation in its time ends the command; a later one is no confirmation, and
// the camera here answers nothing more.
void TestVisca::downloadModeWindow_data()
{
    QTest::addColumn<int>("finishedAtMs");
    QTest::addColumn<int>("tries");
    QTest::newRow("1 ms before the time is up") << kDownloadModeMs - 1 << 1;
    QTest::newRow("as the time is up") << kDownloadModeMs << kDownloadModeTries;
}

void TestVisca::downloadModeWindow()
{
    QFETCH(int, finishedAtMs);
    QFETCH(int, tries);
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    worker.cameraKeys.downloadModeKey = {0x12, 0x34, 0x56};
    peer.answer(8, finishingAt(finishedAtMs, kAckAndCompletion));
    worker.EnterDownloadMode();
    QCOMPARE(peer.received().size(), size_t(8 * tries));
}

// A camera answers in order. Its confirmation of the first download-mode try comes after that
// try has given up; the second try takes it, and the camera's confirmation of the second try
// follows at once. That one must not pass for the answer to the next command, which the camera
// leaves unanswered: the tool lets the line fall quiet and empties it before it sends.
void TestVisca::lateAnswerAnswersNothingLater()
{
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    VirtualPeer::TimePoint firstAnswered;
    int packets = 0;
    peer.serve([&](const Bytes &pending) -> size_t {
        if (pending.empty() || pending.back() != 0xFF)
            return 0;
        const int n = packets++;
        if (n == 0)
            firstAnswered = peer.play({{kDownloadModeMs + 200, kAckAndCompletion}}).back();
        else if (n == 1)
            peer.play(
                {{int(usBetween(peer.runStart(), firstAnswered) / 1000) + 10, kAckAndCompletion}});
        return pending.size();
    });
    worker.EnterDownloadMode();
    QCOMPARE(packets, 2);
    QVERIFY(!worker.ViscaExchange(Visca::ExposureManual, AckAndCompletion, kExposureMs));
    QCOMPARE(packets, 3);
}

// The answer to the exposure command is not looked at, but its wait is: a byte within 500 ms keeps
// it going, and the first one after ends it; as that wait ended without its answer, the iris
// command goes once the line has been quiet after that byte.
void TestVisca::exposureWait_data()
{
    QTest::addColumn<Steps>("exposureAnswer");
    QTest::addColumn<int>("irisAtMs");
    const Bytes stray = hexBytes("00");
    QTest::newRow("a byte 1 ms before the time is up")
        << Steps{{kExposureMs - 1, stray}, {101, stray}} << kExposureMs + 100;
    QTest::newRow("a byte as the time is up") << Steps{{kExposureMs, stray}} << kExposureMs;
}

void TestVisca::exposureWait()
{
    QFETCH(Steps, exposureAnswer);
    QFETCH(int, irisAtMs);
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    serveVisca(peer, [&](const Bytes &, int n) {
        return n == 0 ? exposureAnswer : atOnce(kAckAndCompletion);
    });
    const auto start = peer.time();
    QVERIFY(worker.PrepareForDownload());
    const std::vector<VirtualPeer::Chunk> packets = peer.chunks();
    QCOMPARE(packets.size(), size_t(2));
    QCOMPARE(packets[0].bytes, hexBytes("81 01 04 39 03 FF"));
    QCOMPARE(packets[1].bytes, hexBytes("81 01 04 4B 00 00 00 00 FF"));
    QCOMPARE(usBetween(start, packets[1].start), usOfMs(irisAtMs + kLateQuietMs));
}

// The iris command's confirmation decides the preparation; it has 2.2 s.
void TestVisca::irisWindow_data()
{
    QTest::addColumn<int>("finishedAtMs");
    QTest::addColumn<bool>("result");
    QTest::newRow("1 ms before the time is up") << kIrisMs - 1 << true;
    QTest::newRow("as the time is up") << kIrisMs << false;
}

void TestVisca::irisWindow()
{
    QFETCH(int, finishedAtMs);
    QFETCH(bool, result);
    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    serveVisca(peer, [&](const Bytes &, int n) {
        return n == 0 ? atOnce(kAckAndCompletion) : finishingAt(finishedAtMs, kAckAndCompletion);
    });
    QCOMPARE(worker.PrepareForDownload(), result);
    QCOMPARE(peer.chunks().size(), size_t(2));
}

void TestVisca::writeSerialNumber_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<Steps>("replies");
    QTest::addColumn<bool>("result");

    QTest::newRow("AB12") << QByteArray("AB12")
                          << Steps{{0, hexBytes("90 41 FF")}, {20, hexBytes("90 51 FF")}} << true;
    QTest::newRow("twelve bytes") << QByteArray("ABCDEFGHIJKL") << atOnce(kAckAndCompletion)
                                  << true;
    QTest::newRow("completion without ack")
        << QByteArray("AB12") << atOnce(hexBytes("90 51 FF")) << false;
    QTest::newRow("error reply") << QByteArray("AB12") << atOnce(hexBytes("90 60 02 FF")) << false;
    QTest::newRow("confirmed 1 ms before the time is up")
        << QByteArray("AB12") << finishingAt(kSerialNumberMs - 1, kAckAndCompletion) << true;
    QTest::newRow("confirmed as the time is up")
        << QByteArray("AB12") << finishingAt(kSerialNumberMs, kAckAndCompletion) << false;
}

void TestVisca::writeSerialNumber()
{
    QFETCH(QByteArray, serial);
    QFETCH(Steps, replies);
    QFETCH(bool, result);

    VirtualPeer peer;
    Worker worker(peer.line(), 9600);
    worker.record.serialLength = serial.size();
    std::memcpy(worker.record.serialNumber, serial.constData(), serial.size());
    peer.answer(serial.size() + 4, replies);
    QCOMPARE(worker.WriteSerialNumber(), result);
    Bytes expected = hexBytes("81 02 18");
    expected.insert(expected.end(), serial.begin(), serial.end());
    expected.push_back(0xFF);
    QCOMPARE(peer.received(), expected);
}

QTEST_GUILESS_MAIN(TestVisca)
#include "tst_visca.moc"
