#include "camera/isp.h"
#include "tests/support/pty_peer.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
Q_DECLARE_METATYPE(Bytes)

namespace {

// The ISP operations with a command key whose bytes are easy to tell apart on the line.
class IspWorker : public Worker
{
public:
    explicit IspWorker(const std::string &port) : Worker(port)
    {
        cameraKeys.ispCommandKey = {0x11, 0x22, 0x33, 0x44};
    }
};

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
    void blocksAndProgress();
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
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<int>("result");
    QTest::newRow("download mode accepted")
        << 0 << commandWire(0x51, 0x03, 0x00) << hexBytes("B0 01 FF") << 1;
    QTest::newRow("motor download mode refused")
        << 1 << commandWire(0x51, 0x04, 0x00) << hexBytes("B0 02 FF") << 0;
    QTest::newRow("initialise") << 2 << commandWire(0x52, 0x02, 0x00) << hexBytes("B0 01 FF") << 1;
    QTest::newRow("erase") << 3 << commandWire(0x52, 0x01, 0x00) << hexBytes("B0 01 FF") << 1;
    QTest::newRow("checksum 3C") << 4 << commandWire(0x52, 0x04, 0x3C) << hexBytes("B0 01 FF") << 1;
}

void TestIsp::commands()
{
    QFETCH(int, operation);
    QFETCH(Bytes, wire);
    QFETCH(Bytes, reply);
    QFETCH(int, result);
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.answer(12, {{0, reply}});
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

void TestIsp::bypassDoesNotWait()
{
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.answer(12, {});
    QElapsedTimer clock;
    clock.start();
    QVERIFY(worker.SendMotorBypass());
    // Waiting for an acknowledgement would cost its 5 s; anything shorter is the machine's load.
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(peer.received(), commandWire(0x52, 0x00, 0x00));
}

void TestIsp::waitIspAck_data()
{
    QTest::addColumn<Bytes>("input");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("fullTimeout");
    QTest::newRow("refusal after noise") << hexBytes("00 B0 02 FF") << 0 << false;
    QTest::newRow("accepted") << hexBytes("B0 01 FF") << 1 << false;
    QTest::newRow("no terminator keeps waiting") << hexBytes("B0 01 05") << 2 << true;
    QTest::newRow("earliest acknowledgement wins") << hexBytes("B0 03 FF B0 01 FF") << 0 << false;
    QTest::newRow("silence") << Bytes{} << 2 << true;
}

void TestIsp::waitIspAck()
{
    QFETCH(Bytes, input);
    QFETCH(int, result);
    QFETCH(bool, fullTimeout);
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.send(input);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(worker.WaitIspAck(400), result);
    QCOMPARE(clock.elapsed() >= 400, fullTimeout);
}

void TestIsp::ackBufferOverflow()
{
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.send(Bytes(1100, 0x55));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(worker.WaitIspAck(5000), 2);
    QVERIFY(clock.elapsed() < 2000); // gave up on the full buffer, not on the time-out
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
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.send(hexBytes("B0 01 FF"));
    peer.settle();
    peer.answer(wire.size(), {{0, hexBytes("B0 00 FF")}});
    const Bytes data = hexBytes("01 02 03");
    const int result =
        dataFrame ? worker.WriteIspBlocks(data.data(), 3, 128, 0) : worker.WriteIspChecksum(0x3C);
    QCOMPARE(result, int(IspAck::Refused));
    QCOMPARE(peer.received(), wire);
}

void TestIsp::blocksAndProgress()
{
    PtyPeer peer;
    IspWorker worker(peer.path());
    std::vector<size_t> frameSizes;
    peer.serve([&](const Bytes &pending) -> size_t {
        if (pending.size() < 2 || pending.size() < size_t(pending[1]) + 5)
            return 0;
        const size_t frame = pending[1] + 5;
        frameSizes.push_back(frame - 5);
        peer.send(hexBytes("B0 01 FF"));
        return frame;
    });
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    QSignalSpy progress(&worker, &GUI_Message::StatusSignal);
    QCOMPARE(worker.WriteIspBlocks(data.data(), int(data.size()), 128, 0), 1);
    peer.stop();
    QCOMPARE(frameSizes, (std::vector<size_t>{128, 128, 44}));
    QCOMPARE(progress.size(), 3);
    const int expected[] = {42, 85, 100};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(progress[i][0].toInt(), 2);
        QCOMPARE(progress[i][1].toInt(), expected[i]);
    }
}

// Costs three real acknowledgement waits of 5 s: the one case where they matter.
void TestIsp::blockWithoutAckIsNotResent()
{
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.serve([](const Bytes &pending) { return pending.size(); });
    const Bytes data = hexBytes("01 02 03");
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(worker.WriteIspBlocks(data.data(), 3, 128, 0), 0);
    const qint64 took = clock.elapsed();
    peer.stop();
    QCOMPARE(peer.received(), hexBytes("A0 03 01 02 03 F9 03 FF"));
    QVERIFY2(took >= 15000 && took < 17500, qPrintable(QString::number(took)));
}

void TestIsp::nothingToWrite()
{
    PtyPeer peer;
    IspWorker worker(peer.path());
    peer.serve([](const Bytes &pending) { return pending.size(); });
    QCOMPARE(worker.WriteIspBlocks(nullptr, 0, 128, 0), 2);
    QCOMPARE(worker.WriteIspBlocks(nullptr, -5, 128, 0), 2);
    QTest::qWait(50);
    peer.stop();
    QVERIFY(peer.received().empty());
}

QTEST_GUILESS_MAIN(TestIsp)
#include "tst_isp.moc"
