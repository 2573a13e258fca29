// What a production line asks of tarnex-cli, on the virtual line: whether a camera already holds
// an image (--verify), whether the files are right and how long the update takes (--dry-run),
// and one job on several cameras at once (--port given several times).
#include "demo/camera_images.h"
#include "tests/support/port_lines.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using cameraimages::Bytes;

namespace {

// The exit code stays -1 for a run that timed out or crashed, which is none of the codes the tests
// expect.
struct Outcome {
    int exit = -1;
    QString out;
    QString err;
};

// True only if the whole content was taken. An empty array counts as written, 0 bytes of 0, which
// initTestCase() needs for its empty image.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Copies the bytes, so the result may outlive the temporary image it is made from.
QByteArray bytesOf(const Bytes &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
}

// An unreadable file and an empty one both come back as no bytes. verify() therefore checks the
// size of the flash content before it compares it.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An S08-style boot loader whose one block starts at address 0, so that a short raw image lands
// in it without touching the vectors, for `chip` (master-bl or motor-bl).
QStringList s08(const QString &chip, const QString &read = QStringLiteral("on"))
{
    // Each setting becomes two arguments, such as --chip-option and master-bl.erase=512.
    QStringList options;
    // The map's end is inclusive, so the block has 0xFC00 bytes, the size verify() expects of the
    // flash file. The new vectors begin at 0xFBC0, the last 64 bytes of that block.
    for (const QString &o : {QStringLiteral("preset=s08"), QStringLiteral("map=0x0-0xfbff"),
                             QStringLiteral("erase=512"), QStringLiteral("new-vectors=0xfbc0"),
                             QStringLiteral("vectors=0xffc0"), QStringLiteral("read=") + read})
        options << QStringLiteral("--chip-option") << chip + '.' + o;
    return options;
}

// What the simulated flash holds before anything is programmed: the old application, byte a
// being (a & FF) ^ 5A. An image of these bytes, short of the vectors, is what the chip holds.
QByteArray oldApplication(int size)
{
    // Address 0 holds 5A, address 5A holds 00 and address FF holds A5; from 0x100 on the pattern
    // repeats. `size` is both the length and the first address left out.
    QByteArray bytes(size, '\0');
    for (int a = 0; a < size; ++a)
        bytes[a] = char((a & 0xFF) ^ 0x5A);
    return bytes;
}

// 4656 bytes: it ends far below the vectors at 0xFBC0, and it is not a multiple of the 512-byte
// erase size.
constexpr int kShortImage = 0x1230;

} // namespace

// The tests share one temporary directory. initTestCase() fills it before the others run, and they
// add their logs, traces and camera states under names of their own, so a new test must not reuse
// a name whose old content would matter.
class TestCliProduction : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString file(const QString &name) const { return dir.filePath(name); }

    // tarnex-cli on the cameras that `cameras` describe, one list of camera options each.
    Outcome run(const QList<QStringList> &cameras, const QStringList &arguments)
    {
        // Builds one command line: the first camera's options, --and, the next camera's, and so
        // on, then -- and the tool's own arguments. Two cameras give "a --and b -- job".
        QStringList all;
        for (int i = 0; i < cameras.size(); ++i) {
            if (i > 0)
                all << QStringLiteral("--and");
            all << cameras[i];
        }
        QProcess cli;
        cli.start(QStringLiteral(TARNEX_CLI_VIRTUAL), all << "--" << arguments);
        Outcome outcome;
        // After two minutes the default outcome is returned, with exit -1 and no text. The
        // QProcess destructor kills the process if it is still running.
        if (!cli.waitForFinished(120000))
            return outcome;
        // exitCode() has no meaning after a crash, so such a run is given -1 too.
        outcome.exit = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
        outcome.out = QString::fromLocal8Bit(cli.readAllStandardOutput());
        outcome.err = QString::fromLocal8Bit(cli.readAllStandardError());
        return outcome;
    }

    // The five-chip job's arguments.
    QStringList allTargets() const
    {
        // In the order in which the legs run, which dryRun() and the summary of severalCameras()
        // spell out again. The leg of --isp is the one reported as USB.
        return {"--master", file("master.bin"), "--isp", file("isp.bin"),
                "--motor",  file("motor.bin"),  "--cm",  file("cm.bin"),
                "--dsp",    file("dsp.bin")};
    }

    // `state` is the directory in which the camera's memories can be found after the run, one file
    // per chip. Cameras that run together need different ones.
    static QStringList demoCamera(const QString &state)
    {
        return {"--chip-option", cameraimages::kMasterChipOption,
                "--chip-option", cameraimages::kMotorChipOption,
                "--state-dir",   state};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // This image equals what the simulated chips hold from the start, so verifying it can
        // succeed without an update first.
        QVERIFY(writeFile(file("old.bin"), oldApplication(kShortImage)));
        QByteArray changed = oldApplication(kShortImage);
        // One flipped bit at address 0x0123: the byte there is 23 ^ 5A = 79 and becomes 78. The
        // verification has to name exactly this address.
        changed[0x0123] = char(changed[0x0123] ^ 0x01);
        QVERIFY(writeFile(file("changed.bin"), changed));
        QVERIFY(writeFile(file("master.bin"), bytesOf(cameraimages::mcuImage(0x1C00, 11))));
        QVERIFY(writeFile(file("isp.bin"), bytesOf(cameraimages::ispImage(20000, 12))));
        QVERIFY(writeFile(file("motor.bin"), bytesOf(cameraimages::mcuImage(0x2400, 15))));
        QVERIFY(writeFile(file("cm.bin"), bytesOf(cameraimages::cmImage(40, 13))));
        QVERIFY(writeFile(file("dsp.bin"), bytesOf(cameraimages::dspImage(14))));
        QByteArray badSum = bytesOf(cameraimages::dspImage(14));
        // Raising the first byte by one moves the sum of the header away from 731, while the size
        // stays right, so the refusal can only come from the sum.
        badSum[0] = char(badSum[0] + 1);
        QVERIFY(writeFile(file("dsp-sum.bin"), badSum));
        // One byte under the smallest accepted size, 31951. The camera-module file below likewise
        // has 1023 bytes, one under its limit of 1024.
        QVERIFY(writeFile(file("dsp-short.bin"), bytesOf(cameraimages::dspImage(14)).left(31950)));
        QVERIFY(writeFile(file("cm-short.bin"), bytesOf(cameraimages::cmImage(40, 13)).left(1023)));
        // With 0 as its size this image has only the leading 16416 bytes, which leaves nothing to
        // send.
        QVERIFY(writeFile(file("isp-leading.bin"), bytesOf(cameraimages::ispImage(0, 12))));
        QVERIFY(writeFile(file("empty.bin"), {}));
        QVERIFY(writeFile(file("bad-keys.ini"), "[KEYS]\nDOWNLOAD_MODE_KEY=zz\n"));
    }

    void verify_data();
    void verify();
    void verifyRecorded();
    void verifyRefusedForOtherTargets_data();
    void verifyRefusedForOtherTargets();
    void dryRun();
    void dryRunWithoutPort();
    void dryRunRefuses_data();
    void dryRunRefuses();
    void severalCameras_data();
    void severalCameras();
    void severalCamerasReport();
    void severalCamerasReadSerial();
};

void TestCliProduction::verify_data()
{
    QTest::addColumn<QString>("chip"); // master or motor
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("read"); // the boot loader's read command
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("last"); // the last line on standard error

    QTest::newRow("Master holds the image") << "master"
                                            << "old.bin"
                                            << "on" << 0 << "Verify OK";
    QTest::newRow("Motor holds the image") << "motor"
                                           << "old.bin"
                                           << "on" << 0 << "Verify OK";
    // The image differs in a single byte, so the expected text pins down both the block and the
    // address of the first difference.
    QTest::newRow("one byte differs")
        << "master"
        << "changed.bin"
        << "on" << 1 << "Error: boot loader: block 0 at address 0x0123 differs from the image";
    // The image is the one the chip holds, but it cannot be read back. That must end as a failure,
    // not as a match.
    QTest::newRow("boot loader without the read command")
        << "motor"
        << "old.bin"
        << "off" << 1
        << "Error: boot loader: the target's boot loader has no read command, nothing verified";
}

// Nothing is erased or written, whatever the outcome: the flash still holds the old
// application everywhere.
void TestCliProduction::verify()
{
    QFETCH(QString, chip);
    QFETCH(QString, image);
    QFETCH(QString, read);
    QFETCH(int, exit);
    QFETCH(QString, last);
    // Named after the data row, so that no row sees the flash left behind by another.
    const QString state = file("verify-" + QString::fromLatin1(QTest::currentDataTag()));
    // The chip's name is used in two ways: with -bl for the camera's boot loader options and with
    // -- for the tool's target.
    const Outcome outcome = run({s08(chip + "-bl", read) + QStringList{"--state-dir", state}},
                                {"--verify", "--" + chip, file(image)});
    QCOMPARE(outcome.exit, exit);
    // trimmed() removes the final newline; without it the last element would be an empty string.
    const QStringList lines = outcome.err.trimmed().split('\n');
    QVERIFY2(lines.size() >= 2, qPrintable(outcome.err));
    // On a match the result is the last line. On a failure the reason comes earlier and "Fail" is
    // last, so the reason is looked for among all the lines.
    if (exit == 0) {
        QCOMPARE(lines.last(), last);
        QVERIFY2(outcome.err.contains("Vertify"), qPrintable(outcome.err));
        QVERIFY2(!outcome.err.contains("Erasing"), qPrintable(outcome.err));
    } else {
        QVERIFY2(lines.contains(last), qPrintable(outcome.err));
        QCOMPARE(lines.last(), QStringLiteral("Fail"));
    }
    const QByteArray memory = readFile(state + "/" + chip + ".bin");
    // 0xFC00 is the length of the map 0x0-0xfbff. A missing state file would read as 0 bytes and
    // stop here.
    QCOMPARE(memory.size(), 0xFC00);
    QVERIFY(memory == oldApplication(0xFC00));
}

// The record and the events say that it was a verification.
void TestCliProduction::verifyRecorded()
{
    const QString log = file("verify.log");
    const Outcome outcome = run({s08("master-bl")}, {"--verify", "--master", file("old.bin"),
                                                     "--log", log, "--progress", "json"});
    QCOMPARE(outcome.exit, 0);
    const QStringList events = outcome.out.trimmed().split('\n');
    // Only the final event is parsed. For the verifying event the raw output is searched, which
    // relies on JSON without a space after the colon.
    const QJsonObject last = QJsonDocument::fromJson(events.last().toUtf8()).object();
    QCOMPARE(last.value("status").toString(), QStringLiteral("finished"));
    QCOMPARE(last.value("result").toString(), QStringLiteral("verified"));
    QCOMPARE(last.value("message").toString(), QStringLiteral("Verify OK"));
    QVERIFY2(outcome.out.contains("\"status\":\"verifying\""), qPrintable(outcome.out));
    const QString record = QString::fromUtf8(readFile(log));
    // The newline in front means that the line is not the first of the record, and the stamp must
    // be under one second.
    QVERIFY2(QRegularExpression("\n\\+0\\.\\d{3} job verify\n").match(record).hasMatch(),
             qPrintable(record));
    // The end line must close the file, and its result word is "verified", where an update has
    // "ok".
    QVERIFY2(QRegularExpression("\nend \\S+ verified exit 0\n$").match(record).hasMatch(),
             qPrintable(record));
}

void TestCliProduction::verifyRefusedForOtherTargets_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    // One text for three rows: it is the same whichever of the unreadable chips is asked for.
    const QString other = QStringLiteral("Error: --verify goes with --master and --motor only: "
                                         "the ISP, the CM and the DSP cannot be read back");
    // The Master alone could be verified. Adding the ISP refuses the whole job instead of
    // verifying a part of it.
    QTest::newRow("with the ISP") << QStringList{"--master", file("old.bin"), "--isp",
                                                 file("isp.bin")}
                                  << other;
    QTest::newRow("with the CM") << QStringList{"--cm", file("cm.bin")} << other;
    QTest::newRow("with the DSP") << QStringList{"--dsp", file("dsp.bin")} << other;
    QTest::newRow("without a target")
        << QStringList{} << QStringLiteral("Error: --verify needs --master or --motor");
    // Reading the serial number does not count as a target, so the message is the same as with no
    // target.
    QTest::newRow("with a serial-number read")
        << QStringList{"--read-serial"}
        << QStringLiteral("Error: --verify needs --master or --motor");
}

void TestCliProduction::verifyRefusedForOtherTargets()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const QString trace = file("refused.trace");
    const Outcome outcome = run({{"--trace", trace}}, QStringList{"--verify"} + arguments);
    // Exit 2 stands for a job that is refused at the start, as against 1 for a run that failed on
    // the camera.
    QCOMPARE(outcome.exit, 2);
    // The newline makes the expected text the whole first line, not just its beginning.
    QVERIFY2(outcome.err.startsWith(said + "\n"), qPrintable(outcome.err));
    QVERIFY2(!readFile(trace).contains("tool>cam"), "something was sent");
}

// The plan of the five-chip job: the legs in run order with their images' sizes and digests,
// each with a least time, and nothing sent.
void TestCliProduction::dryRun()
{
    const QString trace = file("dry-run.trace");
    // The camera is there only so that its trace can show that no data went from the tool to it.
    const Outcome outcome = run({{"--trace", trace}}, allTargets() + QStringList{"--dry-run"});
    QCOMPARE(outcome.exit, 0);
    QVERIFY2(outcome.err.isEmpty(), qPrintable(outcome.err));
    QVERIFY2(!readFile(trace).contains("tool>cam"), "something was sent");
    const QStringList lines = outcome.out.split('\n', Qt::SkipEmptyParts);
    // Five legs and the total.
    QCOMPARE(lines.size(), 6);
    // The expected order of the legs, the file behind each one, and whether its line carries a
    // fifth field about the memory map. Only the Master's and the Motor's do.
    const struct {
        const char *chip;
        const char *file;
        bool perMemoryMap;
    } kRunOrder[] = {{"Master", "master.bin", true},
                     {"USB", "isp.bin", false},
                     {"Motor", "motor.bin", true},
                     {"CM", "cm.bin", false},
                     {"DSP", "dsp.bin", false}};
    double sum = 0;
    for (int i = 0; i < 5; ++i) {
        const QStringList fields = lines[i].split('\t');
        const QByteArray image = readFile(file(QString::fromLatin1(kRunOrder[i].file)));
        QCOMPARE(fields.value(0), QString::fromLatin1(kRunOrder[i].chip));
        QCOMPARE(fields.value(1), QString::number(image.size()));
        QCOMPARE(fields.value(2),
                 QString::fromLatin1(
                     QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
        bool number = false;
        const double seconds = fields.value(3).toDouble(&number);
        QVERIFY2(number && seconds > 0, qPrintable(lines[i]));
        sum += seconds;
        QCOMPARE(fields.size(), kRunOrder[i].perMemoryMap ? 5 : 4);
    }
    // The total has no single size or digest, so dashes fill those fields and the seconds stay in
    // the fourth, where the legs have them.
    const QStringList total = lines[5].split('\t');
    QCOMPARE(total.mid(0, 3), (QStringList{"total", "-", "-"}));
    // Strictly more than the sum of the legs: the run also takes time that belongs to none of
    // them.
    QVERIFY2(total.value(3).toDouble() > sum, qPrintable(lines[5]));
    QCOMPARE(total.value(4), QStringLiteral("+ line time per the camera's memory map"));
}

// A dry run needs no port at all.
void TestCliProduction::dryRunWithoutPort()
{
    QProcess cli;
    // This is the plain tool, started without the virtual line and without --port.
    cli.start(QStringLiteral(TARNEX_CLI), {"--dry-run", "--dsp", file("dsp.bin")});
    QVERIFY(cli.waitForFinished(30000));
    QCOMPARE(cli.exitCode(), 0);
    const QStringList lines =
        QString::fromLocal8Bit(cli.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // One leg and the total. With the DSP alone nothing depends on a memory map, so the total has
    // four fields here and not the five seen in dryRun().
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[0].startsWith("DSP\t32768\t"), qPrintable(lines[0]));
    QCOMPARE(lines[1].split('\t').size(), 4);
}

void TestCliProduction::dryRunRefuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said"); // the start of the refusal
    QTest::newRow("DSP header that does not add up")
        << QStringList{"--dsp", file("dsp-sum.bin")}
        << "Error: the DSP image '" + file("dsp-sum.bin") +
               "': image refused: header does not add up to 731";
    QTest::newRow("DSP image short of its check word")
        << QStringList{"--dsp", file("dsp-short.bin")}
        << "Error: the DSP image '" + file("dsp-short.bin") +
               "': image refused: shorter than 31951 bytes";
    QTest::newRow("camera-module image under 1024 bytes")
        << QStringList{"--cm", file("cm-short.bin")}
        << "Error: the camera-module image '" + file("cm-short.bin") +
               "' is shorter than 1024 bytes";
    QTest::newRow("ISP image of its leading part alone")
        << QStringList{"--isp", file("isp-leading.bin")}
        << "Error: the ISP image '" + file("isp-leading.bin") +
               "' holds nothing after its leading 16416 bytes";
    QTest::newRow("empty Master image")
        << QStringList{"--master", file("empty.bin")}
        << "Error: the Master image '" + file("empty.bin") + "' is empty";
    QTest::newRow("malformed keys file")
        << QStringList{"--dsp", file("dsp.bin"), "--keys", file("bad-keys.ini")}
        << "Error: keys file " + file("bad-keys.ini") + ": line 2: DOWNLOAD_MODE_KEY must be";
    // initTestCase() does not create none.bin, and no other test may.
    QTest::newRow("missing image")
        << QStringList{"--cm", file("none.bin")}
        << "Error: cannot read the image file '" + file("none.bin") + "'";
    // The Master's image is fine and comes first. The check for empty output then shows that no
    // leg of the plan is printed before the last file has been looked at.
    QTest::newRow("a good image before a bad one")
        << QStringList{"--master", file("master.bin"), "--dsp", file("dsp-sum.bin")}
        << "Error: the DSP image '" + file("dsp-sum.bin") + "': image refused";
    QTest::newRow("no target") << QStringList{} << "Error: --dry-run needs a target";
    // A dry run has nothing to record, so asking for a log is refused instead of being ignored.
    QTest::newRow("with a log")
        << QStringList{"--dsp", file("dsp.bin"), "--log", file("dry.log")}
        << "Error: --dry-run sends nothing: --log and --progress json do not apply";
}

// Whatever the run would refuse before its first byte, or a leg before it sends its image, the
// dry run refuses in its words (exit 2), printing no plan.
void TestCliProduction::dryRunRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    const Outcome outcome = run({{}}, QStringList{"--dry-run"} + arguments);
    QCOMPARE(outcome.exit, 2);
    // Only the start is compared, since the rows leave out how some of the messages go on.
    QVERIFY2(outcome.err.startsWith(said), qPrintable(outcome.err));
    QVERIFY2(outcome.out.isEmpty(), qPrintable(outcome.out));
}

void TestCliProduction::severalCameras_data()
{
    QTest::addColumn<QStringList>("third"); // options of the third camera
    QTest::addColumn<QString>("lastLeg");   // the leg in which the third fails
    QTest::addColumn<QString>("nextLeg");   // the leg it never starts
    // The Master and the USB legs are done when this fault strikes. The two rows below break off
    // in the first leg, so there the next leg is USB.
    QTest::newRow("fails in its third leg")
        << QStringList{"--fault", "motor-bypass:refuse"} << "Motor"
        << "CM";
    QTest::newRow("vanishes mid-transfer") << QStringList{"--unplug", "transfer"} << "Master"
                                           << "USB";
    QTest::newRow("its adapter pulled out mid-transfer")
        << QStringList{"--unplug", "transfer:fails"} << "Master"
        << "USB";
}

// Four cameras at once: the third fails on its own, the other three are updated whole.
void TestCliProduction::severalCameras()
{
    QFETCH(QStringList, third);
    QFETCH(QString, lastLeg);
    QFETCH(QString, nextLeg);
    // The row's name without spaces, used with the camera's number as directory name, as in
    // vanishes-mid-transfer3.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    QList<QStringList> cameras;
    // Counted from 1 to match the names virtual-camera-1 to virtual-camera-4. Only the third gets
    // the row's extra options.
    for (int i = 1; i <= 4; ++i)
        cameras << demoCamera(file(tag + QString::number(i))) + (i == 3 ? third : QStringList{});
    const Outcome outcome = run(cameras, allTargets());
    // One failed camera is enough for exit 1, even with three good ones.
    QCOMPARE(outcome.exit, 1);
    // With a newline in front, the first line can be found by "\n" and its port just like the
    // later ones.
    const QString err = '\n' + outcome.err;

    // Each check takes the image and the chip's memory after the run and returns a description of
    // the problem, empty if there is none. The name serves for both files: the image in the shared
    // directory and the memory in the camera's state directory.
    const struct {
        const char *name;
        std::string (*check)(const Bytes &, const Bytes &);
    } kChecks[] = {{"master", cameraimages::checkMaster},
                   {"isp", cameraimages::checkIsp},
                   {"motor", cameraimages::checkMotor},
                   {"cm", cameraimages::checkCm},
                   {"dsp", cameraimages::checkDsp}};
    for (int i : {1, 2, 4}) {
        const QString port = QStringLiteral("virtual-camera-%1").arg(i);
        QVERIFY2(err.contains("\n" + port + ": Download OK!!\n"), qPrintable(err));
        for (const auto &check : kChecks) {
            const QByteArray image = readFile(file(QString::fromLatin1(check.name) + ".bin"));
            const QByteArray memory =
                readFile(file(tag + QString::number(i)) + "/" + check.name + ".bin");
            const std::string problem =
                check.check(Bytes(image.begin(), image.end()), Bytes(memory.begin(), memory.end()));
            QVERIFY2(problem.empty(), qPrintable(port + ": " + QString::fromStdString(problem)));
        }
    }
    // The lines come without their port in front, so they can be compared with the plain report
    // texts.
    const QStringList reports = linesOf(outcome.err, QStringLiteral("virtual-camera-3"));
    QVERIFY2(reports.contains("Target: " + lastLeg), qPrintable(err));
    QVERIFY2(!reports.contains("Target: " + nextLeg), qPrintable(err));
    QCOMPARE(reports.last(), QStringLiteral("Fail"));
    // The reason stands directly before the closing "Fail". The Target line found above and that
    // "Fail" make at least two lines, so the index is valid.
    QVERIFY2(reports[reports.size() - 2].startsWith("Error: "), qPrintable(err));
    // Every report line names its port, up to the summary.
    const QStringList lines = outcome.err.split('\n', Qt::SkipEmptyParts);
    // The table's heading. indexOf() gives -1 if it is missing, and 0 would mean that no report
    // came before it, so both fail.
    const int summary = lines.indexOf(QRegularExpression("^port +targets +outcome +time$"));
    QVERIFY2(summary > 0, qPrintable(err));
    for (int i = 0; i < summary; ++i)
        QVERIFY2(lines[i].startsWith("virtual-camera-"), qPrintable(lines[i]));
    // The heading and four rows, with nothing after them.
    QCOMPARE(lines.size(), summary + 5);
    for (int i = 1; i <= 4; ++i) {
        // The row lists the five targets that were asked for, also for the camera that stopped
        // early. The outcome may contain spaces, so its group runs from the first to the last
        // non-blank character before the time.
        const QRegularExpression row(
            QStringLiteral("^virtual-camera-%1 +Master,USB,Motor,CM,DSP +(\\S.*\\S) +\\d+\\.\\d s$")
                .arg(i));
        const auto match = row.match(lines[summary + i]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[summary + i]));
        QCOMPARE(match.captured(1),
                 i == 3 ? QStringLiteral("Fail") : QStringLiteral("Download OK!!"));
    }
}

// Events carry their port; one log holds a record per port, each line tagged with its port.
// Its times and the summary's are those of each camera's line.
void TestCliProduction::severalCamerasReport()
{
    const QString log = file("several.log");
    // Each virtual camera writes its line time to a file of its own, which the checks below use as
    // the reference for the tool's figures.
    const Outcome outcome = run({s08("master-bl") << "--times" << file("several-1.times"),
                                 s08("master-bl") << "--times" << file("several-2.times")},
                                {"--master", file("old.bin"), "--progress", "json", "--log", log});
    QCOMPARE(outcome.exit, 0);
    // A set, so that two ends of the same camera would not pass for one from each.
    QSet<QString> finished;
    for (const QString &line : outcome.out.trimmed().split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line.toUtf8()).object();
        const QString port = event.value("port").toString();
        QVERIFY2(port == "virtual-camera-1" || port == "virtual-camera-2", qPrintable(line));
        if (event.value("status").toString() == "finished") {
            QCOMPARE(event.value("result").toString(), QStringLiteral("ok"));
            finished << port;
        }
    }
    QCOMPARE(finished.size(), 2);

    const QStringList record = QString::fromUtf8(readFile(log)).trimmed().split('\n');
    for (const QString &port :
         {QStringLiteral("virtual-camera-1"), QStringLiteral("virtual-camera-2")}) {
        // The lines of the two cameras may be mixed in the file. Taking out one port's lines and
        // cutting the port and the tab leaves a record like that of a single run.
        QStringList own;
        for (const QString &line : record)
            if (line.startsWith(port + '\t'))
                own << line.mid(port.size() + 1);
        // More than three lines, so the head, the end and the line before the end are different
        // ones.
        QVERIFY2(own.size() > 3, qPrintable(record.join('\n')));
        QVERIFY2(own.first().startsWith("run ") && own.first().endsWith(" port " + port),
                 qPrintable(own.first()));
        QVERIFY2(own.last().endsWith(" ok exit 0"), qPrintable(own.last()));

        // The last character of the port picks the file: virtual-camera-2 belongs to
        // several-2.times.
        const QString times =
            QString::fromLatin1(readFile(file("several-" + port.right(1) + ".times")));
        // The first field is in milliseconds: 4210 would give 4.21 s. A missing file gives 0,
        // which the next check rejects.
        const double lineSeconds = times.section(' ', 0, 0).toDouble() / 1000;
        QVERIFY2(lineSeconds > 1, qPrintable(times));
        // The "finished" report is the last but one line, directly before the end line.
        const auto stamp =
            QRegularExpression("^\\+(\\d+\\.\\d{3}) finished ").match(own[own.size() - 2]);
        QVERIFY2(stamp.hasMatch(), qPrintable(own[own.size() - 2]));
        // The stamp has three decimals, so it may be off by one in the last.
        QVERIFY2(qAbs(stamp.captured(1).toDouble() - lineSeconds) <= 0.001,
                 qPrintable(stamp.captured(0) + times));
        const auto row =
            QRegularExpression("\n" + port + " .* (\\d+\\.\\d) s\n").match(outcome.err);
        QVERIFY2(row.hasMatch(), qPrintable(outcome.err));
        // The summary shows one decimal, so rounding may move it by 0.05 s; the other 0.001 s is
        // the margin used for the stamp.
        QVERIFY2(qAbs(row.captured(1).toDouble() - lineSeconds) <= 0.051,
                 qPrintable(row.captured(0) + times));
    }
    // No line may lack its port, or it could not be assigned to a camera in the shared file.
    for (const QString &line : record)
        QVERIFY2(line.startsWith("virtual-camera-1\t") || line.startsWith("virtual-camera-2\t"),
                 qPrintable(line));
}

void TestCliProduction::severalCamerasReadSerial()
{
    const Outcome outcome =
        run({{"--serial", "CAM-ONE"}, {"--serial", "CAM-TWO"}}, {"--read-serial"});
    QCOMPARE(outcome.exit, 0);
    QStringList lines = outcome.out.trimmed().split('\n');
    // The cameras run at the same time and may answer in either order, so the lines are sorted
    // before they are compared.
    lines.sort();
    QCOMPARE(lines, (QStringList{"virtual-camera-1\tCAM-ONE", "virtual-camera-2\tCAM-TWO"}));
}

QTEST_GUILESS_MAIN(TestCliProduction)
#include "tst_cli_production.moc"
