/*
 * Feeds good and bad INI texts to the camera key reader and checks the resulting keys and the
 * error text. The tests on paths, and entries() with its temporary file, go through
 * loadCameraKeys, while refused() hands its bytes straight to parseCameraKeys. A CameraKeys starts
 * out with usable defaults, an accepted entry replaces only its own key, and a refusal must leave
 * the whole set as it was. The tests share no state: each row builds its own keys, error string
 * and, where it needs one, temporary directory.
 */
#include "engine/camera_keys.h"
#include "tests/support/fifo.h"

#include <QTemporaryDir>
#include <QtTest>

// Qt Test runs each private slot as a test. A slot named like another plus _data is not a test
// itself: it fills the table first, and the test then runs once per row.
class TestCameraKeys : public QObject
{
    Q_OBJECT
private slots:
    void missingFileKeepsDefaults();
    void entries_data();
    void entries();
    void refused_data();
    void refused();
    void somethingElseThanAFile_data();
    void somethingElseThanAFile();
};

void TestCameraKeys::missingFileKeepsDefaults()
{
    CameraKeys keys;
    QString error;
    // A missing file counts as success, since having no keys file is a normal setup; the three
    // checks below then pin the defaults.
    QVERIFY(loadCameraKeys(QStringLiteral("/nonexistent/CameraKeys.ini"), keys, error));
    // The parentheses around the array keep the preprocessor from splitting its commas into extra
    // macro arguments.
    QCOMPARE(keys.downloadModeKey, (std::array<uint8_t, 3>{0x5A, 0x3C, 0x0F}));
    QCOMPARE(keys.ispCommandKey, (std::array<uint8_t, 4>{0x54, 0x4E, 0x58, 0x31}));
    QCOMPARE(keys.cmBootPassword, 0x4B5A3C2Du);
}

// Rows that are refused expect the default keys, because entries() starts from a fresh CameraKeys
// and a refusal must not alter it.
void TestCameraKeys::entries_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("errorNames"); // the entry the error must name
    QTest::addColumn<QByteArray>("downloadKey");
    QTest::addColumn<QByteArray>("ispKey");
    // QFETCH needs the very type named here, so the password values in the rows carry the u
    // suffix.
    QTest::addColumn<uint>("password");

    const QByteArray defDl("\x5A\x3C\x0F", 3), defIsp("\x54\x4E\x58\x31", 4);
    QTest::newRow("all set") << QByteArray(
                                    "[KEYS]\nDOWNLOAD_MODE_KEY=01 02 0A\n"
                                    "ISP_COMMAND_KEY=de ad be ef\nCM_BOOT_PASSWORD=12345678\n")
                             << true << QString() << QByteArray("\x01\x02\x0A", 3)
                             << QByteArray("\xDE\xAD\xBE\xEF", 4) << 0x12345678u;
    // The password may have a 0x prefix and fewer than eight digits: 0xA reads as 10. The two keys
    // not named keep their defaults.
    QTest::newRow("one entry, others default") << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=0xA\n")
                                               << true << QString() << defDl << defIsp << 0xAu;
    // A run of blanks and tabs counts as one separator, so the space and tab before 0A do not make
    // an empty fourth byte.
    QTest::newRow("tabs separate bytes too")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01\t02 \t0A\n") << true << QString()
        << QByteArray("\x01\x02\x0A", 3) << defIsp << 0x4B5A3C2Du;
    // A group other than [KEYS] is an error at its own line, not something to skip over.
    QTest::newRow("only another group")
        << QByteArray("[OTHER]\nX=1\n") << false << QStringLiteral("line 1") << defDl << defIsp
        << 0x4B5A3C2Du;
    // A [KEYS] line with nothing under it is enough for a valid file, whereas a file without the
    // group is refused (see refused_data).
    QTest::newRow("empty KEYS group")
        << QByteArray("[KEYS]\n") << true << QString() << defDl << defIsp << 0x4B5A3C2Du;
    // The first three bytes are the UTF-8 byte order mark; it must be dropped, or the first line
    // would not start with the comment sign. The accented letter in the second comment is valid
    // UTF-8 and so passes as text.
    QTest::newRow("mark, comments, blank lines, CRLF, blanks around")
        << QByteArray("\xEF\xBB\xBF; factory keys\r\n\r\n[KEYS]\r\n# caf\xC3\xA9\r\n"
                      "  DOWNLOAD_MODE_KEY = 01 02 0A \r\n")
        << true << QString() << QByteArray("\x01\x02\x0A", 3) << defIsp << 0x4B5A3C2Du;
    QTest::newRow("quoted value") << QByteArray("[KEYS]\nISP_COMMAND_KEY=\"de ad be ef\"\n") << true
                                  << QString() << defDl << QByteArray("\xDE\xAD\xBE\xEF", 4)
                                  << 0x4B5A3C2Du;
    QTest::newRow("too few bytes")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01 02\n") << false
        << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("too many bytes")
        << QByteArray("[KEYS]\nISP_COMMAND_KEY=01 02 03 04 05\n") << false
        << QStringLiteral("ISP_COMMAND_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    // Four groups of two characters, so the count and widths are right and only the G can cause
    // the refusal.
    QTest::newRow("not hex") << QByteArray("[KEYS]\nISP_COMMAND_KEY=01 02 03 G4\n") << false
                             << QStringLiteral("ISP_COMMAND_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("byte too wide")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01 02 300\n") << false
        << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp << 0x4B5A3C2Du;
    QTest::newRow("commas") << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=01,02,03\n") << false
                            << QStringLiteral("DOWNLOAD_MODE_KEY") << defDl << defIsp
                            << 0x4B5A3C2Du;
    // Nine hex digits need 36 bits, more than the 32-bit password holds; the value must be
    // refused, not cut.
    QTest::newRow("password too long")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=123456789\n") << false
        << QStringLiteral("CM_BOOT_PASSWORD") << defDl << defIsp << 0x4B5A3C2Du;
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, the 34
    // would become part of the escape.
    QTest::newRow("password not latin")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=12\xC3\xA9"
                      "34\n")
        << false << QStringLiteral("CM_BOOT_PASSWORD") << defDl << defIsp << 0x4B5A3C2Du;
    // An entry with no value is an error; it does not mean that the default is wanted.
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
    // Closing writes out what QFile still buffers; without it the loader could see a short or
    // empty file.
    file.close();

    CameraKeys keys;
    QString error;
    QCOMPARE(loadCameraKeys(path, keys, error), ok);
    if (!ok) {
        QVERIFY2(error.contains(errorNames), qPrintable(error));
        // A refused file changes nothing: never a partial key.
    }
    // These checks run for accepted and refused rows alike; for a refused row the expected values
    // are the defaults.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys.downloadModeKey.data()), 3),
             downloadKey);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(keys.ispCommandKey.data()), 4), ispKey);
    QCOMPARE(keys.cmBootPassword, password);
}

void TestCameraKeys::refused_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("where");    // the line or entry the message names
    QTest::addColumn<QByteArray>("value"); // what the file holds that the message must not show

    // The value column stays empty where the file holds nothing that could leak; refused() then
    // skips that check.
    QTest::newRow("empty file") << QByteArray() << "no [KEYS] group" << QByteArray();
    QTest::newRow("comments only")
        << QByteArray("; keys\n# none yet\n") << "no [KEYS] group" << QByteArray();
    QTest::newRow("line without =")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY 7E 6D 5C\n") << "line 2" << QByteArray("7E 6D 5C");
    QTest::newRow("bare key") << QByteArray("[KEYS]\n7E 6D 5C\n") << "line 2"
                              << QByteArray("7E 6D 5C");
    QTest::newRow("unknown entry")
        << QByteArray("[KEYS]\nDOWNLOAD_KEY=7E 6D 5C\n") << "line 2" << QByteArray("7E 6D 5C");
    // Entry names are case-sensitive, so this is an unknown entry and not the password.
    QTest::newRow("name in lower case")
        << QByteArray("[KEYS]\ncm_boot_password=7E6D5C4B\n") << "line 2" << QByteArray("7E6D5C4B");
    QTest::newRow("entry before the group")
        << QByteArray("CM_BOOT_PASSWORD=7E6D5C4B\n[KEYS]\n") << "line 1" << QByteArray("7E6D5C4B");
    QTest::newRow("another group after KEYS")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=11\n[Other]\nX=7E6D5C4B\n") << "line 3"
        << QByteArray("7E6D5C4B");
    QTest::newRow("entry given twice")
        << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=7E6D5C4B\nCM_BOOT_PASSWORD=7E6D5C4C\n")
        << "line 3: CM_BOOT_PASSWORD" << QByteArray("7E6D5C4");
    QTest::newRow("one digit for a byte") << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=7E 6 5C\n")
                                          << "line 2: DOWNLOAD_MODE_KEY" << QByteArray("7E");
    // The prefix that the password accepts is not accepted in a key's byte list.
    QTest::newRow("0x before a byte") << QByteArray("[KEYS]\nISP_COMMAND_KEY=0x7E 6D 5C 4B\n")
                                      << "line 2: ISP_COMMAND_KEY" << QByteArray("7E");
    QTest::newRow("bytes run together") << QByteArray("[KEYS]\nISP_COMMAND_KEY=7E6D5C4B\n")
                                        << "line 2: ISP_COMMAND_KEY" << QByteArray("7E6D5C4B");
    // Comments need a line of their own; after a value, the text counts as part of the value.
    QTest::newRow("comment after the value")
        << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=7E 6D 5C ; old\n") << "line 2: DOWNLOAD_MODE_KEY"
        << QByteArray("7E 6D 5C");
    QTest::newRow("0x alone") << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=0x\n")
                              << "line 2: CM_BOOT_PASSWORD" << QByteArray();
    // The length is given because the text holds NUL bytes: 7 for the group line, 26 for the entry
    // line, 2 NULs and a line end make 36. Without it, QByteArray would stop at the first NUL,
    // after 33 bytes, and the row would hold a valid file.
    QTest::newRow("NUL byte") << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=7E6D5C4B\n\0\0\n", 36)
                              << "line 3: not text" << QByteArray("7E6D5C4B");
    // The bad byte sits in a comment, so the text check must cover comment lines as well.
    QTest::newRow("Latin-1, not UTF-8")
        << QByteArray("[KEYS]\n; caf\xE9\nCM_BOOT_PASSWORD=7E6D5C4B\n") << "line 2: not text"
        << QByteArray("7E6D5C4B");
    // Split so that the escape ends after 01 and does not take in the 5C4B that follows.
    QTest::newRow("control character") << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=7E6D\x01"
                                                     "5C4B\n")
                                       << "line 2: not text" << QByteArray("7E6D");
}

// A refused file changes no key, and its message helps find the line without showing it.
void TestCameraKeys::refused()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, where);
    QFETCH(QByteArray, value);
    CameraKeys keys;
    // Values unlike the defaults, so that a parser which reset the keys on failure would be caught
    // as well as one which stored part of the file.
    keys.downloadModeKey = {1, 2, 3};
    keys.cmBootPassword = 0x1234;
    QString error;
    QVERIFY(!parseCameraKeys(ini, keys, error));
    QVERIFY2(error.contains(where), qPrintable(error));
    // Every string contains the empty string, so without this guard the rows with no value would
    // always fail. Case is ignored to catch a value reprinted in lower case.
    if (!value.isEmpty())
        QVERIFY2(!error.contains(QString::fromLatin1(value), Qt::CaseInsensitive),
                 qPrintable(error));
    QCOMPARE(keys.downloadModeKey, (std::array<uint8_t, 3>{1, 2, 3}));
    QCOMPARE(keys.cmBootPassword, 0x1234u);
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
    // Stays null for the other kinds, which the last check relies on. Declared after dir, so it is
    // destroyed before the directory is removed.
    std::unique_ptr<Fifo> fifo;
    if (kind == "fifo") {
        fifo = std::make_unique<Fifo>(path);
        QVERIFY(fifo->made());
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else {
        // The device is the system's own, so here the temporary path is not used.
        path = QStringLiteral("/dev/zero");
    }
    CameraKeys keys;
    keys.cmBootPassword = 0x1234;
    QString error;
    QVERIFY(!loadCameraKeys(path, keys, error));
    QVERIFY2(error.contains(QStringLiteral("keys file")), qPrintable(error));
    QCOMPARE(keys.cmBootPassword, 0x1234u);
    // Shows that the refusal came from looking at the path's type and not from a failed read.
    if (fifo)
        QVERIFY(!fifo->opened());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include below it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestCameraKeys)
#include "tst_camera_keys.moc"
