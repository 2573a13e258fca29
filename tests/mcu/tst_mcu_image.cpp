/*
 * Checks how MasterMotor finds the block of an address, fills its memory image, moves vectors to a
 * new table and reports which bytes are used. A case picks a named memory map, may place bytes as
 * if an image had been loaded, calls a static function and compares small windows of data and
 * presence marks with expected strings. Map and image are static members shared by the cases, so a
 * case has to choose its map first: that step also empties the image.
 */
#include "mcu/master_motor.h"
#include "output_capture.h"

#include <QtTest>

namespace {

// Both ends belong to the block: with 0x8000..0xFFFF, address 0x10000 is already outside.
struct Block {
    uint32_t start;
    uint32_t end;
};

void memoryMap(int version, std::initializer_list<Block> blocks, uint32_t newTable,
               uint32_t originalTable)
{
    BootloaderInfo &info = MasterMotor::bootloaderInfo;
    info = BootloaderInfo{};
    info.protocolVersion = version;
    info.blockCount = uint32_t(blocks.size());
    int k = 0;
    for (const Block &block : blocks) {
        info.blockStart[k] = block.start;
        info.blockEnd[k] = block.end;
        ++k;
    }
    // Index 6 is the area for vector addresses outside the blocks. Its offsets equal the
    // addresses, so 0xFFF8 is found at offset FFF8, and it spans 4 MiB.
    info.blockEnd[6] = 0x3FFFFF;
    info.newVectorTable = newTable;
    info.originalVectorTable = originalTable;
    MasterMotor::clear_image();
}

// The memory maps the cases run on, by name.
void namedMap(const QString &name)
{
    // The three large Kinetis maps sit around a limit of 0x400000 bytes per block:
    // 0x8000..0x407FFF is exactly that, 0x8008..0x408007 is the same size shifted by 8 bytes, and
    // 0x8000..0x408000 is one byte more. A new table at 0x407F00 has only 0x100 bytes left in its
    // block.
    if (name == "kinetis")
        memoryMap(0x09, {{0x8000, 0xFFFF}}, 0x8000, 0);
    else if (name == "kinetis 4 MiB")
        memoryMap(0x09, {{0x8000, 0x407FFF}}, 0x407F00, 0);
    else if (name == "kinetis unaligned")
        memoryMap(0x09, {{0x8008, 0x408007}}, 0x8008, 0);
    else if (name == "kinetis oversized")
        memoryMap(0x09, {{0x8000, 0x408000}}, 0x8000, 0);
    else if (name == "s08")
        memoryMap(0x02, {{0x1080, 0x10FF}, {0xC000, 0xFFAF}}, 0xFDC0, 0xFFF8);
    else if (name == "large s08")
        memoryMap(0x0A, {{0x4000, 0xFFAF}}, 0xFF00, 0xFFF8);
    else if (name.startsWith("hc08")) {
        memoryMap(0x01, {{0x8000, 0xFDFF}}, 0xFC00, name == "hc08 high table" ? 0xFFFF : 0xFFFC);
        const uint8_t first = name == "hc08 no data" ? 0x00 : 0xA1;
        const uint8_t data[8] = {first, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
        // Copied after memoryMap(), which would reset the data again.
        std::copy(std::begin(data), std::end(data), MasterMotor::bootloaderInfo.bootloaderData);
    } else if (name == "coldfire")
        memoryMap(0x04, {{0x400, 0x1FFFF}}, 0x800, 8);
    else
        QFAIL(qPrintable("no memory map " + name));
}

// "ADDR:HEX" puts bytes, "ADDR*COUNT" puts COUNT bytes counting up from 0, both as
// an image would.
void place(const QStringList &placements)
{
    for (const QString &p : placements) {
        const bool counted = p.contains('*');
        const QStringList parts = p.split(counted ? '*' : ':');
        const uint32_t at = parts[0].toUInt(nullptr, 16);
        const QByteArray bytes = counted ? QByteArray() : QByteArray::fromHex(parts[1].toLatin1());
        const int count = counted ? parts[1].toInt() : bytes.size();
        for (int i = 0; i < count; ++i) {
            // Looked up for each byte, so one placement may run from one area into another.
            const int area = MasterMotor::find_block(at + uint32_t(i));
            QVERIFY(area >= 0);
            const uint32_t offset = at + uint32_t(i) - MasterMotor::bootloaderInfo.blockStart[area];
            MasterMotor::memoryImage.setData(area, offset,
                                             counted ? uint8_t(i) : uint8_t(bytes[i]));
            // This mark reads as digit 1 in the windows; 0 is an unmarked byte and 2 one written
            // by the redirection.
            MasterMotor::memoryImage.setPresence(area, offset, MemoryImage::FromImage);
        }
    }
}

// "AREA:OFFSET:HEX:PRESENCE" — data and presence digits from there.
QString window(const QString &layout)
{
    const QStringList parts = layout.split(':');
    const int area = parts[0].toInt();
    const uint32_t offset = parts[1].toUInt(nullptr, 16);
    // The number of presence digits sets the length; the expected hex is not read. Area and offset
    // are passed through as text, so a result compared with its own layout can differ only in data
    // or marks. Hex in the layouts has to be upper case.
    const int count = parts[3].size();
    QByteArray data;
    QString presence;
    for (int i = 0; i < count; ++i) {
        data += char(MasterMotor::memoryImage.data(area, offset + uint32_t(i)));
        presence += QString::number(MasterMotor::memoryImage.presence(area, offset + uint32_t(i)));
    }
    return QStringList{parts[0], parts[1], QString(data.toHex().toUpper()), presence}.join(':');
}

// Byte i is the low byte of i * 7. As 7 is odd, 256 neighbouring bytes all differ, so data shifted
// by one byte or by a 16-byte line does not match.
QByteArray pattern(int length)
{
    QByteArray bytes(length, '\0');
    for (int i = 0; i < length; ++i)
        bytes[i] = char(i * 7);
    return bytes;
}

const QByteArray kAlready =
    "The S19 image also contains redirected vectors. The automatic redirection is skipped now.";

} // namespace

class TestMcuImage : public QObject
{
    Q_OBJECT
private slots:
    void findBlock_data();
    void findBlock();
    void loadImage_data();
    void loadImage();
    void redirectVectors_data();
    void redirectVectors();
    void usedRange();
    void clearRestoresTheErasedState();
};

void TestMcuImage::findBlock_data()
{
    QTest::addColumn<QString>("map");
    QTest::addColumn<uint>("address");
    QTest::addColumn<int>("area");
    // Area 6 is reached from different sides: below block 0 on Kinetis and ColdFire, while on S08
    // address 0 has no area and 0xFFF8 lies in area 6.
    QTest::newRow("Kinetis: below block 0") << "kinetis" << 0x7FFFu << 6;
    QTest::newRow("Kinetis: block 0 start") << "kinetis" << 0x8000u << 0;
    QTest::newRow("Kinetis: above block 0") << "kinetis" << 0x10000u << -1;
    QTest::newRow("S08: address 0") << "s08" << 0x0u << -1;
    QTest::newRow("S08: second block") << "s08" << 0xC000u << 1;
    QTest::newRow("S08: original vectors") << "s08" << 0xFFF8u << 6;
    QTest::newRow("S08: between the blocks, below the new table") << "s08" << 0x8000u << -1;
    QTest::newRow("S08: beyond the vector area") << "s08" << 0x400000u << -1;
    QTest::newRow("ColdFire: block 0 start") << "coldfire" << 0x400u << 0;
    QTest::newRow("ColdFire: vectors") << "coldfire" << 0x3FFu << 6;
}

void TestMcuImage::findBlock()
{
    QFETCH(QString, map);
    QFETCH(uint, address);
    QFETCH(int, area);
    namedMap(map);
    QCOMPARE(MasterMotor::find_block(address), area);
}

void TestMcuImage::loadImage_data()
{
    QTest::addColumn<QString>("map");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("windows"); // "AREA:OFFSET:HEX:PRESENCE"
    const QByteArray p = pattern(0x8010);
    const auto hex = [&](int from, int count) {
        return QString(p.mid(from, count).toHex().toUpper());
    };
    QTest::newRow("Kinetis: below block 0 to the vector area, the rest to block 0")
        << "kinetis" << 0x8010 << 0
        << QStringList{"6:0:" + hex(0, 2) + ":11", "6:7FFE:" + hex(0x7FFE, 2) + ":11",
                       "0:0:" + hex(0x8000, 2) + ":11", "0:F:" + hex(0x800F, 1) + "FF:10"};
    QTest::newRow("20 bytes: a line of 16 and one of 4")
        << "kinetis" << 20 << 0
        << QStringList{"6:0:" + hex(0, 20) + "FF:" + QString(20, '1') + "0"};
    QTest::newRow("nothing") << "kinetis" << 0 << 0 << QStringList{"6:0:FF:0"};
    QTest::newRow("S08: address 0 in no block") << "s08" << 16 << -1 << QStringList{"6:0:FF:0"};
    QTest::newRow("block of exactly 4 MiB")
        << "kinetis 4 MiB" << 0x8010 << 0 << QStringList{"0:F:" + hex(0x800F, 1) + ":1"};
    // Block 0x8008..0x408007: the line at 0x408000 would end 8 bytes past the area.
    QTest::newRow("line running past the end of its area")
        << "kinetis unaligned" << 0x408010 << -1
        << QStringList{"0:3FFFF7:" + QString(QByteArray(1, char(0x407FFF * 7)).toHex().toUpper()) +
                       ":1"};
    // The 16 bytes would fit below block 0, yet the load is refused with nothing stored, because
    // of the block's size.
    QTest::newRow("block larger than its area")
        << "kinetis oversized" << 16 << -1 << QStringList{"6:0:FF:0"};
}

void TestMcuImage::loadImage()
{
    QFETCH(QString, map);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(QStringList, windows);
    namedMap(map);
    const QByteArray bytes = pattern(length);
    int got = 0;
    const Printed printed = capturePrinted([&] {
        got = MasterMotor::load_image(reinterpret_cast<const uint8_t *>(bytes.constData()), length);
    });
    QCOMPARE(got, result);
    QCOMPARE(printed.err, QByteArray(result < 0 ? "Address out of range \n" : ""));
    for (const QString &w : windows)
        QCOMPARE(window(w), w);
}

void TestMcuImage::redirectVectors_data()
{
    // The area 6 windows check the source: after a redirection the vectors keep their data but
    // lose their marks, while a table that is already in the image leaves those marks in place.
    QTest::addColumn<QString>("map");
    QTest::addColumn<QStringList>("placed");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("windows");
    QTest::addColumn<QByteArray>("printed");

    // S08 new table at 0xFDC0 = block 1 offset 0x3DC0; vectors 0xFFF8..0xFFFF.
    QTest::newRow("S08: vectors copied to an empty table")
        << "s08" << QStringList{"FFF8:1122334455667788"} << 0
        << QStringList{"1:3DC0:1122334455667788FF:222222220", "6:FFF8:1122334455667788:00000000"}
        << QByteArray();
    QTest::newRow("S08: table already in the image")
        << "s08" << QStringList{"FFF8:1122334455667788", "FDC4:AABB"} << 0
        << QStringList{"1:3DC0:FFFFFFFFAABBFFFF:00001100", "6:FFF8:11223344:1111"}
        << "\n" + kAlready + "\n";
    // A two-byte entry counts as present when both its bytes are marked, as at 0xFDC4 above. Here
    // 0xFDC1 and 0xFDC3 are halves of two entries and get overwritten; vector bytes that were not
    // placed are copied as FF.
    QTest::newRow("S08: one byte of each table entry is not enough")
        << "s08" << QStringList{"FFF8:1122", "FDC1:AA", "FDC3:BB"} << 0
        << QStringList{"1:3DC0:1122FFFFFFFFFFFF:22222222"} << QByteArray();
    // Large S08: jump table at 0xFF00 = block 0 offset 0xBF00, highest vector first.
    QTest::newRow("large S08: jump table")
        << "large s08" << QStringList{"FFF8:1122334455667788"} << 0
        << QStringList{"0:BF00:CC7788CC5566CC3344CC1122FF:2222222222220",
                       "6:FFF8:1122334455667788:00000000"}
        << QByteArray();
    QTest::newRow("large S08: table already in the image")
        << "large s08" << QStringList{"FFF8:1122334455667788", "FF03:CC0000"} << 0
        << QStringList{"0:BF00:FFFFFFCC0000:000111"} << kAlready;
    // HC08: boot-loader data, then the jump table at 0xFC00 = block 0 offset 0x7C00.
    QTest::newRow("HC08: data, then jump table")
        << "hc08" << QStringList{"FFFC:11223344"} << 0
        << QStringList{"0:7C00:A1A2A3A4A5A6A7A8CC3344CC1122FF:222222222222220"} << QByteArray();
    QTest::newRow("HC08: data starting with 0 is left out")
        << "hc08 no data" << QStringList{"FFFC:11223344"} << 0
        << QStringList{"0:7C00:CC3344CC1122FF:2222220"} << QByteArray();
    // The data bytes are written here too, but with no vector to redirect they stay unmarked, as
    // the zeros show.
    QTest::newRow("HC08: original table above 0xFFFE")
        << "hc08 high table" << QStringList{} << 0
        << QStringList{"0:7C00:A1A2A3A4A5A6A7A8FF:000000000"} << QByteArray();
    // ColdFire: 8 bytes of vectors from 0, long jumps at 0x800 = block 0 offset 0x400.
    QTest::newRow("ColdFire: long jumps")
        << "coldfire" << QStringList{"0:0000100000002000"} << 0
        << QStringList{"0:400:4EF9000010004EF900002000FF:2222222222220", "6:0:00001000:0000"}
        << QByteArray();
    QTest::newRow("ColdFire: no vectors, nothing marked")
        << "coldfire" << QStringList{} << 0
        << QStringList{"0:400:4EF9FFFFFFFF4EF9FFFFFFFF:000000000000"} << QByteArray();
    // Kinetis: 1024 bytes from 0 to 0x8000 = block 0 offset 0.
    QTest::newRow("Kinetis: table copied")
        << "kinetis" << QStringList{"0*1024"} << 0
        << QStringList{"0:0:00010203:2222", "0:3FC:FCFDFEFFFF:22220", "6:0:00010203:0000"}
        << QByteArray();
    QTest::newRow("Kinetis: table already in the image")
        << "kinetis" << QStringList{"0*1024", "8200:01020304"} << 0
        << QStringList{"0:0:FFFF:00", "6:0:0001:11"} << kAlready;
    // 0x407F00 + 0x400 = 0x408300 is past the end at 0x407FFF; nothing is copied and the source
    // keeps its marks.
    QTest::newRow("Kinetis: table that would run past its area")
        << "kinetis 4 MiB" << QStringList{"0*1024"} << -1
        << QStringList{"0:3FFF00:FF:0", "6:0:00:1"} << QByteArray();
}

void TestMcuImage::redirectVectors()
{
    QFETCH(QString, map);
    QFETCH(QStringList, placed);
    QFETCH(int, result);
    QFETCH(QStringList, windows);
    QFETCH(QByteArray, printed);
    namedMap(map);
    // Comes after namedMap(), since placing needs the blocks and choosing a map empties the image.
    place(placed);
    const BootloaderInfo &info = MasterMotor::bootloaderInfo;
    int got = 0;
    const Printed output = capturePrinted([&] {
        got = MasterMotor::redirect_vectors(info.originalVectorTable, info.newVectorTable);
    });
    QCOMPARE(got, result);
    QCOMPARE(output.out, printed);
    for (const QString &w : windows)
        QCOMPARE(window(w), w);
}

void TestMcuImage::usedRange()
{
    namedMap("s08");
    uint32_t first = 0, end = 0;
    QVERIFY(!MasterMotor::used_range(1, first, end));
    place({"C010:01", "D000:0203"});
    QVERIFY(MasterMotor::used_range(1, first, end));
    // Both results are offsets in the block, the end being one past the last used byte: 0xC010
    // gives 0x10 and 0xD001 gives 0x1001 + 1.
    QCOMPARE(first, 0x10u);
    QCOMPARE(end, 0x1002u);
    QVERIFY(!MasterMotor::used_range(0, first, end));

    // Special cases of the redirection: new table elsewhere, or none at all.
    MasterMotor::bootloaderInfo.protocolVersion = 0x09;
    // A new table address of 0xFFFFFFFF stands for no table: nothing to do, and no error.
    QCOMPARE(MasterMotor::redirect_vectors(0, 0xFFFFFFFF), 0);
    MasterMotor::bootloaderInfo.protocolVersion = 0x02;
    // 0x8000 lies between the two S08 blocks, so the table has no place and the call fails.
    QCOMPARE(MasterMotor::redirect_vectors(0xFFF8, 0x8000), -1);
}

void TestMcuImage::clearRestoresTheErasedState()
{
    namedMap("kinetis");
    // One placement goes to block 0 and one to area 6, since clearing has to reach both.
    place({"8000:0011", "0:22"});
    MasterMotor::clear_image();
    QCOMPARE(window("0:0:FFFF:00"), QString("0:0:FFFF:00"));
    QCOMPARE(window("6:0:FF:0"), QString("6:0:FF:0"));
    uint32_t first = 0, end = 0;
    QVERIFY(!MasterMotor::used_range(0, first, end));
    QVERIFY(!MasterMotor::used_range(6, first, end));
}

QTEST_GUILESS_MAIN(TestMcuImage)
#include "tst_mcu_image.moc"
