/*
 * Checks the serial exchanges of MasterMotor with a boot loader, down to the bytes on the wire and
 * the moment a call returns. A case builds a McuBench, tells its device what to send and when,
 * calls one method of the worker and compares the result, the bytes the device received, the
 * printed text and often the time on the line's clock. Commands also depend on the static
 * bootloaderInfo, which identified() has to fill before the call. Expected times are sums of byte
 * times and empty reads, so they follow the fixture's constants.
 */
#include "mcu_fixture.h"
#include "output_capture.h"

#include <QtTest>

// Lets QTest::addColumn and QFETCH carry Bytes. The macro has to stand at global scope, outside
// the namespace below.
Q_DECLARE_METATYPE(Bytes)

namespace {

// An S08-style target with CRC and one block, enough for single commands.
void identified(int version, bool crc)
{
    // Only the fields named here are set; the others keep what they held. The block
    // 0x8000..0x1FFFF covers both the erase address 0x8000 and the read address 0x12345 used
    // below.
    BootloaderInfo &info = MasterMotor::bootloaderInfo;
    info.protocolVersion = version;
    info.crcActive = crc;
    info.readSupported = true;
    info.blockCount = 1;
    info.blockStart[0] = 0x8000;
    info.blockEnd[0] = 0x1FFFF;
    info.blockEnd[6] = 0x3FFFFF;
}

// The times, from the start, at which the first `count` calibration pulses have crossed when
// each follows an empty read.
QList<qint64> pulsesAfterEmptyReads(int count)
{
    QList<qint64> times;
    // The byte time is added once and does not pile up: the next read starts when a pulse is
    // written, not when it has crossed. Pulse 3 is written at 3 * kEmptyRead and has crossed one
    // kByte later.
    for (int n = 1; n <= count; ++n)
        times << n * kEmptyRead + kByte;
    return times;
}

// The calibration pulses a boot loader answers, by number from 1, with the byte it sends.
using Answers = QMap<int, int>;

} // namespace

// Qt Test runs a slot once for each row of its _data partner. The slots that use a line build
// their own bench, so expected times count from zero in each row.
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
    void resetHookCountdown_data();
    void resetHookCountdown();
    void calibration_data();
    void calibration();
    void acknowledgedExchange_data();
    void acknowledgedExchange();
    void acknowledgeReads_data();
    void acknowledgeReads();
    void readExchange_data();
    void readExchange();
    void closeLink_data();
    void closeLink();
};

void TestMcuLink::crc_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("crc");
    // 0x29B1 is the well-known check value of the CRC-16 with polynomial 0x1021 and start value
    // 0xFFFF.
    QTest::newRow("check digits") << QByteArray("123456789") << 0x29B1;
    QTest::newRow("nothing") << QByteArray() << 0xFFFF;
    // The same two CRC bytes, AB 24, follow the command on the wire in closeLink.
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
    // Feeding the bytes one at a time has to give the same value as the buffer call.
    uint16_t byByte = 0xFFFF;
    for (char c : bytes)
        crc16_update(byByte, uint8_t(c));
    QCOMPARE(int(byByte), crc);
}

void TestMcuLink::fieldWidths_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("2 bytes") << 2 << hex("CC DD");
    QTest::newRow("3 bytes") << 3 << hex("BB CC DD");
    QTest::newRow("4 bytes") << 4 << hex("AA BB CC DD");
}

void TestMcuLink::fieldWidths()
{
    QFETCH(int, width);
    QFETCH(Bytes, wire);
    const uint32_t value = 0xAABBCCDD;

    // The CRC helpers take the low bytes, most significant first.
    uint16_t wide = 0xFFFF;
    void (*const update[])(uint16_t &, uint32_t) = {crc16_update16, crc16_update24, crc16_update32};
    // The tables start at the two-byte helper, so width - 2 picks the entry: 0 for 2 bytes, 2 for
    // 4 bytes.
    update[width - 2](wide, value);
    QCOMPARE(wide, crcOf(wire));

    McuBench bench;
    // The device echoes the field once all of it has come in, so the read below gets exactly what
    // the write sent.
    bench.device.answer(wire.size(), wire);
    int (MasterMotor::*const write[])(uint32_t) = {
        &MasterMotor::write_be16, &MasterMotor::write_be24, &MasterMotor::write_be32};
    QCOMPARE((bench.worker.*write[width - 2])(value), width);

    int (MasterMotor::*const read[])(uint32_t &) = {
        &MasterMotor::read_be16, &MasterMotor::read_be24, &MasterMotor::read_be32};
    uint32_t got = 0;
    QVERIFY((bench.worker.*read[width - 2])(got) > 0);
    // The mask keeps the low bytes of the value: for width 3 the shift is 8 and 0x00BBCCDD
    // remains; for width 4 it is 0 and all of it stays.
    QCOMPARE(got, value & (0xFFFFFFFFu >> (8 * (4 - width))));
    QCOMPARE(bench.device.received(), wire);
}

void TestMcuLink::shortFieldRead()
{
    McuBench bench;
    bench.device.send(hex("12 34 56"));
    // A value that shows whether the output was touched: three of the four bytes arrive, so the
    // read reports 0 and has to leave it alone.
    uint32_t got = 0x55;
    QCOMPARE(bench.worker.read_be32(got), 0);
    QCOMPARE(got, 0x55u);
}

// What the hook takes for the reset acknowledge, what it echoes, and that it discards what came
// until the echo had left, but nothing after.
void TestMcuLink::resetHook_data()
{
    QTest::addColumn<Bytes>("input"); // from 100 ms on, back to back
    QTest::addColumn<Bytes>("later"); // 1 ms after the input
    QTest::addColumn<Bytes>("echo");
    QTest::addColumn<qint64>("hookedAt"); // the echo has crossed
    QTest::addColumn<QByteArray>("printed");
    // The input byte has crossed at 100 ms + kByte and its echo needs one kByte more. With two
    // noise bytes in front, the same sum gives 100 ms + 4 * kByte.
    QTest::newRow("acknowledge") << hex("FC") << Bytes{} << hex("FC") << ms(100) + 2 * kByte
                                 << QByteArray("received 0xfc (good).\n");
    QTest::newRow("off-key") << hex("F8") << Bytes{} << hex("F8") << ms(100) + 2 * kByte
                             << QByteArray("received 0xf8 (off-key).\n");
    QTest::newRow("noise ignored, then off-key")
        << hex("7C 00 80") << Bytes{} << hex("80") << ms(100) + 4 * kByte
        << QByteArray("received 0x7c (ignoring).\nreceived 0x00 (ignoring).\n"
                      "received 0x80 (off-key).\n");
    // The second FC finishes crossing at 100 ms + 2 * kByte, the very moment the echo does, and so
    // still falls to the discard.
    QTest::newRow("a second acknowledge crossing with the echo is discarded")
        << hex("FC FC") << Bytes{} << hex("FC") << ms(100) + 2 * kByte
        << QByteArray("received 0xfc (good).\n");
    QTest::newRow("a byte after the echo is kept")
        << hex("FC") << hex("11") << hex("FC") << ms(100) + 2 * kByte
        << QByteArray("received 0xfc (good).\n");
}

void TestMcuLink::resetHook()
{
    QFETCH(Bytes, input);
    QFETCH(Bytes, later);
    QFETCH(Bytes, echo);
    QFETCH(qint64, hookedAt);
    QFETCH(QByteArray, printed);
    McuBench bench;
    // The first byte starts at 100 ms, so the last of n has crossed after n byte times; this end
    // is the time handed to arriveAt().
    const qint64 inputEnd = ms(100) + kByte * qint64(input.size());
    bench.device.arriveAt(bench.at(inputEnd), input);
    bench.device.arriveAt(bench.at(inputEnd + ms(1)), later);
    int result = 0;
    const Printed output = capturePrinted([&] { result = bench.worker.hook_reset(); });
    QCOMPARE(result, 1);
    QCOMPARE(bench.micros(), hookedAt);
    QCOMPARE(bench.device.received(), echo);
    // The hook returns only when its echo has crossed, not as soon as it is written.
    QCOMPARE(bench.micros(bench.device.chunks().back().at), hookedAt);
    QCOMPARE(output.out, "Waiting for HC(S)08 reset ACK (timeout: 20s)...\n" + printed);
    QCOMPARE(output.err, QByteArray());
    uint8_t left[4] = {};
    QCOMPARE(Bytes(left, left + bench.worker.readBytes(left, 4)), later);
}

// The hook counts down the whole seconds of the line's clock since its start and looks at the
// count after each read: on a silent line it gives up as the first read to end at 20 s or later
// ends, 40 empty reads after the start; bytes that keep the reads short end the wait at 20 s.
void TestMcuLink::resetHookCountdown_data()
{
    QTest::addColumn<qint64>("ackAt");     // -1: none
    QTest::addColumn<int>("noiseEveryMs"); // 0: none
    QTest::addColumn<bool>("hooked");
    QTest::addColumn<qint64>("endsAt");
    QTest::addColumn<int>("lowest"); // the last countdown value printed
    // The count changes only after an empty read. The last one before 19 s ended in the 18th
    // second, so 20 - 18 = 2 is the lowest value shown; the acknowledge then ends the wait without
    // another step.
    QTest::newRow("acknowledge at 19 s") << ms(19000) << 0 << true << ms(19000) + kByte << 2;
    // A byte that arrives just as the read ends still counts, even though 20 s are up. The read
    // before ended after 39 * kEmptyRead, in the 19th second, hence the 1.
    QTest::newRow("acknowledge as the read that reaches 20 s ends")
        << 40 * kEmptyRead << 0 << true << 40 * kEmptyRead + kByte << 1;
    QTest::newRow("acknowledge 1 ms after that read")
        << 40 * kEmptyRead + ms(1) << 0 << false << 40 * kEmptyRead << 0;
    QTest::newRow("acknowledge at 21 s") << ms(21000) << 0 << false << 40 * kEmptyRead << 0;
    QTest::newRow("no acknowledge") << qint64(-1) << 0 << false << 40 * kEmptyRead << 0;
    QTest::newRow("noise every 250 ms, no acknowledge")
        << qint64(-1) << 250 << false << ms(20000) << 0;
}

void TestMcuLink::resetHookCountdown()
{
    QFETCH(qint64, ackAt);
    QFETCH(int, noiseEveryMs);
    QFETCH(bool, hooked);
    QFETCH(qint64, endsAt);
    QFETCH(int, lowest);
    McuBench bench;
    if (ackAt >= 0)
        bench.device.arriveAt(bench.at(ackAt), {0xFC});
    // Noise goes on to 25 s, past the deadline, so that silence cannot be what ends the wait. The
    // test for noiseEveryMs > 0 also keeps a step of 0 from looping forever.
    for (int t = noiseEveryMs; noiseEveryMs > 0 && t <= 25000; t += noiseEveryMs)
        bench.device.arriveAt(bench.at(ms(t)), {0x00});
    int result = 0;
    const Printed output = capturePrinted([&] { result = bench.worker.hook_reset(); });
    QCOMPARE(result, hooked ? 1 : -1);
    QCOMPARE(bench.micros(), endsAt);
    QCOMPARE(bench.device.received(), hooked ? hex("FC") : Bytes{});
    // Each noise byte is reported on a line of its own between the countdown's steps.
    const QByteArray noise = "received 0x00 (ignoring).\n";
    // The byte that arrives at 20 s itself is included: 20000 / 250 = 80.
    const qint64 noiseBytes = noiseEveryMs > 0 ? endsAt / ms(noiseEveryMs) : 0;
    QCOMPARE(qint64(output.out.count(noise)), noiseBytes);
    QByteArray printed = "Waiting for HC(S)08 reset ACK (timeout: 20s)...\n";
    // Each value is printed once, although more than one read may end within the same second.
    for (int left = 19; left >= lowest; --left)
        printed += "\rWaiting for HC(S)08/ColdFire/Kinetis reset ACK (timeout: " +
                   QByteArray::number(left) + "s)...";
    printed += hooked ? "received 0xfc (good).\n" : "\n";
    // With the noise lines taken out, the countdown has to look the same as on a quiet line.
    QCOMPARE(QByteArray(output.out).replace(noise, ""), printed);
    QCOMPARE(output.err, QByteArray(hooked ? "" : "Error receiving reset ACK - TIMEOUT.\n"));
}

// The tool sends a pulse after each empty read and gives up right after its 21st: a boot loader
// may answer any of the first 20.
void TestMcuLink::calibration_data()
{
    QTest::addColumn<Bytes>("before");    // sent before calibration starts
    QTest::addColumn<Answers>("answers"); // the reply to pulse n
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<qint64>>("pulses"); // when each has crossed
    QTest::addColumn<qint64>("endsAt");
    QTest::addColumn<QByteArray>("errors");
    const QByteArray givenUp = "\nThe maximum attemps reached to try calibrate clocks. Try again "
                               "with diffrent baudrate settings.\n";
    QTest::newRow("answered before any pulse")
        << hex("FC") << Answers{} << 1 << QList<qint64>{} << kByte << QByteArray();
    // Pulse 1 is written after one empty read; it and the wrong answer take two byte times.
    // Another empty read follows, so pulse 2 is written at 2 * kEmptyRead + 2 * kByte and has
    // crossed one kByte later. The acknowledge takes the fourth byte time.
    QTest::newRow("wrong answer, then silence, then acknowledge")
        << Bytes{} << Answers{{1, 0xFE}, {2, 0xFC}} << 1
        << QList<qint64>{kEmptyRead + kByte, 2 * kEmptyRead + 3 * kByte}
        << 2 * kEmptyRead + 4 * kByte
        << QByteArray("Wrong calibrate response (0xfe, must be 0xfc). Target is not calibrated.\n");
    QTest::newRow("answered at pulse 19")
        << Bytes{} << Answers{{19, 0xFC}} << 1 << pulsesAfterEmptyReads(19)
        << 19 * kEmptyRead + 2 * kByte << QByteArray();
    QTest::newRow("answered at pulse 20, the last one heard")
        << Bytes{} << Answers{{20, 0xFC}} << 1 << pulsesAfterEmptyReads(20)
        << 20 * kEmptyRead + 2 * kByte << QByteArray();
    // Pulse 21 is written and the tool returns at once, at 21 * kEmptyRead, without reading again.
    // The device still sees the pulse, so 21 crossings are expected.
    QTest::newRow("answered at pulse 21, after the tool has given up")
        << Bytes{} << Answers{{21, 0xFC}} << -1 << pulsesAfterEmptyReads(21) << 21 * kEmptyRead
        << givenUp;
    QTest::newRow("silent target")
        << Bytes{} << Answers{} << -1 << pulsesAfterEmptyReads(21) << 21 * kEmptyRead << givenUp;
}

void TestMcuLink::calibration()
{
    QFETCH(Bytes, before);
    QFETCH(Answers, answers);
    QFETCH(int, result);
    QFETCH(QList<qint64>, pulses);
    QFETCH(qint64, endsAt);
    QFETCH(QByteArray, errors);
    McuBench bench;
    int heard = 0;
    bench.device.serve([&](const Bytes &pending) {
        // Every byte counts as one pulse, and the counter lives outside the handler so that it
        // runs on from call to call.
        for (size_t i = 0; i < pending.size(); ++i) {
            const auto answer = answers.constFind(++heard);
            if (answer != answers.constEnd())
                bench.device.send({uint8_t(*answer)});
        }
        return pending.size();
    });
    bench.device.send(before);
    int got = 0;
    const Printed output = capturePrinted([&] { got = bench.worker.calibrate_speed(); });
    QCOMPARE(got, result);
    QCOMPARE(bench.micros(), endsAt);
    // The last pulse may still be on its way.
    bench.line.runUntil(bench.line.time() + std::chrono::milliseconds(1));
    QList<qint64> crossed;
    for (const LineDevice::Chunk &chunk : bench.device.chunks()) {
        QCOMPARE(chunk.bytes, Bytes{0x00});
        crossed << bench.micros(chunk.at);
    }
    QCOMPARE(crossed, pulses);
    QByteArray printed;
    for (int n = 1; n <= pulses.size(); ++n) {
        printed += "\rCalibration break pulse sent. Count: " + QByteArray::number(n) + " ";
        // An answer that is read closes the progress line. The reply to the last pulse is read
        // only when calibration succeeds, so the row answered at pulse 21 gets no line break.
        if (answers.contains(n) && (n < pulses.size() || result == 1))
            printed += "\n";
    }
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
    // The high CRC byte is right and the low one is off by one, so the acknowledge itself is not
    // enough.
    QTest::newRow("acknowledged with a wrong CRC")
        << true << erase << Bytes{0xFC, uint8_t(crcOf({0xFC}) >> 8), uint8_t(crcOf({0xFC}) + 1)}
        << -2;
    QTest::newRow("not acknowledged") << true << erase << withCrc({0xFE}) << -3;
    // The status says yes, but without its CRC the exchange counts as failed to arrive, -1, not as
    // a mismatch, -2.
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
    McuBench bench;
    identified(0x02, crc);
    // The device replies once it has received as many bytes as the expected request has, so a
    // shorter request would be left without a reply.
    bench.device.answer(request.size(), reply);
    int got = 0;
    const Printed output = capturePrinted([&] { got = bench.worker.erase_blk(0x8000); });
    QCOMPARE(got, result);
    QCOMPARE(bench.device.received(), request);
    QCOMPARE(output.out, QByteArray("\nerase_blk: 0x00008000\n"));
}

// The status of an erase or a write is waited for with 11 one-byte reads, timed from the request.
void TestMcuLink::acknowledgeReads_data()
{
    QTest::addColumn<qint64>("statusAt"); // -1: none
    QTest::addColumn<int>("result");
    QTest::addColumn<qint64>("endsAt");
    // The call ends when the status arrives, here 1 ms before the tenth read would run out, and
    // does not wait for the read's full time.
    QTest::newRow("status in the 10th read")
        << 10 * kEmptyRead - ms(1) << 1 << 10 * kEmptyRead - ms(1);
    QTest::newRow("status as the 11th read ends") << 11 * kEmptyRead << 1 << 11 * kEmptyRead;
    QTest::newRow("status 1 ms after the 11th read")
        << 11 * kEmptyRead + ms(1) << -1 << 11 * kEmptyRead;
    QTest::newRow("no status") << qint64(-1) << -1 << 11 * kEmptyRead;
}

void TestMcuLink::acknowledgeReads()
{
    QFETCH(qint64, statusAt);
    QFETCH(int, result);
    QFETCH(qint64, endsAt);
    McuBench bench;
    // Without CRC the status is the whole reply, so the end time depends on the one-byte reads
    // alone.
    identified(0x02, false);
    if (statusAt >= 0)
        bench.device.arriveAt(bench.at(statusAt), {0xFC});
    int got = 0;
    capturePrinted([&] { got = bench.worker.erase_blk(0x8000); });
    QCOMPARE(got, result);
    QCOMPARE(bench.micros(), endsAt);
    QCOMPARE(bench.device.received(), hex("45 80 00"));
}

void TestMcuLink::readExchange_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("crc");
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<int>("result");
    const Bytes data = hex("DE AD BE EF");
    // The request is R, the address and the byte count. Version 0x0A sends 0x12345 as three bytes,
    // version 0x09 as four with a leading 00.
    const Bytes wide = withCrc({'R', 0x01, 0x23, 0x45, 0x04});
    QTest::newRow("3-byte address, CRC") << 0x0A << true << wide << withCrc(data) << 4;
    Bytes garbled = withCrc(data);
    // Flips one bit in the last CRC byte and leaves the data intact, so only the check can tell.
    garbled.back() ^= 1;
    QTest::newRow("data with a wrong CRC") << 0x0A << true << wide << garbled << -2;
    // Three bytes instead of four plus two of CRC: the read comes up short, which gives -1.
    QTest::newRow("short data") << 0x0A << true << wide << hex("DE AD BE") << -1;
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
    McuBench bench;
    identified(version, crc);
    // The four bytes read, 0x12345..0x12348, are inside the block that now starts at 0x10000.
    MasterMotor::bootloaderInfo.blockStart[0] = 0x10000;
    bench.device.answer(request.size(), reply);
    uint8_t buffer[4] = {};
    QCOMPARE(bench.worker.read_blk(0x12345, 4, buffer), result);
    QCOMPARE(bench.device.received(), request);
    // On failure nothing is promised about the buffer here, so it is compared only after a good
    // read.
    if (result > 0)
        QCOMPARE(Bytes(buffer, buffer + 4), hex("DE AD BE EF"));
}

void TestMcuLink::closeLink_data()
{
    QTest::addColumn<bool>("crc");
    QTest::addColumn<Bytes>("wire");
    QTest::newRow("with CRC") << true << hex("51 AB 24");
    QTest::newRow("without CRC") << false << hex("51");
}

void TestMcuLink::closeLink()
{
    QFETCH(bool, crc);
    QFETCH(Bytes, wire);
    McuBench bench;
    identified(0x02, crc);
    // The device is given no reply to send: closing has to succeed without an acknowledge.
    QCOMPARE(bench.worker.close_link(), 0);
    // Written already; they cross while the line runs on.
    bench.line.runUntil(bench.line.time() + std::chrono::milliseconds(1));
    QCOMPARE(bench.device.received(), wire);
}

QTEST_GUILESS_MAIN(TestMcuLink)
#include "tst_mcu_link.moc"
