/*
 * Checks how MasterThread::loadImage reads an image file and what it leaves behind when it refuses
 * one. Each row gives a length or a code; the test sets up the matching path, then calls the
 * worker directly without starting its thread. A load must replace the caller's size and bytes,
 * while a refusal must leave both as they were and emit exactly one popup.
 */
#include "engine/master_thread.h"
#include "tests/support/fifo.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

const qint64 kLargestImage = 64 * 1024 * 1024;

} // namespace

class LoadImageTest : public QObject
{
    Q_OBJECT

private slots:
    void loadImage_data();
    void loadImage();
};

// A file is described by its length; -1 means no file, -2 a directory, -3 a FIFO, -4 a
// character device (/dev/zero).
// Files longer than a few bytes are sparse, holding zeros.
void LoadImageTest::loadImage_data()
{
    QTest::addColumn<qint64>("fileLength");
    QTest::addColumn<bool>("loads");
    QTest::newRow("small image") << qint64(5) << true;
    QTest::newRow("empty file") << qint64(0) << true;
    // 67108864 bytes still load and 67108865 are refused, so this row and the next hold the limit
    // from both sides.
    QTest::newRow("largest image") << kLargestImage << true;
    QTest::newRow("one byte too large") << kLargestImage + 1 << false;
    QTest::newRow("missing file") << qint64(-1) << false;
    QTest::newRow("directory") << qint64(-2) << false;
    QTest::newRow("FIFO") << qint64(-3) << false;
    QTest::newRow("character device") << qint64(-4) << false;
}

void LoadImageTest::loadImage()
{
    QFETCH(qint64, fileLength);
    QFETCH(bool, loads);

    QTemporaryDir directory;
    QString path = directory.filePath("image.bin");
    QByteArray contents;
    std::unique_ptr<Fifo> fifo;
    if (fileLength == -2) {
        QVERIFY(QDir(directory.path()).mkdir("image.bin"));
    } else if (fileLength == -3) {
        fifo = std::make_unique<Fifo>(path);
        QVERIFY(fifo->made());
    } else if (fileLength == -4) {
        path = QStringLiteral("/dev/zero");
    } else if (fileLength >= 0) {
        // Leaving this block closes the file, which flushes the buffered write before the worker
        // reads it.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (fileLength <= 5) {
            // The explicit length keeps the zero byte, where a plain C string would end.
            contents = QByteArray("\x01\x00\xfe\x7f\x80", int(fileLength));
            file.write(contents);
        } else {
            QVERIFY(file.resize(fileLength));
            contents = QByteArray(int(fileLength), '\0');
        }
    }

    MasterThread worker;
    QStringList popups;
    QObject::connect(&worker, &GUI_Message::PopupMsgSignals, [&](char type, const char *text) {
        popups << QString::number(type) + ' ' + text;
    });
    // These 24 bytes outnumber the 5 of the small image, so a load that overwrote them without
    // shrinking the array would fail the size check.
    const QByteArray earlier("an earlier, longer image");
    QByteArray image = earlier;
    int size = earlier.size();

    const int result = worker.loadImage(path, size, image);

    if (loads) {
        QCOMPARE(result, 1);
        QCOMPARE(size, int(fileLength));
        QCOMPARE(image.size(), int(fileLength));
        QVERIFY(image == contents);
        QVERIFY(popups.isEmpty());
    } else {
        QCOMPARE(result, 0);
        QCOMPARE(size, earlier.size());
        QCOMPARE(image, earlier);
        QCOMPARE(popups, QStringList{"0 File open error!"});
    }
    // Not even opened: a FIFO would block the worker until some writer came.
    if (fifo)
        QVERIFY(!fifo->opened());
}

QTEST_GUILESS_MAIN(LoadImageTest)
#include "tst_load_image.moc"
