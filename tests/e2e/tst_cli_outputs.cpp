/*
 * Runs the command-line tool against a simulated camera and checks what a program would read back:
 * the JSON events, the log file and the exit code. A run goes through a CameraFixture, which hands
 * over the exit code and both output streams; events() and logLines() then cut the text into lists
 * that the checks index. Both helpers return an empty list on failure, so the size of a list has
 * to be checked before its first or last element is used. The keys are written down three times,
 * as a keys file, as camera options and as search texts, and the three must stay in step.
 */
#include "e2e_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The command line's machine-readable side: the JSON events on standard output and the run log.

namespace {

constexpr int kSkipped = 16416; // the part of an ISP image that stays on the host

// Keys of a camera generation of their own, so that the log can be searched for them.
const QByteArray kKeysFile("[KEYS]\nDOWNLOAD_MODE_KEY=6B 2E 91\nISP_COMMAND_KEY=C7 3D A4 58\n"
                           "CM_BOOT_PASSWORD=9E1F7C35\n");
// The spellings a log line could use: bytes with and without spaces, and the password also with
// its four bytes reversed, 9E 1F 7C 35 becoming 35 7C 1F 9E. The search ignores case, so
// lower-case forms need no entry.
const QStringList kKeyTexts{"6B 2E 91", "6B2E91",   "C7 3D A4 58",
                            "C73DA458", "9E1F7C35", "357C1F9E"};

camsim::Options withSerial(const std::string &serial)
{
    camsim::Options options;
    options.serialNumber = serial;
    return options;
}

// The same values as in kKeysFile, on the camera's side. A change to one must be made in the other
// and in kKeyTexts, or the camera and the tool no longer agree.
camsim::Options cameraWithTheKeys(const QString &faults)
{
    camsim::Options options = cameraWith(faults);
    options.keys.downloadMode = {0x6B, 0x2E, 0x91};
    options.keys.ispCommand = {0xC7, 0x3D, 0xA4, 0x58};
    options.keys.cmBootPassword = 0x9E1F7C35;
    return options;
}

// Every line of `text` as a JSON object; a line that is anything else fails the test.
QList<QJsonObject> events(const QString &text)
{
    // qFail() only records the failure and does not leave the calling test, so the empty list
    // returned after it has to stop the caller: ispRun() asks for a non-empty list and
    // oneRecordPerRun() for exactly two events.
    QList<QJsonObject> out;
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            QTest::qFail(qPrintable("not a JSON object: " + line), __FILE__, __LINE__);
            return {};
        }
        out << document.object();
    }
    return out;
}

// A file that cannot be opened gives no lines, which the callers' count checks turn into a
// failure. Skipping empty parts drops the piece after the final newline, so last() is the last
// written line.
QStringList logLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// UTC time with milliseconds, as a piece of a larger pattern. It has no capture groups, so it can
// be put anywhere without shifting the group numbers around it.
const QString kIsoTime = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");

} // namespace

// Qt Test runs the private slots in this order and pairs ispRun() with ispRun_data() by name, so
// the two must be renamed together.
class TestCliOutputs : public QObject
{
    Q_OBJECT
private slots:
    void ispRun_data();
    void ispRun();
    void oneRecordPerRun();
    void eventsThatCannotBeWritten();
};

void TestCliOutputs::ispRun_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("outcome"); // the last report's words
    QTest::addColumn<QString>("error");   // the error message, if any
    QTest::newRow("update") << "" << 0 << "ok"
                            << "Download OK!!"
                            << "";
    // The refusal comes at the checksum, so erasing and progress events still appear in this run.
    // The error text is compared whole, letter for letter, and has to stay as the program prints
    // it.
    QTest::newRow("checksum refused") << "isp-checksum:refuse" << 1 << "fail"
                                      << "Fail"
                                      << "Error: Downlad ISP write Checksum fail!!";
}

// One ISP run with both outputs: every event on standard output and every report in the log.
void TestCliOutputs::ispRun()
{
    QFETCH(QString, faults);
    QFETCH(int, exitCode);
    QFETCH(QString, result);
    QFETCH(QString, outcome);
    QFETCH(QString, error);

    QTemporaryDir dir;
    // 16416 + 60000 = 76416 bytes. The log is expected to give the size and digest of this whole
    // file, including the part that is not sent.
    const QByteArray image = makeImage(kSkipped + 60000, 0x5EED);
    const QString imagePath = writeFile(dir, QStringLiteral("isp.bin"), image);
    // No argument of the run names this file. That its keys were picked up shows near the end,
    // where the ISP command bytes must have been sent to the camera.
    writeFile(dir, QStringLiteral("CameraKeys.ini"), kKeysFile);
    CameraFixture camera(cameraWithTheKeys(faults));
    // Relative paths: the log holds them absolute.
    const auto run = camera.cli(
        {"--port", camera.port(), "--isp", "isp.bin", "--log", "run.log", "--progress", "json"},
        dir.path());
    QCOMPARE(run.exitCode, exitCode);

    // Standard output: nothing but events, each with every field.
    const QList<QJsonObject> list = events(run.out);
    QVERIFY(!list.isEmpty());
    QStringList statuses;
    for (const QJsonObject &e : list) {
        // A field without a value must be present as null. The isNull() checks below depend on
        // that, because a missing field reads as undefined, which is not null.
        for (const char *field : {"chip", "status", "percent", "message", "result", "exit"})
            QVERIFY2(e.contains(QLatin1String(field)), qPrintable(QJsonDocument(e).toJson()));
        statuses << e.value("status").toString();
    }
    QCOMPARE(list.first().value("status").toString(), QStringLiteral("target"));
    QCOMPARE(list.first().value("chip").toString(), QStringLiteral("USB"));
    QCOMPARE(statuses.count("finished"), 1);
    const QJsonObject last = list.last();
    QCOMPARE(last.value("status").toString(), QStringLiteral("finished"));
    QCOMPARE(last.value("result").toString(), result);
    // The default of -1 matters: with 0, a null or non-numeric exit field would pass for success.
    QCOMPARE(last.value("exit").toInt(-1), exitCode);
    QCOMPARE(last.value("message").toString(), outcome);
    QVERIFY(last.value("chip").isNull());
    // Starts below 0 so that a first report of 0% passes. It keeps the highest percentage so far,
    // and equal values in a row are allowed; without a progress event it stays -1 and misses the
    // 100 asked for below.
    int percent = -1;
    for (const QJsonObject &e : list) {
        if (e.value("status") != QLatin1String("progress")) {
            QVERIFY(e.value("percent").isNull());
            continue;
        }
        QCOMPARE(e.value("chip").toString(), QStringLiteral("USB"));
        QVERIFY2(e.value("percent").toInt() >= percent, qPrintable(run.out));
        percent = e.value("percent").toInt();
    }
    // indexOf() finds the first event of a status, so this compares where the phases begin, not
    // where they end.
    QVERIFY(statuses.indexOf("erasing") < statuses.indexOf("progress"));
    if (error.isEmpty()) {
        QCOMPARE(percent, 100);
        QVERIFY(statuses.indexOf("progress") < statuses.indexOf("verifying"));
        QVERIFY(!statuses.contains("failed") && !statuses.contains("message"));
    } else {
        // One status was appended per event, so an index into `statuses` is also an index into
        // `list`. It is checked before use because indexOf() gives -1 when there is no such event.
        const int failed = statuses.indexOf("failed");
        QVERIFY2(failed >= 0, qPrintable(run.out));
        QCOMPARE(list[failed].value("chip").toString(), QStringLiteral("USB"));
        bool named = false;
        for (const QJsonObject &e : list)
            named = named || (e.value("status") == QLatin1String("message") &&
                              e.value("message").toString() == error);
        QVERIFY2(named, qPrintable(run.out));
    }
    // The human text is not repeated on standard error.
    QVERIFY2(!run.err.contains("Target: USB") && !run.err.contains(outcome), qPrintable(run.err));

    // The log: its head, the image, the reports with their times, the outcome.
    const QStringList lines = logLines(dir.filePath("run.log"));
    // More than four lines means the head, the end and at least three stamped lines between them,
    // enough for lines[1] and reports[1] below.
    QVERIFY(lines.size() > 4);
    QVERIFY2(QRegularExpression("^run " + kIsoTime + " tarnex-cli 1\\.06 port " +
                                QRegularExpression::escape(camera.port()) + "$")
                 .match(lines.first())
                 .hasMatch(),
             qPrintable(lines.first()));
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    // The milliseconds are taken from the line itself, as in 042 from "+0.042 image", so any time
    // under one second matches. Digest and path are filled in by one call, so that a percent sign
    // in the path is not taken for a place marker.
    QCOMPARE(lines[1], QStringLiteral("+0.%1 image USB size %2 sha256 %3 %4")
                           .arg(lines[1].mid(3, 3))
                           .arg(image.size())
                           .arg(digest, QFileInfo(imagePath).absoluteFilePath()));
    QVERIFY2(QRegularExpression("^end " + kIsoTime + " " + result + " exit " +
                                QString::number(exitCode) + "$")
                 .match(lines.last())
                 .hasMatch(),
             qPrintable(lines.last()));
    // Group 1 is the seconds, group 2 the report's word and group 4 its text. Group 3 only makes
    // the space and the text optional together.
    const QRegularExpression stamped(QStringLiteral("^\\+(\\d+\\.\\d{3}) (\\S+)( (.*))?$"));
    QStringList reports;
    double previous = 0;
    // The first and last lines are left out, as they carry a full date instead of a stamp.
    // reports[0] is therefore the image line and reports[1] the first target.
    for (int i = 1; i < lines.size() - 1; ++i) {
        const auto match = stamped.match(lines[i]);
        QVERIFY2(match.hasMatch(), qPrintable(lines[i]));
        QVERIFY2(match.captured(1).toDouble() >= previous, qPrintable(lines[i]));
        previous = match.captured(1).toDouble();
        reports << match.captured(2) + ' ' + match.captured(4);
    }
    QCOMPARE(reports[1], QStringLiteral("target Target: USB"));
    QVERIFY(reports.contains("erasing Erasing"));
    QCOMPARE(reports.last(), "finished " + outcome);
    if (!error.isEmpty())
        QVERIFY2(reports.contains("message " + error), qPrintable(lines.join('\n')));
    else
        QVERIFY(reports.contains("progress Processing 100%"));

    // The keys reached the camera, and never the log.
    QVERIFY(timesSent(camera, {0xC7, 0x3D, 0xA4, 0x58}) > 0);
    const QString log = lines.join('\n');
    for (const QString &key : kKeyTexts)
        QVERIFY2(!log.contains(key, Qt::CaseInsensitive), qPrintable(key));
}

// Records are appended; serial numbers are kept, escaped, in the log and as events.
void TestCliOutputs::oneRecordPerRun()
{
    QTemporaryDir dir;
    // One camera serves both runs, so the second reads back the serial number that the first one
    // wrote.
    CameraFixture camera;
    const QString log = dir.filePath("run.log");
    const auto write =
        camera.cli({"--port", camera.port(), "--write-serial", "A \"7\\", "--log", log});
    QCOMPARE(write.exitCode, 0);
    const auto read =
        camera.cli({"--port", camera.port(), "--read-serial", "--log", log, "--progress", "json"});
    QCOMPARE(read.exitCode, 0);
    const QList<QJsonObject> list = events(read.out);
    // A read gives two events and nothing else: the serial number, then the end. Parsing the JSON
    // undoes its escapes, so the message is compared with the plain text.
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].value("status").toString(), QStringLiteral("serial-read"));
    QCOMPARE(list[0].value("message").toString(), QStringLiteral("A \"7\\"));
    QCOMPARE(list[1].value("result").toString(), QStringLiteral("ok"));

    // The serial number's quote and backslash are escaped, so that the line stays one value.
    const QStringList lines = logLines(log);
    // Two heads and two ends show that the second run added to the file instead of replacing it.
    QCOMPARE(lines.filter(QRegularExpression("^run ")).size(), 2);
    QCOMPARE(lines.filter(QRegularExpression("^end .* ok exit 0$")).size(), 2);
    // In the log the quote becomes \x22 and the backslash is doubled, so the value reads "A
    // \x227\\", where the 7 is the serial number's own digit. The patterns double each of those
    // backslashes once more for the regular expression.
    for (const char *pattern : {R"(^\+\d+\.\d{3} serial-written "A \\x227\\\\"$)",
                                R"(^\+\d+\.\d{3} serial-read "A \\x227\\\\"$)",
                                R"(^\+\d+\.\d{3} finished Write serial success$)"})
        QVERIFY2(lines.filter(QRegularExpression(QLatin1String(pattern))).size() == 1,
                 qPrintable(lines.join('\n')));
}

// A run whose events were lost is not reported as a success, even though the camera did its part.
void TestCliOutputs::eventsThatCannotBeWritten()
{
    CameraFixture camera(withSerial("CAM7"));
    // The process is started directly here because its standard output has to go to a device.
    // /dev/full can be opened, but a write to it fails for lack of space.
    QProcess process;
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    process.start(QStringLiteral(TARNEX_CLI),
                  {"--port", camera.port(), "--read-serial", "--progress", "json"});
    QVERIFY(process.waitForFinished(60000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(err.contains("Error: cannot write the events"), qPrintable(err));
}

// The guiless main needs no display. The moc file is included below because a Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestCliOutputs)
#include "tst_cli_outputs.moc"
