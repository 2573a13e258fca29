/*
 * Checks loading an image file into memory through MasterThread::loadImage, one data row per kind
 * of file. The test builds the file in a temporary directory, calls loadImage with a size and
 * buffer that are already filled, and compares the result, both outputs and the pop-ups. A success
 * replaces both outputs and is silent; a failure returns 0, leaves both as they were and reports
 * once.
 */
#include "engine/master_thread.h"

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

// A file is described by its length; -1 means no file, -2 a directory.
// Files longer than a few bytes are sparse, holding zeros.
void LoadImageTest::loadImage_data()
{
    QTest::addColumn<qint64>("fileLength");
    QTest::addColumn<bool>("loads");
    QTest::newRow("small image") << qint64(5) << true;
    QTest::newRow("empty file") << qint64(0) << true;
    QTest::newRow("largest image") << kLargestImage << true;
    QTest::newRow("one byte too large") << kLargestImage + 1 << false;
    QTest::newRow("missing file") << qint64(-1) << false;
    QTest::newRow("directory") << qint64(-2) << false;
}

void LoadImageTest::loadImage()
{
    QFETCH(qint64, fileLength);
    QFETCH(bool, loads);

    QTemporaryDir directory;
    const QString path = directory.filePath("image.bin");
    QByteArray contents;
    if (fileLength == -2) {
        QVERIFY(QDir(directory.path()).mkdir("image.bin"));
    } else if (fileLength >= 0) {
        // The file closes at the end of this block, which flushes the written bytes before
        // loadImage reads them.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        if (fileLength <= 5) {
            // The explicit length keeps the zero in second place, where a plain C string would
            // end; with length 0 the contents are empty.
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
    // These 24 bytes outnumber the 5 of the small row, so a tail left over from them would show.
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
}

QTEST_GUILESS_MAIN(LoadImageTest)
#include "tst_load_image.moc"
