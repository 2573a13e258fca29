#include "engine/camera_keys.h"
#include "tests/support/fifo.h"

#include <QTemporaryDir>
#include <QtTest>

class TestCameraKeys : public QObject
{
    Q_OBJECT
private slots:
    void missingFileKeepsDefaults();
    void entries_data();
    void entries();
    void somethingElseThanAFile_data();
    void somethingElseThanAFile();
};

void TestCameraKeys::missingFileKeepsDefaults()
{
    CameraKeys keys;
    QString error;
    QVERIFY(loadCameraKeys(QStringLiteral("/nonexistent/CameraKeys.ini"), keys, error));
    QCOMPARE(keys.downloadModeKey, (std::array<uint8_t, 3>{0x5A, 0x3C, 0x0F}));
    QCOMPARE(keys.ispCommandKey, (std::array<uint8_t, 4>{0x54, 0x4E, 0x58, 0x31}));
    QCOMPARE(keys.cmBootPassword, 0x4B5A3C2Du);
}

void TestCameraKeys::entries_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorNames"); // the entry the error must name
    QTest::addColumn<QByteArray>("downloadKey");
    QTest::addColumn<QByteArray>("ispKey");
    QTest::addColumn<uint>("password");

    const QByteArray defDl("\x5A\x3C\x0F", 3), defIsp("\x54\x4E\x58\x31", 4);
    QTest::newRow("all set") << QByteArray(
                                    "[KEYS]\nDOWNLOAD_MODE_KEY=01 02 0A\n"
                                    "ISP_COMMAND_KEY=de ad be ef\nCM_BOOT_PASSWORD=12345678\n")
                             << true << QString() << QByteArray("\x01\x02\x0A", 3)
                             << QByteArray("\xDE\xAD\xBE\xEF", 4) << 0x12345678u;
    QTest::newRow("one entry, others default") << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=0xA\n")
                                               << true << QString() << defDl << defIsp << 0xAu;
    QTest::newRow("tabs separate bytes too")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01\t02 \t0A\n") << true << QString()
        << QByteArray("\x01\x02\x0A", 3) << defIsp << 0x4B5A3C2Du;
    QTest::newRow("empty group") << QByteArray("[OTHER]\nX=1\n") << true << QString() << defDl
                                 << defIsp << 0x4B5A3C2Du;
    QTest::newRow("too few bytes")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01 02\n") << false
        << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("too many bytes")
        << QByteArray("[KEYS]\nISP_COMMAND_KEY=01 02 03 04 05\n") << false
        << QStringLiteral("ISP_COMMAND_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("not hex") << QByteArray("[KEYS]\nISP_COMMAND_KEY=01 02 03 G4\n") << false
                             << QStringLiteral("ISP_COMMAND_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("byte too wide")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01 02 300\n") << false
        << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("commas") << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01,02,03\n") << false
                            << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp
                            << 0x4B5A3C2Du;
    QTest::newRow("password too long")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=123456789\n") << false
        << QStringLiteral("CM_BOOT_PASSWORD") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("password not latin")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=12\xC3\xA9"
                      "34\n")
        << false << QStringLiteral("CM_BOOT_PASSWORD") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("password empty")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=\n") << false << QStringLiteral("CM_BOOT_PASSWORD")
        << defDl << defIsp << 0x4B5A3C2Du;
}

void TestCameraKeys::entries()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, ok);
    QFETCH(QString, errorNames);
    QFETCH(QByteArray, downloadKey);
    QFETCH(QByteArray, ispKey);
    QFETCH(uint, password);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("CameraKeys.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();

    CameraKeys keys;
    QString error;
    QCOMPARE(loadCameraKeys(path, keys, error), ok);
    if (!ok) {
        QVERIFY2(error.contains(errorNames), qPrintable(error));
        // A refused file changes nothing: never a partial key.
    }
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys.downloadModeKey.data()), 3),
             downloadKey);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys.ispCommandKey.data()), 4), ispKey);
    QCOMPARE(keys.cmBootPassword, password);
}

void TestCameraKeys::somethingElseThanAFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << "fifo";
    QTest::newRow("directory") << "directory";
    QTest::newRow("character device") << "device";
}

// Refused at once, without being opened: a FIFO would block the reader until a writer came,
// and /dev/zero would never end.
void TestCameraKeys::somethingElseThanAFile()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("CameraKeys.ini"));
    std::unique_ptr<Fifo> fifo;
    if (kind == "fifo") {
        fifo = std::make_unique<Fifo>(path);
        QVERIFY(fifo->made());
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else {
        path = QStringLiteral("/dev/zero");
    }
    CameraKeys keys;
    keys.cmBootPassword = 0x1234;
    QString error;
    QVERIFY(!loadCameraKeys(path, keys, error));
    QVERIFY2(error.contains(QStringLiteral("keys file")), qPrintable(error));
    QCOMPARE(keys.cmBootPassword, 0x1234u);
    if (fifo)
        QVERIFY(!fifo->opened());
}

QTEST_GUILESS_MAIN(TestCameraKeys)
#include "tst_camera_keys.moc"
