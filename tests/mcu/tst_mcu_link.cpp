#include "mcu_fixture.h"
#include "output_capture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <thread>

Q_DECLARE_METATYPE(Bytes)

namespace {

Bytes flatten(const std::vector<PtyPeer::Chunk> &chunks)
{
    Bytes out;
    for (const auto &chunk : chunks)
        out.insert(out.end(), chunk.bytes.begin(), chunk.bytes.end());
    return out;
}

// An S08-style target with CRC and one block, enough for single commands.
void identified(int version, bool crc)
{
    BootloaderInfo &info = MasterMotor::bootloaderInfo;
    info.protocolVersion = version;
    info.crcActive = crc;
    info.readSupported = true;
    info.blockCount = 1;
    info.blockStart[0] = 0x8000;
    info.blockEnd[0] = 0x1FFFF;
    info.blockEnd[6] = 0x3FFFFF;
}

} // namespace

class TestMcuLink : public QObject
{
    Q_OBJECT
private slots:
    void crc_data();
    void crc();
    void fieldWidths_data();
    void fieldWidths();
    void shortFieldRead();
    void resetHook_data();
    void resetHook();
    void resetHookGivesUpAfterTwentySeconds();
    void calibration_data();
    void calibration();
    void acknowledgedExchange_data();
    void acknowledgedExchange();
    void acknowledgeWaitsElevenReads_data();
    void acknowledgeWaitsElevenReads();
    void readExchange_data();
    void readExchange();
    void closeLink_data();
    void closeLink();
};

void TestMcuLink::crc_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc");
    QTest::newRow("check digits") << QByteArray("123456789") << 0x29B1;
    QTest::newRow("nothing") << QByteArray() << 0xFFFF;
    QTest::newRow("close command") << QByteArray("Q") << 0xAB24;
    QTest::newRow("zero byte") << QByteArray(1, '\0') << 0xE1F0;
}

void TestMcuLink::crc()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, crc);
    uint16_t value = 0xFFFF;
    crc16_update_buf(value, reinterpret_cast<const uint8_t *>(bytes.constData()),
                     size_t(bytes.size()));
    QCOMPARE(int(value), crc);
    uint16_t byByte = 0xFFFF;
    for (char c : bytes)
        crc16_update(byByte, uint8_t(c));
    QCOMPARE(int(byByte), crc);
}

void TestMcuLink::fieldWidths_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("2 bytes") << 2 << hexBytes("CC DD");
    QTest::newRow("3 bytes") << 3 << hexBytes("BB CC DD");
    QTest::newRow("4 bytes") << 4 << hexBytes("AA BB CC DD");
}

void TestMcuLink::fieldWidths()
{
    QFETCH(int, width);
    QFETCH(Bytes, wire);
    const uint32_t value = 0xAABBCCDD;

    // The CRC helpers take the low bytes, most significant first.
    uint16_t wide = 0xFFFF;
    void (*const update[])(uint16_t &, uint32_t) = {crc16_update16, crc16_update24, crc16_update32};
    update[width - 2](wide, value);
    QCOMPARE(wide, crcOf(wire));

    PtyPeer peer;
    McuWorker worker(peer.path());
    peer.answer(wire.size(), {{0, wire}});
    int (MasterMotor::*const write[])(uint32_t) = {
        &MasterMotor::write_be16, &MasterMotor::write_be24, &MasterMotor::write_be32};
    QCOMPARE((worker.*write[width - 2])(value), width);
    QCOMPARE(peer.received(), wire);

    int (MasterMotor::*const read[])(uint32_t &) = {
        &MasterMotor::read_be16, &MasterMotor::read_be24, &MasterMotor::read_be32};
    uint32_t got = 0;
    QVERIFY((worker.*read[width - 2])(got) > 0);
    QCOMPARE(got, value & (0xFFFFFFFFu >> (8 * (4 - width))));
}

void TestMcuLink::shortFieldRead()
{
    PtyPeer peer;
    McuWorker worker(peer.path());
    peer.send(hexBytes("12 34 56"));
    uint32_t got = 0x55;
    QCOMPARE(worker.read_be32(got), 0);
    QCOMPARE(got, 0x55u);
}

void TestMcuLink::resetHook_data()
{
    QTest::addColumn<Bytes>("input");
    QTest::addColumn<Bytes>("echo");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("acknowledge") << hexBytes("FC") << hexBytes("FC")
                                 << QByteArray("received 0xfc (good).\n");
    QTest::newRow("off-key") << hexBytes("F8") << hexBytes("F8")
                             << QByteArray("received 0xf8 (off-key).\n");
    QTest::newRow("noise ignored, then off-key")
        << hexBytes("7C 00 80") << hexBytes("80")
        << QByteArray("received 0x7c (ignoring).\nreceived 0x00 (ignoring).\n"
                      "received 0x80 (off-key).\n");
}

void TestMcuLink::resetHook()
{
    QFETCH(Bytes, input);
    QFETCH(Bytes, echo);
    QFETCH(QByteArray, printed);
    PtyPeer peer;
    McuWorker worker(peer.path());
    peer.answer(0, {{100, input}});
    int result = 0;
    const Printed output = capturePrinted([&] { result = worker.hook_reset(); });
    peer.received();
    QCOMPARE(result, 1);
    QCOMPARE(flatten(peer.collect(200)), echo);
    QCOMPARE(output.out, "Waiting for HC(S)08 reset ACK (timeout: 20s)...\n" + printed);
    QCOMPARE(output.err, QByteArray());
}

void TestMcuLink::resetHookGivesUpAfterTwentySeconds()
{
    PtyPeer peer;
    McuWorker worker(peer.path());
    QElapsedTimer clock;
    clock.start();
    int result = 0;
    const Printed output = capturePrinted([&] { result = worker.hook_reset(); });
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result, -1);
    QVERIFY2(elapsed >= 19900 && elapsed < 22000, qPrintable(QString::number(elapsed)));
    QByteArray expected = "Waiting for HC(S)08 reset ACK (timeout: 20s)...\n";
    for (int left = 19; left >= 0; --left)
        expected += QByteArray("\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: ") +
                    QByteArray::number(left) + "s)...";
    QCOMPARE(output.out, expected + "\n");
    QCOMPARE(output.err, QByteArray("Error receiving reset ACK - TIMEOUT.\n"));
    QVERIFY(flatten(peer.collect(50)).empty());
}

void TestMcuLink::calibration_data()
{
    QTest::addColumn<Bytes>("before");       // sent before calibration starts
    QTest::addColumn<QList<int>>("answers"); // reply to pulse n; -1: silence
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("pulses");
    QTest::addColumn<QByteArray>("errors");
    QTest::newRow("answered at once") << hexBytes("FC") << QList<int>{} << 1 << 0 << QByteArray();
    QTest::newRow("wrong answer, then silence, then acknowledge")
        << Bytes{} << QList<int>{0xFE, 0xFC} << 1 << 2
        << QByteArray("Wrong calibrate response (0xfe, must be 0xfc). Target is not calibrated.\n");
    QTest::newRow("silent target")
        << Bytes{} << QList<int>{} << -1 << 21
        << QByteArray("\nThe maximum attemps reached to try calibrate clocks. Try again with "
                      "diffrent baudrate settings.\n");
}

void TestMcuLink::calibration()
{
    QFETCH(Bytes, before);
    QFETCH(QList<int>, answers);
    QFETCH(int, result);
    QFETCH(int, pulses);
    QFETCH(QByteArray, errors);
    PtyPeer peer;
    McuWorker worker(peer.path());
    size_t seen = 0;
    peer.serve([&](const Bytes &pending) {
        for (size_t i = 0; i < pending.size(); ++i, ++seen) {
            if (seen < size_t(answers.size()) && answers[int(seen)] >= 0)
                peer.send({uint8_t(answers[int(seen)])});
        }
        return pending.size();
    });
    peer.send(before);
    int got = 0;
    const Printed output = capturePrinted([&] { got = worker.calibrate_speed(); });
    peer.stop();
    QCOMPARE(got, result);
    QCOMPARE(peer.received(), Bytes(size_t(pulses), 0x00));
    QByteArray printed;
    for (int n = 1; n <= pulses; ++n)
        printed += "\rCalibration break pulse sent. Count: " + QByteArray::number(n) + " " +
                   (n == 1 && answers.value(0) == 0xFE ? "\n" : "");
    if (result == 1 && pulses > 0)
        printed += "\n";
    QCOMPARE(output.out, printed);
    QCOMPARE(output.err, errors);
}

void TestMcuLink::acknowledgedExchange_data()
{
    QTest::addColumn<bool>("crc");
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<int>("result");
    const Bytes erase = withCrc({'E', 0x80, 0x00});
    QTest::newRow("acknowledged") << true << erase << withCrc({0xFC}) << 1;
    QTest::newRow("acknowledged with a wrong CRC")
        << true << erase << Bytes{0xFC, uint8_t(crcOf({0xFC}) >> 8), uint8_t(crcOf({0xFC}) + 1)}
        << -2;
    QTest::newRow("not acknowledged") << true << erase << withCrc({0xFE}) << -3;
    QTest::newRow("reply CRC missing") << true << erase << Bytes{0xFC} << -1;
    QTest::newRow("without CRC") << false << Bytes{'E', 0x80, 0x00} << Bytes{0xFC} << 1;
    QTest::newRow("refused without CRC") << false << Bytes{'E', 0x80, 0x00} << Bytes{0x00} << -3;
}

void TestMcuLink::acknowledgedExchange()
{
    QFETCH(bool, crc);
    QFETCH(Bytes, request);
    QFETCH(Bytes, reply);
    QFETCH(int, result);
    PtyPeer peer;
    McuWorker worker(peer.path());
    identified(0x02, crc);
    peer.answer(request.size(), {{0, reply}});
    int got = 0;
    const Printed output = capturePrinted([&] { got = worker.erase_blk(0x8000); });
    QCOMPARE(got, result);
    QCOMPARE(peer.received(), request);
    QCOMPARE(output.out, QByteArray("\nerase_blk: 0x00008000\n"));
}

void TestMcuLink::acknowledgeWaitsElevenReads_data()
{
    QTest::addColumn<int>("replyAfterMs"); // -1: no reply
    QTest::addColumn<int>("result");
    // Each empty one-byte read takes about 501 ms; the eleventh covers 5.0 to 5.5 s.
    QTest::newRow("reply during the eleventh read") << 5250 << 1;
    QTest::newRow("no reply") << -1 << -1;
}

void TestMcuLink::acknowledgeWaitsElevenReads()
{
    QFETCH(int, replyAfterMs);
    QFETCH(int, result);
    PtyPeer peer;
    McuWorker worker(peer.path());
    identified(0x02, false);
    std::vector<PtyPeer::Step> steps;
    if (replyAfterMs >= 0)
        steps.push_back({replyAfterMs, {0xFC}});
    peer.answer(3, steps);
    QElapsedTimer clock;
    clock.start();
    int got = 0;
    capturePrinted([&] { got = worker.erase_blk(0x8000); });
    QCOMPARE(got, result);
    if (result < 0)
        QVERIFY2(clock.elapsed() < 5800, qPrintable(QString::number(clock.elapsed())));
    peer.received();
}

void TestMcuLink::readExchange_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("crc");
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<int>("result");
    const Bytes data = hexBytes("DE AD BE EF");
    const Bytes wide = withCrc({'R', 0x01, 0x23, 0x45, 0x04});
    QTest::newRow("3-byte address, CRC") << 0x0A << true << wide << withCrc(data) << 4;
    Bytes garbled = withCrc(data);
    garbled.back() ^= 1;
    QTest::newRow("data with a wrong CRC") << 0x0A << true << wide << garbled << -2;
    QTest::newRow("short data") << 0x0A << true << wide << hexBytes("DE AD BE") << -1;
    QTest::newRow("4-byte address, no CRC")
        << 0x09 << false << Bytes{'R', 0x00, 0x01, 0x23, 0x45, 0x04} << data << 4;
}

void TestMcuLink::readExchange()
{
    QFETCH(int, version);
    QFETCH(bool, crc);
    QFETCH(Bytes, request);
    QFETCH(Bytes, reply);
    QFETCH(int, result);
    PtyPeer peer;
    McuWorker worker(peer.path());
    identified(version, crc);
    MasterMotor::bootloaderInfo.blockStart[0] = 0x10000;
    peer.answer(request.size(), {{0, reply}});
    uint8_t buffer[4] = {};
    QCOMPARE(worker.read_blk(0x12345, 4, buffer), result);
    QCOMPARE(peer.received(), request);
    if (result > 0)
        QCOMPARE(Bytes(buffer, buffer + 4), hexBytes("DE AD BE EF"));
}

void TestMcuLink::closeLink_data()
{
    QTest::addColumn<bool>("crc");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("with CRC") << true << hexBytes("51 AB 24");
    QTest::newRow("without CRC") << false << hexBytes("51");
}

void TestMcuLink::closeLink()
{
    QFETCH(bool, crc);
    QFETCH(Bytes, wire);
    PtyPeer peer;
    McuWorker worker(peer.path());
    identified(0x02, crc);
    QCOMPARE(worker.close_link(), 0);
    // Written already; the window only has to outlast a terminal slow to pass them on.
    QCOMPARE(flatten(peer.collect(500)), wire);
}

QTEST_GUILESS_MAIN(TestMcuLink)
#include "tst_mcu_link.moc"
