// The Qt-facing front that the protocols derive from: its not-open results, that it really
// reaches the port through the slot it is bound to, and how it ends a job that is asked to stop.
#include "serial/channel.h"
#include "serial/serial.h"
#include "tests/support/pty_peer.h"

#include <QTest>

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

QTEST_GUILESS_MAIN(SerialFrontTest)
#include "tst_serial_front.moc"
