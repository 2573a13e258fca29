// The Qt-facing front that the protocols derive from: its not-open results, and that it
// really reaches the port through the slot it is bound to.
#include "serial/channel.h"
#include "serial/serial.h"
#include "tests/support/pty_peer.h"

#include <QTest>

class SerialFrontTest : public QObject
{
    Q_OBJECT

private slots:
    void notOpen_data();
    void notOpen();
    void openThroughBoundSlot();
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

QTEST_GUILESS_MAIN(SerialFrontTest)
#include "tst_serial_front.moc"
