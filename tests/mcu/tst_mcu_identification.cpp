/*
 * Checks how a boot loader's identification reply is parsed, matched to a known part and turned
 * into text. Small builders make replies for the protocol families, and a bench device sends one
 * of them when the tool asks. read_mcu_info() stores the result in the shared
 * MasterMotor::bootloaderInfo, from which summary(), device_description() and print_mcu_info()
 * then work, so the reading has to come first. The device lookup test skips the line and sets that
 * shared state itself.
 */
#include "mcu_fixture.h"
#include "output_capture.h"

#include <QtTest>

// Lets Bytes be used as a test data column, which goes through QVariant.
Q_DECLARE_METATYPE(Bytes)

namespace {

// The identification fields a test looks at, in one line.
QString summary()
{
    const BootloaderInfo &info = MasterMotor::bootloaderInfo;
    QString text = QStringLiteral("v%1 read %2 crc %3 sdid %4 rev %5 blocks")
                       .arg(info.protocolVersion, 2, 16, QChar('0'))
                       .arg(int(info.readSupported))
                       .arg(int(info.crcActive))
                       .arg(info.sdid, 0, 16)
                       .arg(info.revision);
    // The limit of six keeps a wrong block count from running the loop through the arrays.
    for (uint32_t i = 0; i < info.blockCount && i < 6; ++i)
        text += QStringLiteral(" %1-%2/%3/%4")
                    .arg(info.blockStart[i], 0, 16)
                    .arg(info.blockEnd[i], 0, 16)
                    .arg(info.eraseBlockSize[i], 0, 16)
                    .arg(info.writeBlockSize[i], 0, 16);
    return text + QStringLiteral(" tables %1/%2 '%3'")
                      .arg(info.newVectorTable, 0, 16)
                      .arg(info.originalVectorTable, 0, 16)
                      .arg(QString::fromLatin1(info.versionString));
}

// A Kinetis reply with one block and the given identification register.
InfoReply kinetis(uint32_t sdid, const std::string &version = "KBL")
{
    // 0xC9 is protocol version 9 with the read flag 0x80 and the CRC flag 0x40. The reply is
    // returned open, so that each row can choose between bytes() and withCrc().
    InfoReply reply(0xC9);
    // After the SDID come the block count and then, for the block, start, end, erase size and
    // write size. The end address here is already the last byte of the block, 0x7FFFF.
    reply.field(sdid, 4).field(1, 4).field(0, 4).field(0x7FFFF, 4).field(0x800, 4).field(4, 4);
    reply.field(0x8000, 4).field(0, 4).text(version);
    return reply;
}

InfoReply largeS08()
{
    // 0x4A is version 0x0A with the CRC flag and without the read flag.
    InfoReply reply(0x4A);
    reply.field(0x10, 1).field(0x15, 1).field(1, 1);
    // Addresses take three bytes because the end, 0x10000, does not fit in two. The reply gives
    // the address after the block, while the parsed end is the last byte, 0xFFFF.
    reply.field(0x8000, 3).field(0x10000, 3, 0xFFFF);
    reply.field(0x7FC0, 2).field(0xFFC0, 2).field(0x400, 2).field(0x100, 2).text("LS08");
    return reply;
}

InfoReply s08(uint8_t high, uint8_t low, uint32_t count)
{
    // The upper four bits of the first byte are the revision and the remaining twelve bits the
    // SDID: 0x20, 0x12 gives revision 2 and SDID 0x012.
    InfoReply reply(0x82);
    reply.field(high, 1).field(low, 1).field(count, 1);
    // Blocks lie 0x100 apart and are 0x80 long. For i = 1 the reply carries 0x1180 and 0x1200 -
    // 0x80 + 0x80, read back as 1180-11ff; a count of 0 adds no address fields.
    for (uint32_t i = 0; i < count; ++i)
        reply.field(0x1080 + 0x100 * i, 2).field(0x1100 + 0x100 * i, 2, 0x10FF + 0x100 * i);
    // The order is new vector table, original vector table, erase size, write size, then the
    // version text.
    reply.field(0xFDC0, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("S08 BL 2.1");
    return reply;
}

InfoReply coldFire(uint8_t high, uint8_t low)
{
    // The SDID is packed as in the S08 replies, but the block count and the addresses take four
    // bytes, and the block end 0x1FFFF is inclusive.
    InfoReply reply(0xC4);
    reply.field(high, 1).field(low, 1).field(1, 4).field(0x400, 4).field(0x1FFFF, 4);
    reply.field(0x400, 4).field(0x400, 4).field(0x400, 4).field(4, 4).text("CF 1");
    return reply;
}

// The placeholders are the reported version and its family name, the SDID, then the version and
// family that belong to that SDID. The SDID is passed in as text because its width differs between
// the rows: 012 in one, 00000C01 in the other.
const char kMismatch[] =
    "\n\nWARNING! The protocol version [0x%1] (%2) does not match the one associated\nwith the "
    "device with following SDID [0x%3].\nProtocol version for given SDID should be [0x%4] "
    "(%5).\nContinuing with reported protocol version anyway.\n\nSomething is screwed up, "
    "please report!\n\n\n";

} // namespace

class TestMcuIdentification : public QObject
{
    Q_OBJECT
private slots:
    void identify_data();
    void identify();
    void identifyPause_data();
    void identifyPause();
    void findDevice_data();
    void findDevice();
    void kinetisDescription_data();
    void kinetisDescription();
    void report_data();
    void report();
};

// A row holds the reply, the return value, the expected summary() line and the exact text on
// standard error. Rows that fail leave the summary empty, since it is compared on success alone.
void TestMcuIdentification::identify_data()
{
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QByteArray>("errors");

    QTest::newRow("Kinetis with read and CRC")
        << kinetis(0x21003005).withCrc() << 0
        << "v09 read 1 crc 1 sdid 21003005 rev 3 blocks 0-7ffff/800/4 tables 8000/0 'KBL'"
        << QByteArray();
    // The first byte 0x82 carries the read flag but not the CRC flag, so the summary shows read 1
    // and crc 0, and the reply is sent without a checksum.
    QTest::newRow("S08 without read or CRC")
        << s08(0x20, 0x12, 2).bytes() << 0
        << "v02 read 1 crc 0 sdid 12 rev 2 blocks 1080-10ff/200/40 1180-11ff/200/40 tables "
           "fdc0/ffc0 'S08 BL 2.1'"
        << QByteArray();
    {
        // With neither flag set the first byte is the bare version, 0x02. The reported end 0xFF00
        // is the address after the block, hence feff in the summary.
        InfoReply plain(0x02);
        plain.field(0x00, 1).field(0x03, 1).field(1, 1).field(0xC000, 2).field(0xFF00, 2);
        plain.field(0xFDC0, 2).field(0xFFC0, 2).field(0x200, 2).field(0x40, 2).text("");
        QTest::newRow("S08 without read support")
            << plain.bytes() << 0
            << "v02 read 0 crc 0 sdid 3 rev 0 blocks c000-feff/200/40 tables fdc0/ffc0 ''"
            << QByteArray();
    }
    QTest::newRow("large S08 block ending at 0x10000")
        << largeS08().withCrc() << 0
        << "v0a read 0 crc 1 sdid 15 rev 1 blocks 8000-ffff/400/100 tables 7fc0/ffc0 'LS08'"
        << QByteArray();
    // SDID 0x012 belongs to an S08 part, yet the reply says version 4. The mismatch produces a
    // warning and not a failure: the result is 0 and the reported version is kept.
    QTest::newRow("ColdFire reporting an S08 part")
        << coldFire(0x30, 0x12).withCrc() << 0
        << "v04 read 1 crc 1 sdid 12 rev 3 blocks 400-1ffff/400/4 tables 400/400 'CF 1'"
        << QString(kMismatch).arg("04", "ColdFire", "012", "02", "S08").toLatin1();
    QTest::newRow("S08 reporting a ColdFire part")
        << s08(0x0C, 0x01, 1).bytes() << 0
        << "v02 read 1 crc 0 sdid c01 rev 0 blocks 1080-10ff/200/40 tables fdc0/ffc0 'S08 BL 2.1'"
        << QString(kMismatch).arg("02", "S08", "00000C01", "04", "ColdFire").toLatin1();
    QTest::newRow("unknown part")
        << s08(0x00, 0xFF, 1).bytes() << 0
        << "v02 read 1 crc 0 sdid ff rev 0 blocks 1080-10ff/200/40 tables fdc0/ffc0 'S08 BL 2.1'"
        << QByteArray("\n\nWARNING! The SDID of the device [0x0FF] is not (yet) supported!\nCheck "
                      "AN2295SW for update!\n\n");
    {
        // The stored version string is cut to 39 characters, but the long reply must still be
        // accepted with its CRC.
        const std::string sixty(60, 'v');
        QTest::newRow("60-character version string")
            << kinetis(0x21003005, sixty).withCrc() << 0
            << "v09 read 1 crc 1 sdid 21003005 rev 3 blocks 0-7ffff/800/4 tables 8000/0 '" +
                   QString(39, 'v') + "'"
            << QByteArray();
    }
    {
        InfoReply old(0xC8);
        old.field(0x00, 1).field(0x00, 1).field(1, 4).field(0, 4).field(0x3FFFF, 4);
        old.field(0x4000, 4).field(0, 4).field(0x400, 4).field(4, 4).text("K");
        QTest::newRow("old Kinetis protocol")
            << old.withCrc() << 0
            << "v08 read 1 crc 1 sdid 0 rev 0 blocks 0-3ffff/400/4 tables 4000/0 'K'"
            << QByteArray("\n\nWARNING! The The device is using old style of Kinetis protocol. "
                          "Please update device with latest sw of AN2295!");
    }
    {
        // This reply has neither SDID nor block count, so both SDID and revision are expected as
        // 0. The end address 0xFDFF is inclusive.
        InfoReply hc08(0x01);
        hc08.field(0x8000, 2).field(0xFDFF, 2).field(0xFC00, 2).field(0xFFDC, 2);
        // The eight data bytes are split into two four-byte fields, 0x01020304 and 0x05060708.
        hc08.field(0x40, 2).field(0x40, 2).field(0x0102030405060708ull >> 32, 4);
        hc08.field(0x05060708, 4).text("HC08");
        QTest::newRow("HC08")
            << hc08.bytes() << 0
            << "v01 read 0 crc 0 sdid 0 rev 0 blocks 8000-fdff/40/40 tables fc00/ffdc 'HC08'"
            << QByteArray();
    }
    // A checksum mismatch has its own result, -2, apart from the -1 of the replies refused below.
    QTest::newRow("reply CRC wrong") << largeS08().withCrc(1) << -2 << QString() << QByteArray();
    // The replies with 0 and 7 blocks are complete and consistent with their counts, so it is the
    // count itself that is refused.
    QTest::newRow("block count 0") << s08(0x00, 0x12, 0).bytes() << -1 << QString() << QByteArray();
    QTest::newRow("block count 7") << s08(0x00, 0x12, 7).bytes() << -1 << QString() << QByteArray();
    {
        InfoReply twoBlocks(0x48);
        twoBlocks.field(0, 1).field(0, 1).field(2, 4);
        QTest::newRow("old Kinetis with two blocks")
            << twoBlocks.bytes() << -1 << QString() << QByteArray();
    }
    {
        // Eight bytes cover the version, three one-byte fields, the three-byte start address and
        // one byte of the end address, so the reply breaks off inside a field.
        Bytes cut = largeS08().withCrc();
        cut.resize(8);
        QTest::newRow("reply cut short") << cut << -1 << QString() << QByteArray();
    }
    QTest::newRow("unknown protocol version")
        << Bytes{0x05} << -1 << QString()
        << QByteArray("\n\nERROR! Unknown protocol version: [0x05,0x09]! \nCheck AN2295SW for "
                      "update!\n\n");
}

// The reply is set to follow the first byte from the tool. Whatever the outcome, the tool must
// have sent the single request byte 'I' and no more.
void TestMcuIdentification::identify()
{
    QFETCH(Bytes, reply);
    QFETCH(int, result);
    QFETCH(QString, fields);
    QFETCH(QByteArray, errors);
    McuBench bench;
    bench.device.answer(1, reply);
    int got = 0;
    const Printed printed = capturePrinted([&] { got = bench.worker.read_mcu_info(); });
    QCOMPARE(got, result);
    QCOMPARE(bench.device.received(), Bytes{'I'});
    QCOMPARE(printed.err, errors);
    if (result == 0) {
        QCOMPARE(summary(), fields);
        // Index 6 lies past the blocks a reply can fill. It must hold the fixed range 0 to
        // 0x3FFFFF whatever the device reported.
        QCOMPARE(MasterMotor::bootloaderInfo.blockStart[6], 0u);
        QCOMPARE(MasterMotor::bootloaderInfo.blockEnd[6], 0x3FFFFFu);
    }
}

// A boot loader may still be sending after its calibration answer: what has come by the end of
// the 2 ms pause before the request is discarded, what comes after it is read as the reply.
void TestMcuIdentification::identifyPause_data()
{
    // Arrival times are in microseconds, so ms(2) + 1 is 2001. The rows sit on both sides of the
    // limit: a byte at exactly 2000 is still discarded, one at 2001 is read.
    QTest::addColumn<qint64>("strayAt");
    QTest::addColumn<bool>("identified");
    QTest::newRow("stray byte at 1 ms") << ms(1) << true;
    QTest::newRow("stray byte as the pause ends") << ms(2) << true;
    QTest::newRow("stray byte 1 us after the pause") << ms(2) + 1 << false;
    QTest::newRow("stray byte at 3 ms") << ms(3) << false;
}

void TestMcuIdentification::identifyPause()
{
    QFETCH(qint64, strayAt);
    QFETCH(bool, identified);
    McuBench bench;
    // 05 is no protocol version: taken for the reply's first byte, it fails the identification.
    bench.device.arriveAt(bench.at(strayAt), {0x05});
    // The 5 ms delay puts the real reply behind the latest stray byte, so a stray that survives
    // the discard is read first.
    bench.device.answer(1, s08(0x20, 0x12, 1).bytes(), std::chrono::milliseconds(5));
    int got = 0;
    capturePrinted([&] { got = bench.worker.read_mcu_info(); });
    QCOMPARE(got == 0, identified);
    // A failure may come before the request has crossed.
    bench.line.runUntil(bench.line.time() + std::chrono::milliseconds(1));
    QCOMPARE(bench.device.received(), Bytes{'I'});
    // The request leaves exactly when the pause ends and is complete at the device one byte time
    // later.
    QCOMPARE(bench.micros(bench.device.chunks().front().at), ms(2) + kByte);
}

void TestMcuIdentification::findDevice_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<uint>("sdid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("partVersion");
    QTest::addColumn<uint>("skipStart");
    QTest::addColumn<uint>("skipEnd");
    // This value in both skip columns means that the part has no address range to leave out.
    const uint none = 0xFFFFFFFF;
    QTest::newRow("first of two rows")
        << 2 << 0x003u << "MC9S08(RC/RD/RE)(8/16)" << 2 << none << none;
    QTest::newRow("skip range") << 2 << 0x012u << "MC9S08AC(8/16)" << 2 << 0xFFBCu << 0xFFBEu;
    QTest::newRow("long S08 skip range")
        << 6 << 0x026u << "MC9S08(LL/LH)(36/64)" << 6 << 0xFFACu << 0xFFAFu;
    QTest::newRow("last row") << 4 << 0x093u << "MCF52268(AG80,VN80)(512)" << 4 << none << none;
    QTest::newRow("unknown") << 2 << 0x0FFu << "unknown derivative" << 0xFFFF << none << none;
    // SDID 0x012 is an S08 part under version 2, as above, but under version 9 the protocol alone
    // decides. Version 8 in the next row also leads to the entry with version 9.
    QTest::newRow("Kinetis, whatever the SDID") << 9 << 0x012u << "Kinetis" << 9 << none << none;
    QTest::newRow("old Kinetis") << 8 << 0x000u << "Kinetis" << 9 << none << none;
}

void TestMcuIdentification::findDevice()
{
    QFETCH(int, version);
    QFETCH(uint, sdid);
    QFETCH(QString, name);
    QFETCH(int, partVersion);
    QFETCH(uint, skipStart);
    QFETCH(uint, skipEnd);
    // The lookup takes just the SDID as argument and gets the protocol version from the shared
    // info, so that has to be set first. Starting from a fresh structure keeps values of earlier
    // tests out.
    MasterMotor::bootloaderInfo = BootloaderInfo{};
    MasterMotor::bootloaderInfo.protocolVersion = version;
    const DeviceEntry &entry = MasterMotor::find_device(sdid);
    QCOMPARE(QString(entry.name), name);
    QCOMPARE(int(entry.protocolVersion), partVersion);
    QCOMPARE(uint(entry.skipStart), skipStart);
    QCOMPARE(uint(entry.skipEnd), skipEnd);
}

void TestMcuIdentification::kinetisDescription_data()
{
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QByteArray>("notice");
    // In 0x21003005 the leading digits 2 and 1 give K21, the third digit 0 the K series, the fifth
    // digit 3 the revision and the last digit 5 the 64-pin package.
    QTest::newRow("K family")
        << kinetis(0x21003005).withCrc()
        << "Kinetis K21 [USB tamper detect]\n SDID: 0x21003005 [KBL] rev:3\n Package: 64-pin."
        << QByteArray();
    // With the leading digits zero, the name comes from the low part of the SDID. The missing
    // space after "SDID:" belongs to the expected text.
    QTest::newRow("K family 0, named by its SDID")
        << kinetis(0x00000034).withCrc()
        << "K4x Family or K2x Family (with tamper)\n SDID:0x00000034 [KBL] rev:0\n Package: "
           "48-pin."
        << QByteArray();
    // The third digit 1 selects the L series. The fourth, 6, gives the SRAM size as 0.5 kB doubled
    // six times, 32 kB; the 0 in the next row gives 0.5 kB.
    QTest::newRow("L family") << kinetis(0x25161008).withCrc()
                              << "Kinetis L25 [USB advanced analog]\n SDID: 0x25161008 [KBL] "
                                 "rev:1\n SRAM: 32 kB\n Package: 100-pin."
                              << QByteArray();
    QTest::newRow("L subfamily beyond the table")
        << kinetis(0x19100000).withCrc()
        << "Kinetis L19\n SDID: 0x19100000 [KBL] rev:0\n SRAM: 0.5 kB\n Package: 16-pin."
        << QByteArray();
    // The M series places its fields differently: in 0x3430420B the fifth digit 4 is the SRAM
    // size, 0.5 kB doubled four times, and the sixth digit 2 is the revision.
    QTest::newRow("M family") << kinetis(0x3430420B).withCrc()
                              << "Kinetis M34 [Segment LCD 4 AFE enabled]\n SDID: 0x3430420B "
                                 "[KBL] rev:2\n SRAM: 8 kB\n Package: Reserved."
                              << QByteArray();
    const QByteArray unrecognised = "This is not recognized series of Kinetis device. Becareful "
                                    "to use the tool with this device.";
    // The revision 4294967295 is -1 printed as an unsigned 32-bit number; it appears for series
    // whose layout is not decoded.
    QTest::newRow("series 5")
        << kinetis(0x00500000).withCrc()
        << "Kinetis Wxx\n SDID: 0x00500000 [KBL] rev:4294967295\n SRAM: Unknown\n Package: "
           "Unknown."
        << unrecognised;
    QTest::newRow("series 6")
        << kinetis(0x00600000).withCrc()
        << "Kinetis Vxx\n SDID: 0x00600000 [KBL] rev:4294967295\n SRAM: Unknown\n Package: "
           "Unknown."
        << unrecognised;
    QTest::newRow("series 2") << kinetis(0x00200000).withCrc() << "Kinetis - Unknown version."
                              << unrecognised;
    InfoReply old(0x08);
    old.field(0, 1).field(0, 1).field(1, 4).field(0, 4).field(0xFFFF, 4).field(0x4000, 4);
    old.field(0, 4).field(0x400, 4).field(4, 4).text("K");
    QTest::newRow("old protocol") << old.bytes() << "Kinetis - Old version of protocol."
                                  << QByteArray();
}

void TestMcuIdentification::kinetisDescription()
{
    QFETCH(Bytes, reply);
    QFETCH(QString, description);
    QFETCH(QByteArray, notice);
    McuBench bench;
    bench.device.answer(1, reply);
    // Starting at -1 means that a call which never assigned a result could not pass as success.
    int got = -1;
    const Printed printed = capturePrinted([&] { got = bench.worker.read_mcu_info(); });
    QCOMPARE(got, 0);
    QCOMPARE(QString(MasterMotor::device_description('\n')), description);
    // The notice is expected from the reading itself, as device_description() runs after the
    // capture has ended.
    QCOMPARE(printed.out, notice);
}

void TestMcuIdentification::report_data()
{
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<QByteArray>("report");
    {
        InfoReply hc08(0x01);
        hc08.field(0x8000, 2).field(0xFDFF, 2).field(0xFC00, 2).field(0xFFDC, 2);
        hc08.field(0x40, 2).field(0x40, 2).field(0x01020304, 4).field(0x05060708, 4).text("HC08");
        QTest::newRow("HC08") << hc08.bytes()
                              << QByteArray("\nBootloader protocol version: 0x01 (HC08, read "
                                            "command NOT supported)\nCRC protocol NOT "
                                            "supported)\nBootloader version string: "
                                            "HC08\nAvailable flash memory: "
                                            "0x8000-0xFDFF\nErase block size:  64 bytes\nWrite "
                                            "block size:  64 bytes\nOriginal vector table: "
                                            "0xFFDC\nBootloader user table: 0xFC00\nBootloader "
                                            "data (hex): 01 02 03 04 05 06 07 08 \n");
    }
    // Sizes are printed in decimal, padded to three places: 0x200 becomes 512 and 0x40 becomes "
    // 64". Each vector table is shown as a range of 64 bytes, 0xFFC0-0xFFFF and 0xFDC0-0xFDFF.
    QTest::newRow("S08") << s08(0x20, 0x12, 2).bytes()
                         << QByteArray(
                                "\nBootloader protocol version: 0x02 (S08, read command "
                                "supported)\nCRC protocol NOT supported)\nBootloader version "
                                "string: S08 BL 2.1\nSystem device ID: 0x012 [MC9S08AC(8/16)] "
                                "rev. 2\nNumber of memory blocks: 2\nMemory block #1: "
                                "0x1080-0x10FF\nMemory block #2: 0x1180-0x11FF\nErase block "
                                "size: 512 bytes\nWrite block size:  64 bytes\nOriginal vector "
                                "table: 0xFFC0-0xFFFF\nNew vector table:      0xFDC0-0xFDFF\n");
    // Block addresses have six digits here, against four for the plain S08, and the vector tables
    // appear as single addresses.
    QTest::newRow("large S08")
        << largeS08().withCrc()
        << QByteArray("\nBootloader protocol version: 0x0A (large S08, read command NOT "
                      "supported)\nCRC protocol supported)\nBootloader version string: "
                      "LS08\nSystem device ID: 0x015 [MC9S08QE(64/96/128)] rev. 1\nNumber of "
                      "memory blocks: 1\nMemory block #1: 0x008000-0x00FFFF\nErase block size: "
                      "1024 bytes\nWrite block size: 256 bytes\nOriginal vector table: "
                      "0xFFC0\nBootloader user table: 0x7FC0\n");
    QTest::newRow("ColdFire")
        << coldFire(0x3C, 0x2F).withCrc()
        << QByteArray("\nBootloader protocol version: 0x04 (ColdFire, read command "
                      "supported)\nCRC protocol supported)\nBootloader version string: CF "
                      "1\nSystem device ID: 0xC2F [MCF51CN(64/128)] rev. 3\nNumber of memory "
                      "blocks: 1\nMemory block #1: 0x00000400-0x0001FFFF\nErase block size: "
                      "1024 bytes\nWrite block size:   4 bytes\nOriginal vector table: "
                      "0x00000000-0x000003FF\nNew vector table: 0x00000400-0x000007FF\n");
    {
        // Two blocks with different erase and write sizes show that the sizes are printed for each
        // block and not once for the device. The tables span 0x400 bytes, so the new one runs from
        // 0x8000 to 0x83FF.
        InfoReply two(0xC9);
        two.field(0x21003005, 4).field(2, 4);
        two.field(0, 4).field(0x7FFFF, 4).field(0x800, 4).field(4, 4);
        two.field(0x10000000, 4).field(0x1000FFFF, 4).field(0x400, 4).field(8, 4);
        two.field(0x8000, 4).field(0, 4).text("KBL");
        QTest::newRow("Kinetis")
            << two.withCrc()
            << QByteArray("\nBootloader protocol version: 0x09 (Kinetis, read command "
                          "supported)\nCRC protocol supported)\nBootloader version string: "
                          "KBL\nKinetis K21 [USB tamper detect]\n SDID: 0x21003005 [KBL] rev:3\n "
                          "Package: 64-pin.\nNumber of memory blocks: 2\nMemory block #1: "
                          "0x00000000-0x0007FFFF\nErase block size: 2048 bytes\nWrite block "
                          "size:   4 bytes\n\nMemory block #2: 0x10000000-0x1000FFFF\nErase "
                          "block size: 1024 bytes\nWrite block size:   8 bytes\n\nOriginal "
                          "vector table: 0x00000000-0x000003FF\nNew vector table: "
                          "0x00008000-0x000083FF\n");
    }
}

void TestMcuIdentification::report()
{
    QFETCH(Bytes, reply);
    QFETCH(QByteArray, report);
    McuBench bench;
    bench.device.answer(1, reply);
    // Reading stays outside the capture, so that a notice printed while identifying cannot mix
    // with the report under test.
    QCOMPARE(bench.worker.read_mcu_info(), 0);
    const Printed printed = capturePrinted([&] { bench.worker.print_mcu_info(); });
    QCOMPARE(printed.out, report);
}

QTEST_GUILESS_MAIN(TestMcuIdentification)
#include "tst_mcu_identification.moc"
