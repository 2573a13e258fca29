/*
 * Checks the flash writer that the program carries as a Qt resource. The resource must equal the
 * kept binary byte for byte, and its first 16 bytes must be a start stub followed by the two words
 * it loads, the stack pointer and the entry address. Where a fresh build exists, it must equal the
 * kept binary too, and the linker's symbols must agree with the entry word and the length.
 */
#include <QFile>
#include <QProcess>
#include <QResource>
#include <QtEndian>
#include <QtTest>

namespace {

const char *const kResourcePath = ":/binary/CM_Bootloader/FlashWriter.boot";
constexpr quint32 kLoadAddress = 0x20000400;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // An unreadable file and an empty one look alike here, so callers test for emptiness before
    // trusting a match.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint32 wordAt(const QByteArray &bytes, int offset)
{
    // Nothing checks the bounds: offset + 4 must not exceed the size.
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

} // namespace

class TestFlashWriter : public QObject
{
    Q_OBJECT
private slots:
    void resourceIsTheKeptBinary();
    void startStub();
    void matchesTheLink();
};

void TestFlashWriter::resourceIsTheKeptBinary()
{
    const QByteArray kept = readFile(QStringLiteral(KEPT_FLASHWRITER));
    QVERIFY(!kept.isEmpty());
    QCOMPARE(readFile(QString::fromLatin1(kResourcePath)), kept);
    // Reading through QFile unpacks compressed data, so the comparison above would pass either
    // way.
    QCOMPARE(QResource(QString::fromLatin1(kResourcePath)).compressionAlgorithm(),
             QResource::NoCompression);
}

void TestFlashWriter::startStub()
{
    const QByteArray writer = readFile(QString::fromLatin1(kResourcePath));
    QVERIFY(writer.size() > 16);
    // ldr r0, [pc, #4]; mov sp, r0; ldr r0, [pc, #4]; bx r0
    QCOMPARE(writer.left(8).toHex(' '), QByteArray("01 48 85 46 01 48 00 47"));
    // Thumb reads pc as the instruction's address plus 4: the load at 0 fetches from 4 + 4 = 8,
    // the one at 4 from 8 + 4 = 12.
    QCOMPARE(wordAt(writer, 8), 0x20007F00u);
    const quint32 entry = wordAt(writer, 12);
    QVERIFY2(entry & 1, "the entry must be a Thumb address");
    QVERIFY(entry > kLoadAddress + 16 && entry < kLoadAddress + quint32(writer.size()));
}

// Only where the ARM compiler is installed: the fresh build is the kept binary, and the
// entry word and the binary's end are where the linker put them.
void TestFlashWriter::matchesTheLink()
{
#ifndef FRESH_FLASHWRITER
    QSKIP("no ARM compiler: the flash writer is not rebuilt here");
#else
    const QByteArray kept = readFile(QStringLiteral(KEPT_FLASHWRITER));
    const QByteArray fresh = readFile(QStringLiteral(FRESH_FLASHWRITER));
    QVERIFY(!fresh.isEmpty());
    if (fresh != kept) {
        int at = 0;
        // When one file is a prefix of the other, this stops at the shorter length.
        while (at < fresh.size() && at < kept.size() && fresh[at] == kept[at])
            ++at;
        QFAIL(qPrintable(QStringLiteral("the fresh build (%1 bytes) differs from "
                                        "resources/FlashWriter.boot (%2 bytes) from byte %3 on; "
                                        "build the target update-flashwriter and commit it")
                             .arg(fresh.size())
                             .arg(kept.size())
                             .arg(at)));
    }

    QProcess nm;
    nm.start(QStringLiteral(ARM_NM), {QStringLiteral(FLASHWRITER_ELF)});
    QVERIFY(nm.waitForFinished(10000));
    QCOMPARE(nm.exitCode(), 0);
    QMap<QByteArray, quint32> symbols;
    for (const QByteArray &line : nm.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Undefined symbols have no address and split differently, so they are skipped.
        if (fields.size() == 3)
            symbols[fields[2]] = fields[0].toUInt(nullptr, 16);
    }
    QVERIFY(symbols.contains("writer_entry") && symbols.contains("__writer_end"));
    // A missing writer_stub reads as 0 and fails here.
    QCOMPARE(symbols.value("writer_stub"), kLoadAddress);
    QCOMPARE(wordAt(kept, 12), symbols.value("writer_entry") | 1u);
    QCOMPARE(kLoadAddress + quint32(kept.size()), symbols.value("__writer_end"));
#endif
}

QTEST_GUILESS_MAIN(TestFlashWriter)
#include "tst_flashwriter.moc"
