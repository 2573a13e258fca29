// Which flash writers the camera module is sent: the built-in one, or the module maker's file
// when it fits the module's RAM and starts as the boot ROM starts it.
#include "engine/flash_writer.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Gives the value's four bytes lowest first: 0x20008000 becomes 00 80 00 20. The cast to char
// keeps only the low byte of each shifted value.
QByteArray word(quint32 value)
{
    QByteArray bytes;
    for (int i = 0; i < 4; ++i)
        bytes.append(char(value >> (8 * i)));
    return bytes;
}

// A start stub with the given stack top and entry, padded to `size` bytes.
QByteArray writerOf(int size, quint32 stack, quint32 entry)
{
    // Eight fixed bytes, then the stack top at offset 8 and the entry address at offset 12: 16
    // bytes, the shortest writer that is accepted.
    QByteArray bytes = QByteArray::fromHex("0148854601480047") + word(stack) + word(entry);
    // For a size under 16 the difference is negative, so padding is held at zero and left() does
    // the shortening: size 15 loses the last byte of the entry word.
    bytes.append(QByteArray(qMax(0, size - bytes.size()), '\0'));
    return bytes.left(size);
}

constexpr quint32 kLoad = FlashWriter::kLoadAddress;
constexpr quint32 kTop = FlashWriter::kRamEnd;

} // namespace

class TestFlashWriter : public QObject
{
    Q_OBJECT
private slots:
    void checks_data();
    void checks();
    void builtInFits();
    void fileLoaded();
};

// Each limit is tried on both sides, and each refused row breaks one rule only where it can, so
// its message shows which check caught it. The addresses in the messages follow from a load
// address of 0x20000400 and a RAM end of 0x20008000.
void TestFlashWriter::checks_data()
{
    QTest::addColumn<QByteArray>("writer");
    QTest::addColumn<QString>("problem"); // the start of it; empty: fits
    const int max = FlashWriter::kMaxBytes;
    QTest::newRow("the stub alone") << writerOf(16, kTop, kLoad + 1) << QString();
    // The cut also damages the entry word, but the length must be what is reported, as the words
    // cannot be read from a short file.
    QTest::newRow("15 bytes") << writerOf(15, kTop, kLoad + 1) << "15 bytes, fewer than the 16";
    QTest::newRow("empty") << QByteArray() << "0 bytes, fewer than the 16";
    QTest::newRow("30 KiB") << writerOf(max, kTop, kLoad + 1) << QString();
    QTest::newRow("30 KiB and a byte")
        << writerOf(max + 1, kTop, kLoad + 1) << "30721 bytes, more than the 30720";
    QTest::newRow("stack at the RAM's end") << writerOf(64, kTop, kLoad + 1) << QString();
    QTest::newRow("stack past the RAM's end")
        << writerOf(64, kTop + 4, kLoad + 1)
        << "its stack top 0x20008004 is not in the module's RAM";
    // The stack top must lie strictly above the writer: 64 bytes end at kLoad + 64, which the next
    // row refuses, and one more is accepted.
    QTest::newRow("stack just above the bytes") << writerOf(64, kLoad + 65, kLoad + 1) << QString();
    QTest::newRow("stack on the bytes' end")
        << writerOf(64, kLoad + 64, kLoad + 1) << "its stack top 0x20000440 is not";
    // Offset 16 is well inside the 64 bytes, so only the evenness is wrong.
    QTest::newRow("even entry") << writerOf(64, kTop, kLoad + 16)
                                << "its entry address 0x20000410 is even";
    QTest::newRow("entry on the last byte") << writerOf(64, kTop, kLoad + 63) << QString();
    // Odd, so it passes the evenness rule, but offset 65 is beyond the last byte, at offset 63.
    QTest::newRow("entry past the bytes")
        << writerOf(64, kTop, kLoad + 65) << "its entry address 0x20000441 is outside";
    QTest::newRow("entry below the load address")
        << writerOf(64, kTop, kLoad - 1) << "its entry address 0x200003ff is outside";
}

void TestFlashWriter::checks()
{
    QFETCH(QByteArray, writer);
    QFETCH(QString, problem);
    const QString found = FlashWriter::problem(writer);
    // Every string starts with the empty string, so a row that expects no problem needs the exact
    // comparison; a prefix test would pass whatever was found.
    if (problem.isEmpty())
        QCOMPARE(found, QString());
    else
        QVERIFY2(found.startsWith(problem), qPrintable(found));
}

void TestFlashWriter::builtInFits()
{
    QByteArray writer;
    QString error;
    // An empty path selects the built-in writer, which must arrive byte for byte as it is in the
    // Qt resources.
    QVERIFY2(FlashWriter::load(QString(), writer, error), qPrintable(error));
    QFile resource(QStringLiteral(":/binary/CM_Bootloader/FlashWriter.boot"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QCOMPARE(writer, resource.readAll());
}

// A file is read once, whole, and refused with its name and why; a path that is no regular
// file is never opened.
void TestFlashWriter::fileLoaded()
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.boot"), bad = dir.filePath("bad.boot");
    // The entry is at offset 33, odd and within the 100 bytes. The bad file keeps just the first 8
    // bytes and so ends before the stack word.
    const QByteArray bytes = writerOf(100, kTop, kLoad + 0x21);
    // Each QFile is destroyed at the end of its pass, which closes it and writes out its data
    // before load() reads the path.
    for (const auto &[path, content] : {std::pair{good, bytes}, std::pair{bad, bytes.left(8)}}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QByteArray writer;
    QString error;
    QVERIFY2(FlashWriter::load(good, writer, error), qPrintable(error));
    QCOMPARE(writer, bytes);
    QVERIFY(!FlashWriter::load(bad, writer, error));
    QCOMPARE(error, "the flash writer '" + bad +
                        "' does not fit the camera module: 8 bytes, fewer than the 16 of its "
                        "start stub");
    QVERIFY(!FlashWriter::load(dir.path(), writer, error));
    QCOMPARE(error, "cannot read the flash writer '" + dir.path() + "'");
    QVERIFY(!FlashWriter::load(dir.filePath("missing.boot"), writer, error));
}

QTEST_GUILESS_MAIN(TestFlashWriter)
#include "tst_flash_writer.moc"
