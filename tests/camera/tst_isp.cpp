#include "camera/isp.h"
#include "tests/support/virtual_peer.h"
#include "tests/support/worker.h"

#include <QSignalSpy>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
using Steps = std::vector<VirtualPeer::Step>;
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Steps)

namespace {

// The ISP operations with a command key whose bytes are easy to tell apart on the line.
class IspWorker : public Worker
{
public:
    explicit IspWorker(VirtualLine &line) : Worker(line)
    {
        cameraKeys.ispCommandKey = {0x11, 0x22, 0x33, 0x44};
    }
};

// The documented limits, written out here: taken from camera/isp_limits.h, a test would follow
// any change of them.
constexpr int kSetIspDownloadModeMs = 5000;
constexpr int kSetMotorDownloadModeMs = 10000;
constexpr int kInitIspChipMs = 6000;
constexpr int kEraseIspChipMs = 50000;
constexpr int kWriteIspChecksumMs = 30000;
constexpr int kBlockAckMs = 5000;

const Bytes kAccepted = hexBytes("B0 01 FF");

Steps operator+(Steps a, const Steps &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes commandWire(uint8_t command, uint8_t sub, uint8_t argument)
{
    const uint8_t sum = static_cast<uint8_t>(0x11 + 0x22 + 0x33 + 0x44 + command + sub + argument);
    return {0xA0, 0x07, 0x11, 0x22, 0x33, 0x44, command, sub, argument, sum, 0x07, 0xFF};
}

} // namespace

class TestIsp : public QObject
{
    Q_OBJECT
private slots:
    void dataFrame_data();
    void dataFrame();
    void dataFrameBounds_data();
    void dataFrameBounds();
    void commands_data();
    void commands();
    void bypassDoesNotWait();
    void waitIspAck_data();
    void waitIspAck();
    void ackBufferOverflow();
    void staleAnswerDoesNotCount_data();
    void staleAnswerDoesNotCount();
    void lateAckAnswersNothingLater();
    void blocksAndProgress();
    void blockTries_data();
    void blockTries();
    void blockWithoutAckIsNotResent();
    void nothingToWrite();
};

void TestIsp::dataFrame_data()
{
    QTest::addColumn<Bytes>("data");
    QTest::addColumn<bool>("reverse");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("plain") << hexBytes("01 02 03") << false << hexBytes("A0 03 01 02 03 F9 03 FF");
    QTest::newRow("bits reversed")
        << hexBytes("01 02 03") << true << hexBytes("A0 03 80 40 C0 7F 03 FF");
    QTest::newRow("sum wraps") << hexBytes("FF FF") << false << hexBytes("A0 02 FF FF 01 02 FF");
}

void TestIsp::dataFrame()
{
    QFETCH(Bytes, data);
    QFETCH(bool, reverse);
    QFETCH(Bytes, wire);
    const IspDataFrame frame(data.data(), int(data.size()), reverse);
    QCOMPARE(Bytes(frame.bytes, frame.bytes + frame.length), wire);
}

// The frame checks its own bound: a block too long for its buffer must not overrun it.
void TestIsp::dataFrameBounds_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("length");
    QTest::newRow("largest block") << 251 << 256;
    QTest::newRow("one byte too many") << 252 << 0;
    QTest::newRow("far too many") << 300 << 0;
    QTest::newRow("no byte") << 0 << 0;
    QTest::newRow("negative") << -1 << 0;
}

void TestIsp::dataFrameBounds()
{
    QFETCH(int, n);
    QFETCH(int, length);
    const Bytes data(300, 0x5A);
    const IspDataFrame frame(data.data(), n, false);
    QCOMPARE(frame.length, length);
    if (length > 0)
        QCOMPARE(int(frame.bytes[length - 1]), 0xFF);
}

void TestIsp::commands_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<Bytes>("wire");
    QTest::addColumn<Steps>("reply");
    QTest::addColumn<int>("result");
    QTest::newRow("download mode accepted")
        << 0 << commandWire(0x51, 0x03, 0x00) << atOnce(kAccepted) << 1;
    QTest::newRow("motor download mode refused")
        << 1 << commandWire(0x51, 0x04, 0x00) << atOnce(hexBytes("B0 02 FF")) << 0;
    QTest::newRow("initialise") << 2 << commandWire(0x52, 0x02, 0x00) << atOnce(kAccepted) << 1;
    QTest::newRow("erase") << 3 << commandWire(0x52, 0x01, 0x00) << atOnce(kAccepted) << 1;
    QTest::newRow("checksum 3C") << 4 << commandWire(0x52, 0x04, 0x3C) << atOnce(kAccepted) << 1;
    // Each command has its own time for the acknowledgement, from its write.
    const struct {
        const char *name;
        int operation;
        Bytes wire;
        int limitMs;
    } limits[] = {
        {"download mode", 0, commandWire(0x51, 0x03, 0x00), kSetIspDownloadModeMs},
        {"motor download mode", 1, commandWire(0x51, 0x04, 0x00), kSetMotorDownloadModeMs},
        {"initialise", 2, commandWire(0x52, 0x02, 0x00), kInitIspChipMs},
        {"erase", 3, commandWire(0x52, 0x01, 0x00), kEraseIspChipMs},
        {"checksum", 4, commandWire(0x52, 0x04, 0x3C), kWriteIspChecksumMs},
    };
    for (const auto &c : limits) {
        QTest::addRow("%s accepted 1 ms before its time is up", c.name)
            << c.operation << c.wire << finishingAt(c.limitMs - 1, kAccepted) << 1;
        QTest::addRow("%s accepted as its time is up", c.name)
            << c.operation << c.wire << finishingAt(c.limitMs, kAccepted) << 2;
    }
}

void TestIsp::commands()
{
    QFETCH(int, operation);
    QFETCH(Bytes, wire);
    QFETCH(Steps, reply);
    QFETCH(int, result);
    VirtualPeer peer;
    IspWorker worker(peer.line());
    peer.answer(12, reply);
    int got = -1;
    switch (operation) {
    case 0:
        got = worker.SetIspDownloadMode();
        break;
    case 1:
        got = worker.SetMotorDownloadMode();
        break;
    case 2:
        got = worker.InitIspChip();
        break;
    case 3:
        got = worker.EraseIspChip();
        break;
    case 4:
        got = worker.WriteIspChecksum(0x3C);
        break;
    }
    QCOMPARE(got, result);
    QCOMPARE(peer.received(), wire);
}

// Waiting for an acknowledgement would cost at least one empty read.
void TestIsp::bypassDoesNotWait()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    const auto start = peer.time();
    QVERIFY(worker.SendMotorBypass());
    QCOMPARE(usBetween(start, peer.time()), 0);
    peer.settle();
    QCOMPARE(peer.received(), commandWire(0x52, 0x00, 0x00));
}

void TestIsp::waitIspAck_data()
{
    QTest::addColumn<Bytes>("input");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("decidedAt"); // bytes read when it decides; 0: it waits its time out
    QTest::newRow("refusal after noise") << hexBytes("00 B0 02 FF") << 0 << 4;
    QTest::newRow("accepted") << kAccepted << 1 << 3;
    QTest::newRow("no terminator keeps waiting") << hexBytes("B0 01 05") << 2 << 0;
    QTest::newRow("earliest acknowledgement wins") << hexBytes("B0 03 FF B0 01 FF") << 0 << 3;
    QTest::newRow("silence") << Bytes{} << 2 << 0;
}

void TestIsp::waitIspAck()
{
    QFETCH(Bytes, input);
    QFETCH(int, result);
    QFETCH(int, decidedAt);
    VirtualPeer peer;
    IspWorker worker(peer.line());
    peer.send(input);
    const auto start = peer.time();
    QCOMPARE(worker.WaitIspAck(400), result);
    const qint64 took = usBetween(start, peer.time());
    if (decidedAt > 0)
        QCOMPARE(took, usBetween(start, peer.arrivals()[size_t(decidedAt - 1)]));
    else
        QVERIFY2(took >= usOfMs(400) && took < usOfMs(400 + kEmptyReadMs),
                 qPrintable(QStringLiteral("%1 us").arg(took)));
}

// The scan gives up once its 1024-byte buffer is full, not on the time-out.
void TestIsp::ackBufferOverflow()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    peer.send(Bytes(1100, 0x55));
    const auto start = peer.time();
    QCOMPARE(worker.WaitIspAck(5000), 2);
    QCOMPARE(usBetween(start, peer.time()), usBetween(start, peer.arrivals()[1023]));
}

// An acceptance left over from an earlier frame is already queued when the next frame goes out;
// only the answer that follows the frame may decide it.
void TestIsp::staleAnswerDoesNotCount_data()
{
    QTest::addColumn<bool>("dataFrame");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("command frame") << false << commandWire(0x52, 0x04, 0x3C);
    QTest::newRow("data frame") << true << hexBytes("A0 03 01 02 03 F9 03 FF");
}

void TestIsp::staleAnswerDoesNotCount()
{
    QFETCH(bool, dataFrame);
    QFETCH(Bytes, wire);
    VirtualPeer peer;
    IspWorker worker(peer.line());
    peer.send(kAccepted);
    peer.settle();
    peer.answer(wire.size(), atOnce(hexBytes("B0 00 FF")));
    const Bytes data = hexBytes("01 02 03");
    const int result =
        dataFrame ? worker.WriteIspBlocks(data.data(), 3, 128, 0) : worker.WriteIspChecksum(0x3C);
    QCOMPARE(result, int(IspAck::Refused));
    QCOMPARE(peer.received(), wire);
}

// The ISP answers in order. Its acknowledgement of the first download-mode try comes after that
// try has given up; the second try takes it, and the acknowledgement of the second try follows at
// once. That one must not pass for the answer to the next command, which the ISP refuses.
void TestIsp::lateAckAnswersNothingLater()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    VirtualPeer::TimePoint firstAnswered;
    int frames = 0;
    peer.serve([&](const Bytes &pending) -> size_t {
        if (pending.size() < IspCommandFrame::kBytes)
            return 0;
        const int n = frames++;
        if (n == 0)
            firstAnswered = peer.play({{kSetIspDownloadModeMs + 200, kAccepted}}).back();
        else if (n == 1)
            peer.play({{int(usBetween(peer.runStart(), firstAnswered) / 1000) + 10, kAccepted}});
        else
            peer.play({{10, hexBytes("B0 00 FF")}});
        return IspCommandFrame::kBytes;
    });
    QCOMPARE(worker.SetIspDownloadMode(), int(IspAck::NoAnswer));
    QCOMPARE(worker.SetIspDownloadMode(), int(IspAck::Accepted));
    QCOMPARE(worker.InitIspChip(), int(IspAck::Refused));
    QCOMPARE(frames, 3);
}

void TestIsp::blocksAndProgress()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    std::vector<size_t> frameSizes;
    peer.serve([&](const Bytes &pending) -> size_t {
        if (pending.size() < 2 || pending.size() < size_t(pending[1]) + 5)
            return 0;
        const size_t frame = pending[1] + 5;
        frameSizes.push_back(frame - 5);
        peer.send(kAccepted);
        return frame;
    });
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    QSignalSpy progress(&worker, &GUI_Message::StatusSignal);
    QCOMPARE(worker.WriteIspBlocks(data.data(), int(data.size()), 128, 0), 1);
    QCOMPARE(frameSizes, (std::vector<size_t>{128, 128, 44}));
    QCOMPARE(progress.size(), 3);
    const int expected[] = {42, 85, 100};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(progress[i][0].toInt(), 2);
        QCOMPARE(progress[i][1].toInt(), expected[i]);
    }
}

// A data frame has three tries of 5 s for its acknowledgement and goes out once: a try sends
// again only what a short write left out. Here a byte that is no acknowledgement ends a try as
// its time is up.
void TestIsp::blockTries_data()
{
    QTest::addColumn<Steps>("answer");
    QTest::addColumn<int>("result");
    const Steps endsTwoTries{{kBlockAckMs, hexBytes("00")}, {kBlockAckMs, hexBytes("00")}};
    QTest::newRow("accepted 1 ms before the third try's time is up")
        << endsTwoTries + finishingAt(kBlockAckMs - 1, kAccepted) << 1;
    QTest::newRow("no fourth try after the third runs out")
        << endsTwoTries + Steps{{kBlockAckMs, hexBytes("00")}, {0, kAccepted}} << 0;
}

void TestIsp::blockTries()
{
    QFETCH(Steps, answer);
    QFETCH(int, result);
    VirtualPeer peer;
    IspWorker worker(peer.line());
    peer.answer(8, answer);
    const Bytes data = hexBytes("01 02 03");
    const auto start = peer.time();
    QCOMPARE(worker.WriteIspBlocks(data.data(), 3, 128, 0), result);
    const qint64 took = usBetween(start, peer.time());
    QCOMPARE(peer.received(), hexBytes("A0 03 01 02 03 F9 03 FF"));
    if (result == 1)
        QCOMPARE(took, usBetween(start, peer.arrivals().back()));
    else
        QCOMPARE(took, usOfMs(3 * kBlockAckMs));
}

// An ISP that never answers: the frame goes out once, and each of the three tries waits its time.
void TestIsp::blockWithoutAckIsNotResent()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    const Bytes data = hexBytes("01 02 03");
    const auto start = peer.time();
    QCOMPARE(worker.WriteIspBlocks(data.data(), 3, 128, 0), 0);
    const qint64 took = usBetween(start, peer.time());
    QCOMPARE(peer.received(), hexBytes("A0 03 01 02 03 F9 03 FF"));
    QVERIFY2(took >= usOfMs(3 * kBlockAckMs) && took < usOfMs(3 * (kBlockAckMs + kEmptyReadMs)),
             qPrintable(QStringLiteral("%1 us").arg(took)));
}

void TestIsp::nothingToWrite()
{
    VirtualPeer peer;
    IspWorker worker(peer.line());
    QCOMPARE(worker.WriteIspBlocks(nullptr, 0, 128, 0), 2);
    QCOMPARE(worker.WriteIspBlocks(nullptr, -5, 128, 0), 2);
    peer.settle();
    QVERIFY(peer.received().empty());
}

QTEST_GUILESS_MAIN(TestIsp)
#include "tst_isp.moc"
