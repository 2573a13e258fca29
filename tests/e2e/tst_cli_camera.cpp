/*
 * Runs the command-line tool as a separate process against a simulated camera on a terminal and
 * checks what a user and the camera see: exit status, the two output streams, the bytes sent, and
 * the state left in the camera. A test sets up its own camera or bare terminal, starts the tool
 * through the fixture, a shell or QProcess, and compares afterwards. Status 1 stands for a job
 * that failed, status 2 for a request that was refused, and the tests that expect 2 also expect an
 * empty line to the camera. Table-driven tests take their rows from the function of the same name
 * ending in _data.
 */
#include "camera_fixture.h"
#include "engine/master_thread.h"
#include "tests/support/closing_frames.h"
#include "tests/support/fifo.h"
#include "tests/support/pty_peer.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

namespace {

// Leaves the other options at their defaults; callers that need a fault append it before the
// camera is built from the result.
camsim::Options withSerial(const std::string &serial)
{
    camsim::Options options;
    options.serialNumber = serial;
    return options;
}

// Runs the tool ("$0" in `script`) through sh with these further arguments ($1 ...), for what
// QProcess cannot arrange: an argument that is not valid UTF-8, a standard output that fails.
// The script reports the tool's exit status itself.
QString shell(const QString &script, const QStringList &arguments, QString *err = nullptr)
{
    QProcess process;
    // With sh -c, the first argument after the script becomes $0 and the following ones $1, $2 and
    // so on. Paths therefore reach the script as parameters and need no quoting of their own, as
    // long as the script writes "$1" in double quotes.
    process.start(QStringLiteral("sh"),
                  QStringList{"-c", script, QStringLiteral(TARNEX_CLI)} + arguments);
    process.waitForFinished(120000);
    if (err)
        *err = QString::fromLocal8Bit(process.readAllStandardError());
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

// Pads each byte to two hex digits and joins them with spaces, so that a failed comparison prints
// readable frames: the bytes 0x81, 0x02, 0x0F give "81 02 0F", and no bytes give an empty string.
QString sentText(const Bytes &bytes)
{
    QStringList hex;
    for (uint8_t b : bytes)
        hex << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return hex.join(QLatin1Char(' '));
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot ending in
// _data first to fill the table for its namesake. No test relies on an earlier one, because
// cameras, terminals and temporary folders are local to the test function and made anew for each
// row.
class TestCliCamera : public QObject
{
    Q_OBJECT
private slots:
    void serialNumberWriteThenRead();
    void serialNumberWrite_data();
    void serialNumberWrite();
    void serialNumberReadEscaped_data();
    void serialNumberReadEscaped();
    void serialNumberWriteRefusesInvalidUtf8();
    void standardOutputFails_data();
    void standardOutputFails();
    void closedPipeLeavesTheJobAlone();
    void readWithoutReply();
    void runWithoutTarget();
    void portThatCannotBeOpened();
    void portItsModeRefuses_data();
    void portItsModeRefuses();
    void usageErrorsReachNothing_data();
    void usageErrorsReachNothing();
    void noFileReachesNothing_data();
    void noFileReachesNothing();
};

void TestCliCamera::serialNumberWriteThenRead()
{
    CameraFixture camera(withSerial("OLD"));
    const auto write = camera.cli({"--port", camera.port(), "--write-serial", "AB12"});
    QCOMPARE(write.exitCode, 0);
    QVERIFY2(write.err.contains("Write serial success"), qPrintable(write.err));
    // The text travels as its plain bytes, 41 42 31 32 for "AB12", between three bytes in front
    // and one behind. Those four extra bytes are also what the lengths in the table of
    // serialNumberWrite count.
    QCOMPARE(sentText(camera.sentBytes()), QStringLiteral("81 02 18 41 42 31 32 FF"));
    QCOMPARE(camera.sent().front().speed, 9600);

    // A second process does the reading, so the value can only come from the camera and not from
    // anything the writing run remembered.
    const auto read = camera.cli({"--port", camera.port(), "--read-serial"});
    QCOMPARE(read.exitCode, 0);
    QCOMPARE(read.out, QStringLiteral("AB12\n"));
}

// The column bytesOnLine is the text's length in UTF-8 plus four bytes of framing: 12 + 4 = 16 for
// a full serial number, 2 + 4 = 6 for "AB". It is 0 where the tool must give up before sending.
void TestCliCamera::serialNumberWrite_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("bytesOnLine");
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("fault");
    QTest::newRow("twelve characters") << "ABCDEFGHIJKL" << 0 << 16 << "Write serial success"
                                       << "";
    QTest::newRow("thirteen characters are refused")
        << "ABCDEFGHIJKLM" << 2 << 0 << "Serial number Error"
        << "";
    // The limit is in bytes: six two-byte characters fit, seven do not.
    QTest::newRow("twelve bytes of UTF-8")
        << QString(6, QChar(0xE9)) << 0 << 16 << "Write serial success"
        << "";
    QTest::newRow("fourteen bytes of UTF-8")
        << QString(7, QChar(0xE9)) << 2 << 0 << "Serial number Error"
        << "";
    // Empty text is a failed write with status 1, unlike text that is too long, which is refused
    // with status 2. Neither puts a byte on the line.
    QTest::newRow("empty text fails") << "" << 1 << 0 << "Write serial fail"
                                      << "";
    // The frame does go out here, hence six bytes, but the simulated camera stays silent. The
    // report spans two lines, so the match also fixes that the cause comes directly before the
    // closing verdict.
    QTest::newRow("write not confirmed")
        << "AB" << 1 << 6
        << "Error: serial number: the camera did not confirm the write\nWrite serial fail"
        << "serial-write:silent";
}

// Besides the status and the report, each row checks what the camera holds at the end: the new
// text after status 0, and the untouched "OLD" after any other status. A failure that changed the
// camera would be caught by this even if the report were right.
void TestCliCamera::serialNumberWrite()
{
    QFETCH(QString, text);
    QFETCH(int, exitCode);
    QFETCH(int, bytesOnLine);
    QFETCH(QString, report);
    QFETCH(QString, fault);
    camsim::Options options = withSerial("OLD");
    // An empty fault column means a camera that behaves normally, so nothing is handed to the
    // parser.
    if (!fault.isEmpty())
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    CameraFixture camera(options);
    const auto result = camera.cli({"--port", camera.port(), "--write-serial", text});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(report), qPrintable(result.err));
    QCOMPARE(int(camera.sentBytes().size()), bytesOnLine);
    // The bytes carry their own length and are decoded with it, without counting on a terminating
    // zero.
    const Bytes held = camera.serialNumber();
    QCOMPARE(QString::fromUtf8(reinterpret_cast<const char *>(held.data()), int(held.size())),
             exitCode == 0 ? text : QStringLiteral("OLD"));
}

// Both columns are raw bytes, since some rows hold sequences that a QString could not carry
// unchanged. In the expected column a doubled backslash stands for one printed backslash, so
// "\\x1b" is four visible characters.
void TestCliCamera::serialNumberReadEscaped_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<QByteArray>("printed");
    QTest::newRow("plain") << QByteArray("TX-2026") << QByteArray("TX-2026");
    QTest::newRow("UTF-8 passes") << QByteArray("CAM\xc3\xa9") << QByteArray("CAM\xc3\xa9");
    QTest::newRow("terminal escape")
        << QByteArray("A\x1b]0;x\x07") << QByteArray("A\\x1b]0;x\\x07");
    QTest::newRow("line end and DEL")
        << QByteArray("A\r\nB\x7f") << QByteArray("A\\x0d\\x0aB\\x7f");
    // The literal is split because a hex escape in C++ takes in every hex digit that follows, and
    // "\x9b2" would be read as one number. The two bytes are well-formed UTF-8 for U+009B, yet
    // both are escaped, since a terminal may act on that control character.
    QTest::newRow("C1 control") << QByteArray("A\xc2\x9b"
                                              "2J")
                                << QByteArray("A\\xc2\\x9b2J");
    // 0xE9 and 0xC3 each announce continuation bytes that do not follow. Only these two bytes are
    // escaped; the Z between them has to survive, so the output picks up again right after a bad
    // byte.
    QTest::newRow("not UTF-8") << QByteArray("A\xe9Z\xc3") << QByteArray("A\\xe9Z\\xc3");
    // The backslash itself becomes \x5c, so a held A\x41 prints as A\x5cx41. Left as it is, it
    // would look the same as an escaped byte 0x41 after an A.
    QTest::newRow("backslash") << QByteArray("A\\x41") << QByteArray("A\\x5cx41");
}

// Bytes from the camera never reach a terminal raw, and the escaped form cannot be mistaken for
// a serial number that holds the escape's characters.
void TestCliCamera::serialNumberReadEscaped()
{
    QFETCH(QByteArray, held);
    QFETCH(QByteArray, printed);
    CameraFixture camera(withSerial(held.toStdString()));
    QProcess process;
    // The process is run directly so that its output can be compared as bytes; decoding it to text
    // first could alter the very sequences under test.
    process.start(QStringLiteral(TARNEX_CLI), {"--port", camera.port(), "--read-serial"});
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), printed + '\n');
}

void TestCliCamera::serialNumberWriteRefusesInvalidUtf8()
{
    CameraFixture camera(withSerial("OLD"));
    QString err;
    // printf turns the octal \351 into the single byte 0xE9, which starts a UTF-8 sequence that
    // never continues. The command substitution passes it on unchanged, and the echo after the
    // tool makes its status the only text on standard output.
    const QString out = shell(QStringLiteral("\"$0\" --port \"$1\" --write-serial \"$(printf "
                                             "'A\\351')\"; echo \"status $?\""),
                              {camera.port()}, &err);
    QCOMPARE(out, QStringLiteral("status 2\n"));
    QVERIFY2(err.contains("Error: the serial number is not valid UTF-8"), qPrintable(err));
    // Gives bytes that may already have been written time to arrive at the simulated camera;
    // checked at once, the record could be empty merely because it was early.
    QTest::qWait(50);
    QVERIFY(camera.sent().empty());
}

void TestCliCamera::standardOutputFails_data()
{
    QTest::addColumn<QString>("redirection"); // of the tool's standard output
    QTest::addColumn<QString>("message");
    // Linux answers any write to /dev/full with ENOSPC, which gives the effect of a full disk
    // without filling one.
    QTest::newRow("full disk") << "> /dev/full"
                               << "No space left on device";
    // A reader that has gone: without SIGPIPE ignored, the tool would die of it (status 141).
    QTest::newRow("closed pipe") << "| (exec 0<&-; sleep 2)"
                                 << "Broken pipe";
}

// The camera answers normally, so the only thing that can go wrong is printing the serial number.
// A script that captures the output must learn of that from the status, which has to be 1 although
// the read itself worked.
void TestCliCamera::standardOutputFails()
{
    QFETCH(QString, redirection);
    QFETCH(QString, message);
    CameraFixture camera(withSerial("CAM7"));
    QString err;
    // The redirection applies to the whole group in braces, the echo included. The status is
    // therefore written to standard error, where it is the last line once the tool has ended.
    shell(QStringLiteral("{ \"$0\" --port \"$1\" --read-serial; echo \"status $?\" >&2; } ") +
              redirection,
          {camera.port()}, &err);
    QVERIFY2(err.endsWith("status 1\n"), qPrintable(err));
    QVERIFY2(err.contains("Error: cannot write to standard output: " + message), qPrintable(err));
}

// Reports that can no longer be written leave the update itself alone.
void TestCliCamera::closedPipeLeavesTheJobAlone()
{
    QTemporaryDir dir;
    // The first kIspLeadingBytes of an image are not programmed, so 3000 bytes remain for the
    // flash. The fill i * 7 runs through all 256 byte values before it repeats, which lets a lost
    // or displaced byte show in the comparison below.
    QByteArray image(MasterThread::kIspLeadingBytes + 3000, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i)
        image[i] = char(i * 7);
    QFile file(dir.filePath("isp.bin"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(image) == image.size());
    file.close();
    CameraFixture camera;
    // Descriptor 3 keeps the shell's original standard output. The tool writes both its streams
    // into the pipe whose reader has closed its end, while the status goes round the pipe through
    // descriptor 3 and still reaches the test.
    const QString out = shell(QStringLiteral("exec 3>&1; { \"$0\" --port \"$1\" --isp \"$2\" "
                                             "2>&1; echo \"status $?\" >&3; } | (exec 0<&-)"),
                              {camera.port(), file.fileName()});
    QCOMPARE(out, QStringLiteral("status 0\n"));
    // Status 0 alone would not prove the update complete, so the flash is compared with the image
    // from the end of its leading part onwards.
    const Bytes flash = camera.ispFlash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
             image.mid(MasterThread::kIspLeadingBytes));
}

// The simulated camera ignores the read request. Standard output has to stay empty, so that a
// script capturing it cannot take an error text for a serial number.
void TestCliCamera::readWithoutReply()
{
    camsim::Options options = withSerial("CAM7");
    options.faults.push_back(camsim::parseFault("serial-read:silent"));
    CameraFixture camera(options);
    const auto result = camera.cli({"--port", camera.port(), "--read-serial"});
    QCOMPARE(result.exitCode, 1);
    QVERIFY(result.out.isEmpty());
    QVERIFY2(result.err.contains("Error: no serial number reply"), qPrintable(result.err));
}

// With a port and no job, the tool opens the port, sends the closing frames and reports "Ready".
// That makes such a run a way to bring a camera back to its closing state.
void TestCliCamera::runWithoutTarget()
{
    CameraFixture camera;
    const auto result = camera.cli({"--port", camera.port()});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.trimmed().endsWith("Ready"), qPrintable(result.err));
    QVERIFY(!result.err.contains("Error"));
    // Standard output is kept for what a script asks for; the diagnostics go with the reports.
    QVERIFY(result.out.isEmpty());
    QVERIFY(result.err.contains("exit==>ComPortThread::run\n"));

    // The frames alone, in order; their pauses are timed exactly on the virtual line
    // (tst_time_limits), where a loaded machine cannot stretch them.
    QVERIFY(camera.closingFramesTaken());
    const auto sent = camera.sent();
    // Comes before the loop because a failed QCOMPARE leaves the function: the index below then
    // stays within kClosingFrames, and surplus frames are caught too.
    QCOMPARE(sent.size(), std::size(kClosingFrames));
    for (size_t i = 0; i < sent.size(); ++i) {
        QCOMPARE(sentText(sent[i].bytes), QString(kClosingFrames[i]));
        QCOMPARE(sent[i].speed, 115200);
    }
    // The camera took every frame: its switch registers show the closing state.
    QCOMPARE(camera.registerValue(0x80), uint8_t(0x00));
    QCOMPARE(camera.registerValue(0x44), uint8_t(0xFF));
    QCOMPARE(camera.registerValue(0x42), uint8_t(0xFF));
}

// The fixture serves only to start the tool here; the port given is a path that does not exist.
// The failure shows up when the port is opened and so ends with status 1, not with the 2 of a
// refused command line.
void TestCliCamera::portThatCannotBeOpened()
{
    CameraFixture camera;
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("runs.log"));
    const auto result = camera.cli({"--port", "/nonexistent/ttyTARNEX", "--log", logPath});
    QCOMPARE(result.exitCode, 1);
    // The engine leaves its line unended; the report after it still starts a line of its own,
    // and the run log has the engine's lines too.
    QVERIFY2(result.err.contains("Comport cannot open!!\nError: cannot open serial port!\n"),
             qPrintable(result.err));
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray record = log.readAll();
    // Matches a record such as "+0.012 diag Comport cannot open!!" on a line of its own. The
    // leading line break in the pattern also requires an earlier line in the log.
    QVERIFY2(QRegularExpression("\n\\+[0-9.]+ diag Comport cannot open!!\n")
                 .match(QString::fromLatin1(record))
                 .hasMatch(),
             record.constData());
    // The engine's own diagnostic lines come in between; the errors keep their order.
    const QStringList errors =
        result.err.split(QLatin1Char('\n')).filter(QRegularExpression("^Error: "));
    QCOMPARE(errors, (QStringList{"Error: cannot open serial port!",
                                  "Error: /nonexistent/ttyTARNEX: No such file or directory"}));
    QVERIFY(result.err.trimmed().endsWith("Fail"));
}

// A terminal set up as a USB adapter's device usually is (root, group dialout), opened by a user
// the mode refuses: the window's message stays, and one line gives the system's cause and, when
// the group may use the device, the way in.
void TestCliCamera::portItsModeRefuses_data()
{
    // The mode's middle digit decides the remedy: 6 in 0660 lets the group read and write, so
    // joining it would help, while 0 in 0600 and 2 in 0620 would still keep a member from opening
    // the port for both. The last digit is 0 in all rows, which shuts the test's user out each
    // time.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("remedy");
    QTest::newRow("the group may read and write") << 0660 << true;
    QTest::newRow("only the owner may") << 0600 << false;
    QTest::newRow("the group may only write") << 0620 << false;
}

void TestCliCamera::portItsModeRefuses()
{
    QFETCH(int, mode);
    QFETCH(bool, remedy);
    // Root is needed for the chown and for setpriv, but root itself passes over mode bits, so the
    // tool has to run as another user for the refusal to happen at all.
    if (geteuid() != 0)
        QSKIP("hands the terminal to another group and opens it as another user: needs root");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const group *dialout = getgrnam("dialout");
    if (setpriv.isEmpty() || !dialout)
        QSKIP("needs setpriv (util-linux) and the group dialout");

    // The other user runs a copy from a directory it may enter: the build tree's folders need
    // not be open to it. The program links system libraries only.
    QTemporaryDir dir;
    const QString cli = dir.filePath(QStringLiteral("tarnex-cli"));
    QVERIFY(QFile::copy(QStringLiteral(TARNEX_CLI), cli));
    // QTemporaryDir creates its folder for the owner alone; without this the other user could not
    // reach the copied program.
    QVERIFY(chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);

    PtyPeer peer;
    const QString port = QString::fromStdString(peer.path());
    QVERIFY(chown(peer.path().c_str(), 0, dialout->gr_gid) == 0);
    QVERIFY(chmod(peer.path().c_str(), mode_t(mode)) == 0);
    QProcess process;
    process.setWorkingDirectory(dir.path());
    // Dropping the supplementary groups matters as much as changing the user: a process still in
    // the group dialout would be let in by mode 0660, and the row would test nothing.
    process.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", cli, "--port", port,
                            "--read-serial"});
    QVERIFY(process.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    const QString cause = port + ": Permission denied" +
                          (remedy ? "; add your user to the group 'dialout' that owns " + port +
                                        " (sudo usermod -aG dialout $USER), then log in again"
                                  : QString());
    // Comparing the whole filtered list fixes the number and order of the error lines, so a remedy
    // offered where the group's rights do not suffice fails the row as well.
    QCOMPARE(err.split(QLatin1Char('\n')).filter(QRegularExpression("^Error: ")),
             (QStringList{"Error: cannot open serial port!", "Error: " + cause}));
}

// The arguments come on top of a valid --port, and relative names refer to the files that the test
// puts in its temporary folder. A non-empty keysFile is written there as CameraKeys.ini, which the
// tool picks up without being told.
void TestCliCamera::usageErrorsReachNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("keysFile");
    QTest::addColumn<QString>("message");
    QTest::newRow("image missing") << QStringList{"--isp", "/nonexistent/isp.bin"} << QByteArray()
                                   << "cannot read the image file";
    QTest::newRow("ISP image with nothing after its leading part")
        << QStringList{"--isp", "isp.bin"} << QByteArray() << "holds nothing after";
    QTest::newRow("serial read with a target")
        << QStringList{"--read-serial", "--dsp", "dsp.bin"} << QByteArray() << "cannot be combined";
    QTest::newRow("malformed keys file")
        << QStringList{"--read-serial"} << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY=5A 3C\n")
        << "DOWNLOAD_MODE_KEY";
    QTest::newRow("keys file line without =")
        << QStringList{"--read-serial"} << QByteArray("[KEYS]\nDOWNLOAD_MODE_KEY 5A 3C 0F\n")
        << "line 2";
    QTest::newRow("keys file missing") << QStringList{"--read-serial", "--keys", "/nonexistent.ini"}
                                       << QByteArray() << "keys file";
    QTest::newRow("serial read with a serial write")
        << QStringList{"--write-serial", "XY", "--read-serial"} << QByteArray()
        << "--read-serial and --write-serial cannot be combined";
    // Several ports are a job on each; the same one twice is a mistake.
    QTest::newRow("same port given twice")
        << QStringList{"--read-serial", "-p", "{port}"} << QByteArray() << " given more than once";
    // Neither a.ini nor b.ini exists, and still the message must name the repeated option.
    QTest::newRow("keys given twice")
        << QStringList{"--read-serial", "--keys", "a.ini", "--keys", "b.ini"} << QByteArray()
        << "--keys given more than once";
    // One value is given as a separate argument and one after an equals sign; both spellings have
    // to count as the same option.
    QTest::newRow("serial write given twice")
        << QStringList{"--write-serial", "XY", "--write-serial=Z"} << QByteArray()
        << "--write-serial given more than once";
    QTest::newRow("serial number with an escape")
        << QStringList{"--write-serial", "A\x1b[2J"} << QByteArray() << "control character";
    QTest::newRow("serial number with a line feed")
        << QStringList{"--write-serial", "A\nB"} << QByteArray() << "control character";
    QTest::newRow("serial number with DEL")
        << QStringList{"--write-serial", "A\x7f"} << QByteArray() << "control character";
    QTest::newRow("serial number with a C1 control")
        << QStringList{"--write-serial", QString(QChar(0x9B)) + "2J"} << QByteArray()
        << "control character";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray() << "bogus";
    QTest::newRow("stray argument") << QStringList{"isp.bin"} << QByteArray() << "isp.bin";
    QTest::newRow("--long without --list-ports") << QStringList{"--read-serial", "--long"}
                                                 << QByteArray() << "--long goes with --list-ports";
}

void TestCliCamera::usageErrorsReachNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, keysFile);
    QFETCH(QString, message);
    CameraFixture camera;
    // The table is filled before any camera exists, so its rows hold the placeholder {port}, which
    // is replaced here by the real path.
    arguments.replaceInStrings(QStringLiteral("{port}"), camera.port());
    QTemporaryDir dir;
    // Exists but stays empty; the row that names it is about combining options and must not turn
    // into a complaint about a missing file.
    QFile dsp(dir.filePath("dsp.bin"));
    QVERIFY(dsp.open(QIODevice::WriteOnly));
    dsp.close();
    QFile isp(dir.filePath("isp.bin"));
    QVERIFY(isp.open(QIODevice::WriteOnly));
    // Exactly as long as the leading part, the longest image that still leaves nothing to send.
    QVERIFY(isp.resize(MasterThread::kIspLeadingBytes));
    isp.close();
    if (!keysFile.isEmpty()) {
        // The block ends the life of this QFile, which flushes and closes it before the tool
        // starts and reads the keys.
        QFile keys(dir.filePath("CameraKeys.ini"));
        QVERIFY(keys.open(QIODevice::WriteOnly));
        keys.write(keysFile);
    }
    const auto result = camera.cli(QStringList{"--port", camera.port()} + arguments, dir.path());
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QTest::qWait(50);
    QVERIFY(camera.sent().empty());
}

void TestCliCamera::noFileReachesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("fifo"); // the name in the working directory that is a FIFO
    QTest::addColumn<QString>("message");
    QTest::newRow("image is a FIFO") << QStringList{"--isp", "image"} << "image"
                                     << "cannot read the image file";
    QTest::newRow("image is a character device") << QStringList{"--dsp", "/dev/zero"} << ""
                                                 << "cannot read the image file";
    QTest::newRow("image is a directory") << QStringList{"--cm", "."} << ""
                                          << "cannot read the image file";
    QTest::newRow("keys file is a FIFO")
        << QStringList{"--read-serial", "--keys", "keys.ini"} << "keys.ini"
        << "keys file";
    QTest::newRow("keys file is a character device")
        << QStringList{"--read-serial", "--keys", "/dev/zero"} << ""
        << "keys file";
    // No --keys option is given: the file is found by its name in the working directory and has to
    // pass the same check as one named on the command line.
    QTest::newRow("CameraKeys.ini is a FIFO") << QStringList{"--read-serial"} << "CameraKeys.ini"
                                              << "keys file";
    // A run log that cannot be written, or events in an unknown format.
    QTest::newRow("log folder missing")
        << QStringList{"--read-serial", "--log", "/nonexistent/run.log"} << ""
        << "cannot open the log";
    QTest::newRow("log is a directory") << QStringList{"--read-serial", "--log", "."} << ""
                                        << "is no regular file";
    QTest::newRow("log is a FIFO") << QStringList{"--read-serial", "--log", "run.log"} << "run.log"
                                   << "is no regular file";
    QTest::newRow("log is a character device")
        << QStringList{"--read-serial", "--log", "/dev/null"} << ""
        << "is no regular file";
    QTest::newRow("unknown progress format")
        << QStringList{"--read-serial", "--progress", "xml"} << ""
        << "--progress";
}

// Refused before the port is opened and without being opened themselves: a FIFO would block
// the tool until some writer came, /dev/zero would never end.
void TestCliCamera::noFileReachesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, fifo);
    QFETCH(QString, message);
    QTemporaryDir dir;
    // Declared after the folder and therefore destroyed before it, so the FIFO's object is gone
    // when the folder is removed. It stays null for rows that need no FIFO.
    std::unique_ptr<Fifo> pipe;
    if (!fifo.isEmpty()) {
        pipe = std::make_unique<Fifo>(dir.filePath(fifo));
        QVERIFY(pipe->made());
    }
    CameraFixture camera;
    const auto result = camera.cli(QStringList{"--port", camera.port()} + arguments, dir.path());
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QTest::qWait(50);
    QVERIFY(camera.sent().empty());
    // The status and the message would look the same if the tool had opened the FIFO and then
    // refused it, so the FIFO is asked separately.
    if (pipe)
        QVERIFY(!pipe->opened());
}

// Starts the tests with a QCoreApplication, so they need no display. The .moc file is included
// below because a class with Q_OBJECT that is defined in a source file needs its generated code in
// the same translation unit.
QTEST_GUILESS_MAIN(TestCliCamera)
#include "tst_cli_camera.moc"
