/*
 * Writes a run log into a temporary directory, closes it and compares the text read back. Both
 * tests follow the order open(), then begin() with the port, job and line, then any events, and
 * read the file only after the log has gone out of scope. The first test feeds one diagnostic or
 * event at a virtual time of 1234 ms and checks how its text is split and escaped. The second
 * feeds no events and checks what begin() itself records about the camera module's image and flash
 * writer.
 */
#include "cli/run_log.h"
#include "engine/download_job.h"
#include "serial/virtual_line.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

// How the run log writes what it is given: one line per piece, whatever the piece holds.
class TestRunLog : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void flashWriterRecorded_data();
    void flashWriterRecorded();
};

namespace {

// Selects the call that receives a row's text: diagnostic(), or event() with a Message or a
// SerialRead.
enum class Feed { Diagnostic, Report, SerialRead };

} // namespace

// Needed before Feed can be a column type, and placed outside any namespace because the macro
// specialises a Qt template.
Q_DECLARE_METATYPE(Feed)

void TestRunLog::lines_data()
{
    QTest::addColumn<Feed>("feed");
    QTest::addColumn<QByteArray>("text");      // UTF-8, or the serial number's bytes
    QTest::addColumn<QStringList>("expected"); // the lines, without their time (+1.234)

    QTest::newRow("progress diagnostic") << Feed::Diagnostic << QByteArray("\rProgramming 42%")
                                         << QStringList{"diag Programming 42%"};
    // The closing newline and the blank line after it produce no records of their own.
    QTest::newRow("diagnostic of several lines")
        << Feed::Diagnostic << QByteArray("Bootloader version: 2\nSDID: 0x123\n\n")
        << QStringList{"diag Bootloader version: 2", "diag SDID: 0x123"};
    // Diagnostics are treated as text: controls become \xNN and a backslash is doubled, so it
    // can't be mistaken for an escape, while the accented letter stays as UTF-8.
    QTest::newRow("tab, escape, backslash, accent")
        << Feed::Diagnostic << QByteArray("a\tb\x1B[0m C:\\fw caf\xC3\xA9")
        << QStringList{"diag a\\x09b\\x1B[0m C:\\\\fw caf\xC3\xA9"};
    QTest::newRow("report") << Feed::Report << QByteArray("Error: ISP Erase Chip Fail!!")
                            << QStringList{"message Error: ISP Erase Chip Fail!!"};
    // A serial number is treated as bytes, so E9 is escaped too, and the inner quote becomes \x22
    // to keep the closing quote unambiguous. The length 5 keeps the NUL and the z after it.
    QTest::newRow("serial number with quote, byte above 0x7F, NUL")
        << Feed::SerialRead << QByteArray("A\"\xE9\0z", 5)
        << QStringList{"serial-read \"A\\x22\\xE9\\x00z\""};
    // An empty serial number still gets its line, so the read itself stays on record.
    QTest::newRow("empty serial number")
        << Feed::SerialRead << QByteArray() << QStringList{"serial-read \"\""};
}

void TestRunLog::lines()
{
    QFETCH(Feed, feed);
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.log"));
    {
        RunLog log;
        QString error;
        VirtualLine line;
        QVERIFY(log.open(path, error));
        // The times in the log count from here. The line is then moved on from its current time,
        // not to a fixed one, so 1234 ms gives +1.234 wherever the line's clock stands.
        QVERIFY2(log.begin(QStringLiteral("COM3"), DownloadJob(), line, error), qPrintable(error));
        // Times are the line's, not the machine's.
        line.runUntil(line.time() + std::chrono::milliseconds(1234));
        ReportEvent event;
        switch (feed) {
        case Feed::Diagnostic:
            log.diagnostic(QString::fromUtf8(text));
            break;
        case Feed::Report:
            event.kind = ReportEvent::Kind::Message;
            event.text = QString::fromUtf8(text);
            log.event(event);
            break;
        case Feed::SerialRead:
            event.kind = ReportEvent::Kind::SerialRead;
            event.serial = text;
            log.event(event);
            break;
        }
        QVERIFY(log.writeError().isEmpty());
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // value(0) gives an empty string when the file has no lines, so the check fails with a message
    // instead of indexing out of range.
    QVERIFY2(lines.value(0).startsWith("run ") && lines.value(0).endsWith(" port COM3"),
             qPrintable(lines.value(0)));
    QStringList written;
    for (int i = 1; i < lines.size(); ++i) {
        const QString &line = lines[i];
        QVERIFY2(line.startsWith(QLatin1String("+1.234 ")), qPrintable(line));
        // Cuts after the first space: "+1.234 diag SDID: 0x123" leaves "diag SDID: 0x123".
        written << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
    }
    QCOMPARE(written, expected);
}

void TestRunLog::flashWriterRecorded_data()
{
    QTest::addColumn<bool>("ownWriter");
    QTest::newRow("built-in writer") << false;
    QTest::newRow("the module maker's writer") << true;
}

// With the camera module ticked, the record says which flash writer went to the module, with
// its size and digest, after the images.
void TestRunLog::flashWriterRecorded()
{
    QFETCH(bool, ownWriter);
    QTemporaryDir dir;
    QFile builtIn(QStringLiteral(":/binary/CM_Bootloader/FlashWriter.boot"));
    QVERIFY(builtIn.open(QIODevice::ReadOnly));
    QByteArray writer = builtIn.readAll();
    DownloadJob job;
    job.cmEnabled = true;
    job.cmPath = dir.filePath(QStringLiteral("cm.bin"));
    QFile image(job.cmPath);
    // This QFile lives until the function ends, so it is closed by hand to get its bytes onto disk
    // before begin() looks at the image.
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(2048, '\x11'));
    image.close();
    QString source = QStringLiteral("built-in");
    if (ownWriter) {
        // The extra 64 bytes change both size and digest, so a log that described the built-in
        // writer in this row would not match.
        writer.append(QByteArray(64, '\x22')); // still fits the module
        job.cmWriterPath = dir.filePath(QStringLiteral("maker.boot"));
        QFile file(job.cmWriterPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(writer);
        source = job.cmWriterPath;
    }
    const QString path = dir.filePath(QStringLiteral("run.log"));
    {
        RunLog log;
        QString error;
        VirtualLine line;
        QVERIFY(log.open(path, error));
        QVERIFY2(log.begin(QStringLiteral("COM3"), job, line, error), qPrintable(error));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines =
        QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The run line, the image line and the writer line, in that order.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[1].contains(" image CM size 2048 sha256 "), qPrintable(lines[1]));
    // The source is filled in last, so a percent sign in the path can't be taken for a place
    // marker by a later arg().
    const QString expected =
        QStringLiteral(" writer size %1 sha256 %2 %3")
            .arg(writer.size())
            .arg(QString::fromLatin1(
                QCryptographicHash::hash(writer, QCryptographicHash::Sha256).toHex()))
            .arg(source);
    QVERIFY2(lines[2].endsWith(expected), qPrintable(lines[2]));
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_run_log.moc"
