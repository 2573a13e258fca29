// The Qt-facing front that the protocols derive from: its not-open results, that it really
// reaches the port through the slot it is bound to, how it ends a job that is asked to stop or
// whose port is lost, and how long it lets late answers go.
#include "serial/channel.h"
#include "serial/serial.h"
#include "serial/virtual_line.h"
#include "tests/support/pty_peer.h"

#include <QTest>

#include <optional>

namespace {

// Sends one byte towards the tool whenever asked.
class Talker final : public VirtualLine::Device
{
public:
    explicit Talker(VirtualLine &line) : line(line) { line.attach(*this, false); }
    void say()
    {
        const std::uint8_t byte = 0x5A;
        line.toTool(&byte, 1, 115200);
    }
    void fromTool(const std::uint8_t *, std::size_t, int) override {}
    std::optional<VirtualLine::TimePoint> due() const override { return std::nullopt; }
    void service() override {}

private:
    VirtualLine &line;
};

} // namespace

// The front as the run uses it: the closing frames go out whatever stop was asked for.
class StoppableSerial : public Serial
{
public:
    using Serial::honourStop;
};

class SerialFrontTest : public QObject
{
    Q_OBJECT

private slots:
    void notOpen_data();
    void notOpen();
    void openThroughBoundSlot();
    void stopRequest();
    void lostPort();
    void lateAnswersLetGoForTwoSends();
};

void SerialFrontTest::notOpen_data()
{
    QTest::addColumn<bool>("bound");
    QTest::addColumn<QString>("refusedName");
    QTest::newRow("no slot bound") << false << QString();
    QTest::newRow("bound, never opened") << true << QString();
    QTest::newRow("bound, open refused") << true << QString("/dev/null");
}

void SerialFrontTest::notOpen()
{
    QFETCH(bool, bound);
    QFETCH(QString, refusedName);
    SerialChannel slot;
    Serial serial;
    if (bound)
        serial.bindHandleSlot(&slot);
    if (!refusedName.isEmpty())
        QVERIFY(!serial.openPort(refusedName, 9600));

    const unsigned char data[2] = {0xAA, 0x55};
    unsigned char buffer[2];
    QCOMPARE(serial.writeBytes(data, 2), -1);
    QCOMPARE(serial.readBytes(buffer, 2), 0);
    QVERIFY(!serial.setBaudRate(115200));
    QCOMPARE(serial.purgeBuffers(1, 1), 0);
    QCOMPARE(serial.closePort(), 1);
}

void SerialFrontTest::openThroughBoundSlot()
{
    PtyPeer peer;
    SerialChannel slot;
    Serial serial;
    serial.bindHandleSlot(&slot);
    QVERIFY(serial.openPort(QString::fromStdString(peer.path()), 9600));
    QVERIFY(slot.isOpen());
    const unsigned char frame[4] = {0xAA, 0x01, 0x02, 0x03};
    QCOMPARE(serial.writeBytes(frame, 4), 4);
    QCOMPARE(peer.receive(), QByteArray("\xAA\x01\x02\x03", 4));
    QCOMPARE(serial.closePort(), 1);
    QVERIFY(!slot.isOpen());
}

void SerialFrontTest::stopRequest()
{
    PtyPeer peer;
    SerialChannel slot;
    StoppableSerial serial;
    serial.bindHandleSlot(&slot);
    QVERIFY(serial.openPort(QString::fromStdString(peer.path()), 9600));
    serial.requestStop();
    const unsigned char frame[2] = {0xAA, 0x55};
    unsigned char buffer[1];
    QVERIFY_EXCEPTION_THROWN(serial.writeBytes(frame, 2), JobInterrupted);
    QVERIFY_EXCEPTION_THROWN(serial.readBytes(buffer, 1), JobInterrupted);
    QVERIFY_EXCEPTION_THROWN(serial.purgeBuffers(1, 1), JobInterrupted);
    QVERIFY_EXCEPTION_THROWN(serial.setBaudRate(115200), JobInterrupted);
    QVERIFY(peer.receive().isEmpty());

    serial.honourStop(false);
    QCOMPARE(serial.writeBytes(frame, 2), 2);
    QCOMPARE(peer.receive(), QByteArray("\xAA\x55", 2));
    // Closing is never refused: the port must be let go.
    serial.honourStop(true);
    QCOMPARE(serial.closePort(), 1);
    QVERIFY(!slot.isOpen());
}

// A port that has failed for good ends the exchange under way at once, as a stop does; the
// closing frames still go out as far as the port lets them, without the exception.
void SerialFrontTest::lostPort()
{
    VirtualLine line;
    Talker talker(line);
    SerialChannel slot(line);
    StoppableSerial serial;
    serial.usePlatform(line);
    serial.bindHandleSlot(&slot);
    QVERIFY(serial.openPort(QString::fromStdString(line.portName()), 115200));
    line.unplug(VirtualLine::Unplug::Fails);
    const unsigned char frame[2] = {0xAA, 0x55};
    unsigned char buffer[1];
    const auto start = line.time();
    QVERIFY_EXCEPTION_THROWN(serial.readBytes(buffer, 1), PortLost);
    QVERIFY(line.time() == start);
    QVERIFY_EXCEPTION_THROWN(serial.writeBytes(frame, 2), PortLost);
    serial.honourStop(false);
    QCOMPARE(serial.writeBytes(frame, 2), -1);
    QCOMPARE(serial.closePort(), 1);
}

// After a wait that ended without its answer, the next two sends each let what has come go
// first; the third keeps it, as it may be that send's own answer.
void SerialFrontTest::lateAnswersLetGoForTwoSends()
{
    VirtualLine line;
    Talker talker(line);
    SerialChannel slot(line);
    Serial serial;
    serial.usePlatform(line);
    serial.bindHandleSlot(&slot);
    QVERIFY(serial.openPort(QString::fromStdString(line.portName()), 115200));
    serial.answerOverdue();
    for (const bool letGo : {true, true, false}) {
        talker.say();
        line.runUntil(line.time() + std::chrono::milliseconds(200));
        serial.discardLateAnswers();
        QCOMPARE(line.inputQueued(nullptr), letGo ? 0 : 1);
        serial.purgeBuffers(0, 1);
    }
    // Without an overdue answer, nothing is waited for.
    talker.say();
    const auto start = line.time();
    serial.discardLateAnswers();
    QVERIFY(line.time() == start);
}

QTEST_GUILESS_MAIN(SerialFrontTest)
#include "tst_serial_front.moc"
