// What tarnex-cli makes of the files it is given, on the virtual line: a file the camera could
// not take is refused before the port is opened, the module maker's flash writer is sent in
// place of the built-in one, and an image that leaves the boot loader nothing to program fails
// before anything is erased.
#include "demo/camera_images.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Outcome {
    int exit = -1;
    QString err;
    QStringList sent; // the trace's lines of what the tool sent
};

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray bytesOf(const cameraimages::Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

} // namespace

class TestCliFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString file(const QString &name) const { return dir.filePath(name); }

    Outcome run(const QStringList &arguments, const QString &state = {},
                const QStringList &camera = {})
    {
        QStringList all{"--trace", file("trace"), "--chip-option", cameraimages::kMasterChipOption};
        all << camera;
        if (!state.isEmpty())
            all << "--state-dir" << state;
        QProcess cli;
        cli.start(QStringLiteral(TARNEX_CLI_VIRTUAL), all << "--" << arguments);
        Outcome outcome;
        if (!cli.waitForFinished(60000))
            return outcome;
        outcome.exit = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        outcome.err = QString::fromLocal8Bit(cli.readAllStandardError());
        QFile trace(file("trace"));
        if (trace.open(QIODevice::ReadOnly))
            for (const QString &line : QString::fromLatin1(trace.readAll()).split('\n'))
                if (line.contains(" tool>cam "))
                    outcome.sent << line;
        return outcome;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(writeFile(file("empty.bin"), {}));
        QVERIFY(writeFile(file("big-cm.bin"), QByteArray(1024 * 1024 + 1, '\x11')));
        QVERIFY(writeFile(file("cm.bin"), bytesOf(cameraimages::cmImage(8, 3))));
        QVERIFY(writeFile(file("short.boot"), QByteArray(8, '\0')));
        QFile builtIn(QStringLiteral(":/binary/CM_Bootloader/FlashWriter.boot"));
        QVERIFY(builtIn.open(QIODevice::ReadOnly));
        // The built-in writer as the module maker's file, so that the simulated module runs it.
        QVERIFY(writeFile(file("maker.boot"), builtIn.readAll()));
        QVERIFY(writeFile(file("one-byte.bin"), QByteArray(1, '\x5A')));
        QVERIFY(writeFile(file("isp.bin"), bytesOf(cameraimages::ispImage(4096, 2))));
    }

    void refusedBeforeThePortOpens_data();
    void refusedBeforeThePortOpens();
    void makersWriterIsSent();
    void nothingToProgramFailsBeforeTheErase();
    void failedIspBlockNamed_data();
    void failedIspBlockNamed();
};

void TestCliFiles::refusedBeforeThePortOpens_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    QTest::newRow("empty Master image")
        << QStringList{"--master", file("empty.bin")}
        << "Error: the Master image '" + file("empty.bin") + "' is empty";
    QTest::newRow("empty Motor image")
        << QStringList{"--motor", file("empty.bin")}
        << "Error: the Motor image '" + file("empty.bin") + "' is empty";
    QTest::newRow("camera-module image one byte over 1 MiB")
        << QStringList{"--cm", file("big-cm.bin")}
        << "Error: the camera-module image '" + file("big-cm.bin") +
               "' is larger than the module's flash (1048576 bytes)";
    QTest::newRow("flash writer too short")
        << QStringList{"--cm", file("cm.bin"), "--cm-writer", file("short.boot")}
        << "Error: the flash writer '" + file("short.boot") +
               "' does not fit the camera module: 8 bytes, fewer than the 16 of its start stub";
    QTest::newRow("missing flash writer")
        << QStringList{"--cm", file("cm.bin"), "--cm-writer", file("none.boot")}
        << "Error: cannot read the flash writer '" + file("none.boot") + "'";
    QTest::newRow("flash writer without the camera module")
        << QStringList{"--dsp", file("cm.bin"), "--cm-writer", file("maker.boot")}
        << QStringLiteral("Error: --cm-writer goes with --cm");
}

void TestCliFiles::refusedBeforeThePortOpens()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const Outcome outcome = run(arguments);
    QCOMPARE(outcome.exit, 2);
    QVERIFY2(outcome.err.startsWith(said + "\n"), qPrintable(outcome.err));
    QVERIFY2(outcome.sent.isEmpty(), qPrintable(outcome.sent.join('\n')));
}

void TestCliFiles::makersWriterIsSent()
{
    QTemporaryDir state;
    const Outcome outcome =
        run({"--cm", file("cm.bin"), "--cm-writer", file("maker.boot"), "--log", file("run.log")},
            state.path());
    QVERIFY2(outcome.exit == 0, qPrintable(outcome.err));
    QFile image(file("cm.bin")), flash(state.filePath("cm.bin"));
    QVERIFY(image.open(QIODevice::ReadOnly) && flash.open(QIODevice::ReadOnly));
    const QByteArray imageBytes = image.readAll(), flashBytes = flash.readAll();
    QCOMPARE(QString::fromStdString(
                 cameraimages::checkCm(cameraimages::Bytes(imageBytes.begin(), imageBytes.end()),
                                       cameraimages::Bytes(flashBytes.begin(), flashBytes.end()))),
             QString());
    QFile log(file("run.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString record = QString::fromUtf8(log.readAll());
    QVERIFY2(QRegularExpression(" writer size \\d+ sha256 [0-9a-f]{64} " +
                                QRegularExpression::escape(file("maker.boot")) + "\n")
                 .match(record)
                 .hasMatch(),
             qPrintable(record));
}

// One byte at address 0 lies in the vector table, which the boot loader's map moves: after the
// move nothing is left for the flash, and the leg says so instead of erasing it for nothing.
void TestCliFiles::nothingToProgramFailsBeforeTheErase()
{
    const Outcome outcome = run({"--master", file("one-byte.bin")});
    QCOMPARE(outcome.exit, 1);
    QVERIFY2(outcome.err.contains(
                 "Error: boot loader: the image holds nothing for the target's memory blocks\n"),
             qPrintable(outcome.err));
    for (const QString &line : outcome.sent)
        QVERIFY2(!line.contains(" master-bl 45 "), qPrintable(line)); // 'E': an erase
}

void TestCliFiles::failedIspBlockNamed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("said");
    // The first block's data follows the image's leading part, which stays on the host.
    QTest::newRow("refused") << "isp-block:refuse:1"
                             << "Error: ISP: data block 0 at image offset 16416 refused";
    QTest::newRow("not answered")
        << "isp-block:silent"
        << "Error: ISP: data block 0 at image offset 16416 not answered within 5000 ms, 3 tries";
}

// A data frame that fails names its block and how it failed, beside the window's words.
void TestCliFiles::failedIspBlockNamed()
{
    QFETCH(QString, fault);
    QFETCH(QString, said);
    const Outcome outcome = run({"--isp", file("isp.bin")}, {}, {"--fault", fault});
    QCOMPARE(outcome.exit, 1);
    QVERIFY2(outcome.err.contains("Download ISP FW Fail"), qPrintable(outcome.err));
    QVERIFY2(outcome.err.contains(said + "\n"), qPrintable(outcome.err));
}

QTEST_GUILESS_MAIN(TestCliFiles)
#include "tst_cli_files.moc"
