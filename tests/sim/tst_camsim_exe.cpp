// tarnex-camsim as a program: its first line, link, options, exit and state.

#include "pty_client.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString hexOf(const camsim::Bytes &bytes)
{
    return QString::fromStdString(camsim::hex(bytes));
}

// False if the file can't be opened or takes fewer bytes than given. The QFile closes on return,
// so a program started afterwards reads the full content.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

// Each test runs the simulator as a separate process and sees it only from outside: its output,
// its terminal, the files it leaves and its exit code. The serving tests read the terminal's path
// from the first output line before connecting; the usage tests expect the program to end by
// itself.
class TestCamsimExe : public QObject
{
    Q_OBJECT

private slots:
    void servesUntilTerminated();
    void keysFileSetsTheDownloadKey();
    void usageErrors_data();
    void usageErrors();
};

void TestCamsimExe::servesUntilTerminated()
{
    QTemporaryDir dir;
    const QString link = dir.filePath("camera"), state = dir.filePath("state"),
                  trace = dir.filePath("trace.log");
    // A stale link from an earlier run is replaced.
    QVERIFY(QFile::link("/nonexistent", link));

    // Declared after the directory, so that an early return from a failed check destroys, and
    // thereby kills, the process before its directory is removed.
    QProcess sim;
    // The state directory doesn't exist yet; the program has to create it.
    sim.start(CAMSIM_EXE, {"--link", link, "--serial", "CAM7", "--state-dir", state, "--trace",
                           trace, "--fault", "isp-erase:silent"});
    QVERIFY(sim.waitForStarted());
    QVERIFY(sim.waitForReadyRead(5000));
    // Takes just the first line, so the check after exit can show that nothing else was printed.
    const QString terminal = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY2(terminal.startsWith("/dev/"), qPrintable(terminal));
    QCOMPARE(QFileInfo(link).symLinkTarget(), terminal);

    // The port can be opened and closed again and again, as the tool does for each job.
    for (int open = 0; open < 3; ++open) {
        PtyClient client(link.toStdString());
        QVERIFY(client.isOpen());
        client.write("81 09 02 18 FF");
        // The first pass reads the serial given on the command line, 43 41 4D 37 for CAM7. Later
        // passes read 58 59, written by the pass before, so the value outlives a closed port.
        QCOMPARE(hexOf(client.readReplies(1)),
                 QString(open ? "90 50 58 59 FF" : "90 50 43 41 4D 37 FF"));
        client.write("81 02 18 58 59 FF");
        QCOMPARE(hexOf(client.readReplies(2)), QString("90 41 FF 90 51 FF"));
    }

    // SIGTERM on Unix: a program that didn't handle it would count as crashed, not as a normal
    // exit with code 0. The state files are read only after that exit.
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());
    // isSymLink also sees a dangling link, which exists() would report as absent.
    QVERIFY(!QFileInfo(link).isSymLink());

    QFile serial(state + "/serial.txt");
    QVERIFY(serial.open(QIODevice::ReadOnly));
    // XY is 58 59, the value last written over the line, not the CAM7 it started with.
    QCOMPARE(serial.readAll(), QByteArray("XY"));
    // Nothing was written to the ISP.
    QFile isp(state + "/isp.bin");
    QVERIFY(isp.open(QIODevice::ReadOnly));
    // The file must exist even when empty, since opening it read-only doesn't create it.
    QCOMPARE(isp.size(), 0);
    // The camera module's flash, whole and erased.
    QFile cm(state + "/cm.bin");
    QVERIFY(cm.open(QIODevice::ReadOnly));
    QCOMPARE(cm.readAll(), QByteArray(1024 * 1024, char(0xFF)));
    QFile log(trace);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("tool>cam 9600 mc 81 02 18 58 59 FF\n"));
}

void TestCamsimExe::keysFileSetsTheDownloadKey()
{
    QTemporaryDir dir;
    const QString keys = dir.filePath("CameraKeys.ini");
    QVERIFY(writeFile(keys, "[KEYS]\nDOWNLOAD_MODE_KEY=01 02 03\n"));
    QProcess sim;
    sim.start(CAMSIM_EXE, {"--keys", keys});
    QVERIFY(sim.waitForReadyRead(5000));
    const QString terminal = QString::fromLocal8Bit(sim.readLine()).trimmed();
    {
        PtyClient client(terminal.toStdString());
        client.write("81 01 04 75 5A 3C 0F FF");
        // The key from the file replaces the built-in one: 5A 3C 0F, which works without a keys
        // file, is now refused, and 01 02 03 is accepted.
        QCOMPARE(hexOf(client.readReplies(2)), QString("90 41 FF 90 61 41 FF"));
        client.write("81 01 04 75 01 02 03 FF");
        QCOMPARE(hexOf(client.readReplies(2)), QString("90 41 FF 90 51 FF"));
    }
    sim.terminate();
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!sim.readAll().contains("01 02 03"));
}

void TestCamsimExe::usageErrors_data()
{
    QTest::addColumn<QStringList>("args"); // "@keys": a keys file with `keys` in it
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("secret"); // never shown

    const QStringList withKeys{"--keys", "@keys"};
    QTest::newRow("malformed key") << withKeys << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=5A 3C\n")
                                   << "malformed DOWNLOAD_MODE_KEY"
                                   << "5A 3C";
    QTest::newRow("malformed password")
        << withKeys << QByteArray("[KEYS]\nCM_BOOT_PASSWORD=4B5A3C2DX\n")
        << "malformed CM_BOOT_PASSWORD"
        << "4B5A3C2DX";
    QTest::newRow("keys file missing") << QStringList{"--keys", "/nonexistent/CameraKeys.ini"}
                                       << QByteArray() << "cannot read keys file"
                                       << "";
    // Fourteen letters, one over the limit.
    QTest::newRow("serial too long")
        << QStringList{"--serial", "ABCDEFGHIJKLMN"} << QByteArray() << "longer than 13 bytes"
        << "";
    QTest::newRow("fault mode") << QStringList{"--fault", "camera-ready:loud"} << QByteArray()
                                << "NAME:MODE"
                                << "";
    // The mode is valid here, so only the exchange's name can be at fault.
    QTest::newRow("fault exchange") << QStringList{"--fault", "warp-drive:silent"} << QByteArray()
                                    << "unknown exchange 'warp-drive'"
                                    << "";
    QTest::newRow("chip option no chip declares")
        << QStringList{"--chip-option", "isp.speed=1"} << QByteArray()
        << "unknown chip option 'isp.speed'"
        << "";
    QTest::newRow("chip option without a chip")
        << QStringList{"--chip-option", "speed=1"} << QByteArray() << "CHIP.NAME=VALUE"
        << "";
    QTest::newRow("unknown option")
        << QStringList{"--frobnicate"} << QByteArray() << "unknown option --frobnicate"
        << "";
    QTest::newRow("missing value")
        << QStringList{"--trace"} << QByteArray() << "option --trace needs a value"
        << "";
    QTest::newRow("extra argument")
        << QStringList{"extra"} << QByteArray() << "unexpected argument extra"
        << "";
}

void TestCamsimExe::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, keys);
    QFETCH(QString, message);
    QFETCH(QString, secret);
    QTemporaryDir dir;
    const QString keysPath = dir.filePath("CameraKeys.ini");
    // Null, not empty, means no file: rows with a default QByteArray() leave the path unwritten.
    if (!keys.isNull())
        QVERIFY(writeFile(keysPath, keys));
    args.replaceInStrings("@keys", keysPath);

    QProcess sim;
    sim.start(CAMSIM_EXE, args);
    // Nothing terminates the process here, so one that began serving despite the bad arguments
    // would fail by timeout.
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    // No terminal path may appear; the complaint goes to standard error alone.
    QCOMPARE(sim.readAllStandardOutput(), QByteArray());
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QVERIFY2(error.contains(message), qPrintable(error));
    if (!secret.isEmpty())
        QVERIFY2(!error.contains(secret), qPrintable(error));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestCamsimExe)
#include "tst_camsim_exe.moc"
