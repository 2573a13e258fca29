/*
 * Checks the text of the port table and the order of the ports listed. The table rows hand
 * ready-made records to formatPortTable and compare the whole result, so padding and line ends
 * count too. The last test asks the running system for records and for names, with two extra ports
 * set through the environment, and holds the two lists against each other.
 */
#include "engine/port_list.h"

#include <QtTest>

// Lets the test table store such a list and QFETCH take it out again.
Q_DECLARE_METATYPE(QList<PortRecord>)

class TestPortList : public QObject
{
    Q_OBJECT
private slots:
    void table_data();
    void table();
    void extraPortsFollowTheSystemsOwn();
};

void TestPortList::table_data()
{
    QTest::addColumn<QList<PortRecord>>("ports");
    QTest::addColumn<QString>("expected");

    // A column is as wide as its widest cell, heading included, with two spaces between columns
    // and no padding after the last.
    QTest::newRow("no port: the header alone")
        << QList<PortRecord>{} << QStringLiteral("PORT  DESCRIPTION  MAKER  VID  PID  SERIAL\n");

    // Three adapters of one make: only the serial number tells them apart.
    QTest::newRow("three adapters of one make")
        << QList<PortRecord>{
               {"ttyUSB0", "FT232R USB UART", "FTDI", 0x0403, 0x6001, "A50285BI"},
               {"ttyUSB1", "FT232R USB UART", "FTDI", 0x0403, 0x6001, "A9GJK7Q1"},
               {"ttyUSB10", "FT232R USB UART", "FTDI", 0x0403, 0x6001, "AB0JX2MC"},
           }
        << QStringLiteral("PORT      DESCRIPTION      MAKER  VID   PID   SERIAL\n"
                          "ttyUSB0   FT232R USB UART  FTDI   0403  6001  A50285BI\n"
                          "ttyUSB1   FT232R USB UART  FTDI   0403  6001  A9GJK7Q1\n"
                          "ttyUSB10  FT232R USB UART  FTDI   0403  6001  AB0JX2MC\n");

    // An unset id prints as a dash, while a set one is padded to four hex digits: 0x1a gives 001a.
    QTest::newRow("unknown fields and small ids")
        << QList<PortRecord>{
               {"ttyS0", "", "", {}, {}, ""},
               {"ttyACM0", "CDC", "Acme", 0x1a, 0x2, ""},
           }
        << QStringLiteral("PORT     DESCRIPTION  MAKER  VID   PID   SERIAL\n"
                          "ttyS0    -            -      -     -     -\n"
                          "ttyACM0  CDC          Acme   001a  0002  -\n");

    // A device picks its own texts: a line break or an escape must not make a second row.
    QTest::newRow("control characters in a device's texts")
        << QList<PortRecord>{{"ttyUSB0", "Cable\nA\x1b[2J", " \t", 0x0403, 0x6015, "X\rY"}}
        << QStringLiteral("PORT     DESCRIPTION  MAKER  VID   PID   SERIAL\n"
                          "ttyUSB0  Cable A [2J  -      0403  6015  X Y\n");

    // Each bold letter takes two UTF-16 units, so the description has 9 characters in 12 units.
    // Width counts characters: the column stays at the heading's 11, and four spaces follow the
    // text.
    QTest::newRow("letters beyond ASCII and beyond the first plane")
        << QList<PortRecord>{{"ttyUSB0", QStringLiteral("Câble 𝐔𝐒𝐁"), "Société", 0x0403, 0x6001,
                              ""}}
        << QStringLiteral("PORT     DESCRIPTION  MAKER    VID   PID   SERIAL\n"
                          "ttyUSB0  Câble 𝐔𝐒𝐁    Société  0403  6001  -\n");
}

void TestPortList::table()
{
    QFETCH(QList<PortRecord>, ports);
    QFETCH(QString, expected);
    QCOMPARE(formatPortTable(ports), expected);
}

// --list-ports and --list-ports --long name the same ports in the same order.
void TestPortList::extraPortsFollowTheSystemsOwn()
{
    qputenv("TARNEX_EXTRA_PORTS", "/tmp/camsim-a:/tmp/camsim-b");
    const QList<PortRecord> ports = availablePortRecords();
    const QStringList names = availablePortNames();
    // Unset before the first check, since a failing QCOMPARE returns at once and would leave the
    // variable set.
    qunsetenv("TARNEX_EXTRA_PORTS");
    // The system's own ports differ between machines, so only the tail is compared with fixed
    // names.
    QCOMPARE(names.mid(names.size() - 2), (QStringList{"/tmp/camsim-a", "/tmp/camsim-b"}));
    QCOMPARE(ports.size(), names.size());
    // The sizes are equal by now, so the index fits both lists.
    for (int i = 0; i < ports.size(); ++i)
        QCOMPARE(ports.at(i).name, names.at(i));
    const PortRecord &extra = ports.last();
    QVERIFY(extra.description.isEmpty() && extra.manufacturer.isEmpty() && !extra.vendorId &&
            !extra.productId && extra.serialNumber.isEmpty());
}

QTEST_GUILESS_MAIN(TestPortList)
#include "tst_port_list.moc"
