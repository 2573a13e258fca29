#include "camera/control_frame.h"
#include "tests/support/pty_peer.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cstring>

using Bytes = std::vector<uint8_t>;
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(ViscaWait)
Q_DECLARE_METATYPE(std::vector<PtyPeer::Step>)

class TestVisca : public QObject
{
    Q_OBJECT
private slots:
    void controlFrameBytes_data();
    void controlFrameBytes();
    void writeControlFrameTiming();
    void exchange_data();
    void exchange();
    void serialReply_data();
    void serialReply();
    void downloadModeCarriesKey();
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

void TestVisca::writeControlFrameTiming()
{
    PtyPeer peer;
    Worker worker(peer.path(), 9600);
    QElapsedTimer clock;
    std::vector<PtyPeer::Chunk> chunks;
    std::thread reader([&] { chunks = peer.collect(700); });
    clock.start();
    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(worker.WriteControlFrame(0x44, 0xBF), 0);
    const qint64 total = clock.elapsed();
    reader.join();
    QCOMPARE(chunks.size(), size_t(1));
    QCOMPARE(chunks[0].bytes, hexBytes("AA 51 44 BF"));
    const auto sentAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(chunks[0].at - start).count();
    // Upper bounds just below a pause of 200 ms too many.
    QVERIFY2(sentAfter >= 195 && sentAfter < 390, qPrintable(QString::number(sentAfter)));
    QVERIFY2(total >= 395 && total < 590, qPrintable(QString::number(total)));
}

void TestVisca::exchange_data()
{
    QTest::addColumn<ViscaWait>("wait");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<std::vector<PtyPeer::Step>>("replies");
    QTest::addColumn<bool>("result");
    QTest::addColumn<bool>("fullTimeout"); // whether the wait must run to its time-out

    using S = std::vector<PtyPeer::Step>;
    QTest::newRow("ack then completion")
        << AckAndCompletion << 400 << S{{0, hexBytes("90 41 FF 90 51 FF")}} << true << false;
    QTest::newRow("completion before ack is ignored")
        << AckAndCompletion << 400 << S{{0, hexBytes("90 51 FF 90 41 FF")}} << false << true;
    QTest::newRow("completion after late ack")
        << AckAndCompletion << 600
        << S{{0, hexBytes("90 51 FF 90 41 FF")}, {100, hexBytes("90 51 FF")}} << true << false;
    QTest::newRow("other address")
        << AckAndCompletion << 300 << S{{0, hexBytes("A0 41 FF A0 51 FF")}} << false << true;
    QTest::newRow("ack only") << AckOnly << 300 << S{{0, hexBytes("90 42 FF")}} << true << false;
    QTest::newRow("error reply is no ack")
        << AckOnly << 300 << S{{0, hexBytes("90 61 FF")}} << false << true;
    QTest::newRow("completion only")
        << CompletionOnly << 300 << S{{0, hexBytes("90 41 FF 90 52 FF")}} << true << false;
    QTest::newRow("ok status 1") << OkStatusReply << 300 << S{{0, hexBytes("90 50 01 FF")}} << true
                                 << false;
    QTest::newRow("ok status 2 decides at once")
        << OkStatusReply << 300 << S{{0, hexBytes("90 50 02 FF")}} << false << false;
    QTest::newRow("value reply") << ValueReply << 300 << S{{0, hexBytes("90 50 07 FF")}} << true
                                 << false;
    QTest::newRow("no reply") << ValueReply << 300 << S{} << false << true;
    // 15 stray bytes put the header at ring position 15 and the 0xFF at position 1.
    QTest::newRow("reply across the ring's wrap")
        << AckAndCompletion << 400
        << S{{0, hexBytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 41 FF 90 51 FF")}}
        << true << false;
    QTest::newRow("time-out 0") << AckAndCompletion << 0 << S{{0, hexBytes("90 41 FF 90 51 FF")}}
                                << false << false;
    QTest::newRow("pause") << Pause << 0 << S{} << true << false;
    QTest::newRow("no wait") << NoReply << 500 << S{} << true << false;
}

void TestVisca::exchange()
{
    QFETCH(ViscaWait, wait);
    QFETCH(int, timeoutMs);
    QFETCH(std::vector<PtyPeer::Step>, replies);
    QFETCH(bool, result);
    QFETCH(bool, fullTimeout);

    // A loaded machine can only make an exchange take longer: an exchange that runs to its
    // time-out must give its result and wait it out on every attempt, and one that must decide
    // early must do so, with its result, on one of three (a reply that comes late under load is
    // a time-out too).
    bool got = false;
    qint64 took = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        PtyPeer peer;
        Worker worker(peer.path(), 9600);
        peer.answer(6, replies);
        QElapsedTimer clock;
        clock.start();
        got = worker.ViscaExchange(Visca::ExposureManual, wait, timeoutMs);
        took = clock.elapsed();
        QCOMPARE(peer.received(), hexBytes("81 01 04 39 03 FF"));
        if (fullTimeout) {
            QCOMPARE(got, result);
            QVERIFY2(took >= timeoutMs, qPrintable(QString::number(took)));
            return;
        }
        if (got == result && took < qMax(timeoutMs, 150))
            return;
    }
    QFAIL(qPrintable(QStringLiteral("%1 after %2 ms").arg(got).arg(took)));
}

void TestVisca::serialReply_data()
{
    QTest::addColumn<std::vector<PtyPeer::Step>>("replies");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QByteArray>("serial");

    using S = std::vector<PtyPeer::Step>;
    QTest::newRow("four characters")
        << S{{0, hexBytes("90 50 41 42 31 32 FF")}} << true << QByteArray("AB12");
    QTest::newRow("empty") << S{{0, hexBytes("90 50 FF")}} << true << QByteArray();
    QTest::newRow("thirteen bytes")
        << S{{0, hexBytes("90 50 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D FF")}} << true
        << QByteArray("ABCDEFGHIJKLM");
    QTest::newRow("fourteen bytes do not fit")
        << S{{0, hexBytes("90 50 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E FF")}} << false
        << QByteArray("old");
    QTest::newRow("the later reply wins")
        << S{{0, hexBytes("90 50 41 42 FF")}, {100, hexBytes("90 50 58 59 5A FF")}} << true
        << QByteArray("XYZ");
    QTest::newRow("no reply") << S{} << false << QByteArray("old");
}

void TestVisca::serialReply()
{
    QFETCH(std::vector<PtyPeer::Step>, replies);
    QFETCH(bool, result);
    QFETCH(QByteArray, serial);

    PtyPeer peer;
    Worker worker(peer.path(), 9600);
    std::memcpy(worker.record.serialNumber, "old", 3);
    worker.record.serialLength = 3;
    peer.answer(5, replies);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(worker.ViscaExchange(Visca::SerialNumberInquiry, SerialReply, 500), result);
    // The read always lasts its whole time-out, so that a later reply can replace an earlier one.
    QVERIFY(clock.elapsed() >= 500);
    QCOMPARE(peer.received(), hexBytes("81 09 02 18 FF"));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(worker.record.serialNumber),
                        worker.record.serialLength),
             serial);
}

void TestVisca::downloadModeCarriesKey()
{
    PtyPeer peer;
    Worker worker(peer.path(), 9600);
    worker.cameraKeys.downloadModeKey = {0x12, 0x34, 0x56};
    peer.answer(8, {{0, hexBytes("90 41 FF 90 51 FF")}});
    QElapsedTimer clock;
    clock.start();
    worker.EnterDownloadMode();
    QCOMPARE(peer.received(), hexBytes("81 01 04 75 12 34 56 FF"));
    QVERIFY(clock.elapsed() < 1000); // one attempt is enough once the completion arrives
}

void TestVisca::writeSerialNumber_data()
{
    QTest::addColumn<QByteArray>("serial");
    QTest::addColumn<std::vector<PtyPeer::Step>>("replies");
    QTest::addColumn<bool>("result");

    using S = std::vector<PtyPeer::Step>;
    QTest::newRow("AB12") << QByteArray("AB12")
                          << S{{0, hexBytes("90 41 FF")}, {20, hexBytes("90 51 FF")}} << true;
    QTest::newRow("twelve bytes") << QByteArray("ABCDEFGHIJKL")
                                  << S{{0, hexBytes("90 41 FF 90 51 FF")}} << true;
    QTest::newRow("completion without ack")
        << QByteArray("AB12") << S{{0, hexBytes("90 51 FF")}} << false;
    QTest::newRow("error reply") << QByteArray("AB12") << S{{0, hexBytes("90 60 02 FF")}} << false;
}

void TestVisca::writeSerialNumber()
{
    QFETCH(QByteArray, serial);
    QFETCH(std::vector<PtyPeer::Step>, replies);
    QFETCH(bool, result);

    PtyPeer peer;
    Worker worker(peer.path(), 9600);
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
