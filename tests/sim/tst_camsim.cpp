// The camera simulator on its own: the camera on a virtual line, driven by a client playing the
// tool, and the pseudo-terminal front with a raw client on its terminal.

#include "bench.h"
#include "pty_client.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using camsim::Bytes;
using camsim::Route;
using camsim::TraceEvent;

// Qt Test runs the private slots in the order declared here. A slot ending in _data fills a table,
// and the slot of the same name then runs once for each row. The tests up to saveState that need a
// camera make their own Bench, so no state passes between rows or tests. The three terminal tests
// run a Simulator on a real pseudo-terminal instead and so depend on the wall clock.
class TestCamsim : public QObject
{
    Q_OBJECT

private slots:
    void garbledBytesDiffer();
    void parseFault_data();
    void parseFault();
    void loadKeys_data();
    void loadKeys();
    void rejectsBadOptions();
    void legsRouteTheLine();
    void framesNeedSilenceCheckAndSpeed_data();
    void framesNeedSilenceCheckAndSpeed();
    void visca_data();
    void visca();
    void serialNumber_data();
    void serialNumber();
    void downloadModeHandsTheLineToTheIsp();
    void speedMismatchGarblesBothWays();
    void faults_data();
    void faults();
    void realtimePacesReplies_data();
    void realtimePacesReplies();
    void traceFile();
    void saveState();
    void terminalCarriesTheLine();
    void terminalGivesTheToolsSpeed();
    void terminalPacesInRealTime();
};

void TestCamsim::garbledBytesDiffer()
{
    // A byte that garbled to itself would cross a speed mismatch unharmed, and the silence and
    // noise checks further down rely on that not happening.
    for (int b = 0; b < 256; ++b)
        QVERIFY(camsim::garble(std::uint8_t(b)) != b);
}

// The text is an exchange name and a mode, then an optional =MS for late and an optional :COUNT.
// Without them the delay is 1000, even for modes that have no delay, and the count is -1 for every
// time.
void TestCamsim::parseFault_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("exchange");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("count");

    // The modes go through the table as plain int, so the enum need not be registered as a Qt
    // metatype.
    const int silent = int(camsim::FaultMode::Silent), late = int(camsim::FaultMode::Late);
    QTest::newRow("every time") << "camera-ready:silent" << true << "camera-ready" << silent << 1000
                                << -1;
    QTest::newRow("count") << "download-mode:silent:6" << true << "download-mode" << silent << 1000
                           << 6;
    QTest::newRow("late default") << "iris:late" << true << "iris" << late << 1000 << -1;
    QTest::newRow("late ms count") << "iris:late=250:2" << true << "iris" << late << 250 << 2;
    QTest::newRow("refuse") << "serial-write:refuse:1" << true << "serial-write"
                            << int(camsim::FaultMode::Refuse) << 1000 << 1;
    QTest::newRow("noise") << "serial-read:noise" << true << "serial-read"
                           << int(camsim::FaultMode::Noise) << 1000 << -1;
    // These break one part at a time: no mode, no name, an unknown mode, a delay that is missing,
    // zero or negative, a count that is zero or no number. The zeros after `false` only fill the
    // columns, since parseFault returns before it fetches them.
    for (const char *bad : {"", "camera-ready", ":silent", "camera-ready:loud",
                            "camera-ready:late=", "camera-ready:late=0", "camera-ready:late=-5",
                            "camera-ready:silent:0", "camera-ready:silent:x"})
        QTest::newRow(bad) << bad << false << "" << 0 << 0 << 0;
}

void TestCamsim::parseFault()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    camsim::Fault fault;
    try {
        fault = camsim::parseFault(text.toStdString());
    } catch (const std::invalid_argument &e) {
        // A throw is right only for a row marked bad, and the message must then show the expected
        // form. Returning here keeps the filler columns from being compared.
        QVERIFY2(!ok, e.what());
        QVERIFY(QString(e.what()).contains("NAME:MODE"));
        return;
    }
    // Reached when the text parsed, so a bad row that was accepted fails here.
    QVERIFY(ok);
    QFETCH(QString, exchange);
    QFETCH(int, mode);
    QFETCH(int, lateMs);
    QFETCH(int, count);
    QCOMPARE(QString::fromStdString(fault.exchange), exchange);
    QCOMPARE(int(fault.mode), mode);
    QCOMPARE(fault.lateMs, lateMs);
    QCOMPARE(fault.count, count);
}

// The last three columns hold the keys expected after loading. Rows that expect an error fill them
// too, but loadKeys returns before it reads them.
void TestCamsim::loadKeys_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<QString>("error");      // what the error says; empty: none
    QTest::addColumn<QString>("secret");     // what the error must not show
    QTest::addColumn<QString>("downloadKey");
    QTest::addColumn<QString>("ispKey");
    QTest::addColumn<quint32>("password");

    // The keys expected for entries the file leaves out. The download mode packets in the tests
    // below carry the same three bytes as `dl`.
    const QString dl = "5A 3C 0F", isp = "54 4E 58 31";
    const quint32 pw = 0x4B5A3C2D;
    // QByteArray() is null, while QByteArray("") in the next row is empty but not null. loadKeys
    // tests isNull(), so this row leaves the file missing, which is an error, and the next one
    // creates an empty file, which is not.
    QTest::newRow("no file") << QByteArray() << "cannot read"
                             << "" << dl << isp << pw;
    QTest::newRow("empty file") << QByteArray("") << ""
                                << "" << dl << isp << pw;
    QTest::newRow("other group") << QByteArray("[OTHER]\nDOWNLOAD_MODE_KEY=01 02 03\n") << ""
                                 << "" << dl << isp << pw;
    // One row covers a comment line, spaces around the equals sign, single digits and mixed case:
    // "a B 0c 0D" has to load as 0A 0B 0C 0D.
    QTest::newRow("all entries") << QByteArray("; keys\n[KEYS]\nDOWNLOAD_MODE_KEY=01 02 03\n"
                                               "ISP_COMMAND_KEY = a B 0c 0D\n"
                                               "CM_BOOT_PASSWORD=deadbeef\n")
                                 << ""
                                 << ""
                                 << "01 02 03"
                                 << "0A 0B 0C 0D" << 0xDEADBEEFu;
    // ISP_COMMAND_KEY is absent, so its default must survive beside the two entries that are
    // given.
    QTest::newRow("quoted, 0x, CRLF")
        << QByteArray("[KEYS]\r\nDOWNLOAD_MODE_KEY=\"11 22 33\"\r\nCM_BOOT_PASSWORD=0x1234\r\n")
        << ""
        << ""
        << "11 22 33" << isp << 0x1234u;

    // Too few or too many bytes, a digit that isn't hex, a byte above FF, a password of nine
    // digits and one split by a space.
    const struct {
        const char *entry, *value;
    } malformed[] = {
        {"DOWNLOAD_MODE_KEY", "5A 3C"},    {"DOWNLOAD_MODE_KEY", "5A 3C 0F 01"},
        {"DOWNLOAD_MODE_KEY", "5A 3C 0G"}, {"DOWNLOAD_MODE_KEY", "5A 3C 100"},
        {"DOWNLOAD_MODE_KEY", ""},         {"ISP_COMMAND_KEY", "54 4E 58"},
        {"CM_BOOT_PASSWORD", "4B5A3C2D1"}, {"CM_BOOT_PASSWORD", "K5A3C2D"},
        {"CM_BOOT_PASSWORD", "4B5A 3C2D"},
    };
    // The value doubles as the secret, as an error message may name the entry but must not echo
    // what was in it. The row for "5A 3C" thus expects "malformed DOWNLOAD_MODE_KEY" and no "5A
    // 3C" in the text.
    for (const auto &m : malformed) {
        QTest::addRow("%s=%s", m.entry, m.value)
            << QByteArray("[KEYS]\n") + m.entry + "=" + m.value + "\n"
            << QString("malformed ") + m.entry << QString(m.value) << dl << isp << pw;
    }
}

void TestCamsim::loadKeys()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath("CameraKeys.ini");
    if (!content.isNull()) {
        // The QFile lives in this block so that it is closed, and its buffer written out, before
        // loadKeys reads the path.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    camsim::Keys keys;
    try {
        keys = camsim::loadKeys(path.toStdString());
    } catch (const camsim::KeysError &e) {
        // An error in a row that expects none fails with the loader's own message.
        QVERIFY2(!error.isEmpty(), e.what());
        QVERIFY2(QString(e.what()).contains(error), e.what());
        QFETCH(QString, secret);
        // Any string contains the empty one, so the check would fail in rows that name no secret.
        if (!secret.isEmpty())
            QVERIFY2(!QString(e.what()).contains(secret), e.what());
        return;
    }
    // A row that expects an error must not get this far.
    QVERIFY2(error.isEmpty(), "no error");
    QFETCH(QString, downloadKey);
    QFETCH(QString, ispKey);
    QFETCH(quint32, password);
    // The lengths are the keys' sizes, three bytes for download mode and four for the ISP command.
    QCOMPARE(QString::fromStdString(camsim::hex(keys.downloadMode.data(), 3)), downloadKey);
    QCOMPARE(QString::fromStdString(camsim::hex(keys.ispCommand.data(), 4)), ispKey);
    QCOMPARE(keys.cmBootPassword, password);
}

void TestCamsim::rejectsBadOptions()
{
    camsim::Options tooLong;
    // Fourteen characters, one more than the longest number that serialNumber_data starts a camera
    // with.
    tooLong.serialNumber = "ABCDEFGHIJKLMN";
    QVERIFY_EXCEPTION_THROWN(camsim::Simulator{tooLong}, std::invalid_argument);

    camsim::Options unknown;
    // parseFault runs outside the macro, so it has to accept the unknown name as well formed. The
    // throw expected on the next line is then the Simulator's, which knows the exchanges.
    unknown.faults.push_back(camsim::parseFault("warp-drive:silent"));
    QVERIFY_EXCEPTION_THROWN(camsim::Simulator{unknown}, std::invalid_argument);
}

// The steps share one camera and can't be reordered, because a route follows from the registers as
// all earlier frames left them. Writing EF to register 42 leaves the line with the controller in
// the Master leg, but leads it to the DSP in the CM leg.
void TestCamsim::legsRouteTheLine()
{
    // The frames of each leg and of the closing sequence, in the run's order, with the route
    // each one leaves. `prepare`: the leg's exposure and iris commands follow.
    const struct Step {
        std::uint8_t reg, value;
        Route route;
        bool prepare;
    } steps[] = {
        // Master
        {0x80, 0x80, Route::MainController, false},
        {0x81, 0x21, Route::MainController, true},
        {0x44, 0xBF, Route::MainController, false},
        {0x81, 0x08, Route::MainController, false},
        {0x42, 0xCF, Route::MainController, false},
        {0x42, 0xDF, Route::MasterBootLoader, false},
        {0x42, 0xEF, Route::MainController, false},
        {0x81, 0x08, Route::MainController, false},
        {0x80, 0x00, Route::MainController, false},
        {0x44, 0xFF, Route::MainController, false},
        {0x42, 0xFF, Route::MainController, false},
        // CM: its exposure and iris commands reach the DSP
        {0x80, 0x80, Route::MainController, false},
        {0x81, 0x21, Route::MainController, false},
        {0x42, 0xEF, Route::Dsp, false},
        {0x44, 0x3F, Route::MainController, false},
        {0x44, 0x7F, Route::CmBootRom, false},
        {0x44, 0xBF, Route::MainController, false},
        // DSP
        {0x80, 0x80, Route::MainController, false},
        {0x81, 0x21, Route::MainController, false},
        {0x42, 0xEF, Route::MainController, false},
        {0x44, 0xBF, Route::MainController, false},
        {0x44, 0xFF, Route::Dsp, false},
        {0x44, 0xBF, Route::MainController, false},
        // closing
        {0x80, 0x80, Route::MainController, false},
        {0x42, 0xEF, Route::MainController, false},
        {0x44, 0xBF, Route::MainController, false},
        {0x80, 0x00, Route::MainController, false},
        {0x44, 0xFF, Route::MainController, false},
        {0x42, 0xFF, Route::MainController, false},
    };
    Bench b;
    // The switch hears frames at 115200 only, and the speed then stays there for the whole run.
    b.client->setSpeed(115200);
    int frames = 0;
    for (const auto &step : steps) {
        b.client->frame(step.reg, step.value);
        // waitForFrames wants the exact total, so it also fails if the switch has counted more
        // frames than were sent.
        QVERIFY(b.waitForFrames(++frames));
        QCOMPARE(b.registerValue(step.reg), step.value);
        QCOMPARE(b.sim->route(), step.route);
        // The trace must name the chip of the expected route as the receiver. An empty remark
        // shows that the chip listens at 115200 as well, since a speed mismatch would be noted
        // there.
        if (step.route != Route::MainController) {
            // Every route has its chip now, and it hears them.
            b.client->write("01 02 03");
            QVERIFY(b.waitFor([&] { return b.lastFromTool().bytes == bytesOf("01 02 03"); }));
            QCOMPARE(b.lastFromTool().who, std::string(camsim::routeName(step.route)));
            QCOMPARE(b.lastFromTool().remark, std::string());
        }
        // Only the second step asks for this; the controller then has the line in service mode and
        // listens at 115200. Each command brings two replies, an acknowledge and a completion, so
        // two FF bytes end the read.
        if (step.prepare) {
            for (const char *packet : {"81 01 04 39 03 FF", "81 01 04 4B 00 00 00 00 FF"}) {
                b.client->write(packet);
                QCOMPARE(hexOf(b.client->readReplies(2)), QString("90 41 FF 90 51 FF"));
            }
        }
    }
}

void TestCamsim::framesNeedSilenceCheckAndSpeed_data()
{
    // Each write follows its pause; the first pause counts from a byte written at once. The
    // README's figures, not the simulator's constants, so that a changed one shows: an AA after
    // 100 ms of silence, the rest of the frame within 50 ms of it.
    QTest::addColumn<QList<int>>("pausesUs");
    // writes[i] goes out after pausesUs[i], so the two lists of a row need the same length.
    QTest::addColumn<QStringList>("writes");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("frame");
    QTest::addColumn<QString>("note"); // what the trace says of bytes that were no frame

    const int fast = 115200;
    // The second byte is the check, register ^ value ^ AA: 80 ^ 80 ^ AA = AA. Exactly 100 ms is
    // enough silence, and the next row shows that one microsecond less is not.
    QTest::newRow("after 100 ms of silence")
        << QList<int>{100000} << QStringList{"AA AA 80 80"} << fast << true << "";
    QTest::newRow("after 1 us less")
        << QList<int>{99999} << QStringList{"AA AA 80 80"} << fast << false << "";
    QTest::newRow("glued to the byte before it")
        << QList<int>{0} << QStringList{"AA AA 80 80"} << fast << false << "";
    // The AA goes out alone, and the pause before the second write is what the 50 ms limit
    // measures. Unlike the silence, this limit is exclusive: 49999 us still makes a frame and
    // 50000 does not.
    QTest::newRow("the rest 1 us inside 50 ms")
        << QList<int>{200000, 49999} << QStringList{"AA", "AA 80 80"} << fast << true << "";
    QTest::newRow("the rest 50 ms after the AA")
        << QList<int>{200000, 50000} << QStringList{"AA", "AA 80 80"} << fast << false
        << "not followed by a frame";
    // Nothing follows here but the test's own closing pause, which outlasts the 50 ms.
    QTest::newRow("an AA with nothing after it")
        << QList<int>{200000} << QStringList{"AA"} << fast << false << "not followed by a frame";
    // 00 stands where the check should be AA, while timing and speed are right.
    QTest::newRow("a wrong check")
        << QList<int>{200000} << QStringList{"AA 00 80 80"} << fast << false << "wrong check";
    QTest::newRow("at 9600, which the switch does not listen at")
        << QList<int>{200000} << QStringList{"AA AA 80 80"} << 9600 << false << "";
}

void TestCamsim::framesNeedSilenceCheckAndSpeed()
{
    QFETCH(QList<int>, pausesUs);
    QFETCH(QStringList, writes);
    QFETCH(int, speed);
    QFETCH(bool, frame);
    QFETCH(QString, note);
    Bench b;
    b.client->setSpeed(speed);
    b.client->write("00");
    // The virtual line's time moves by just these pauses and not by the machine's load, which is
    // what lets rows differ by one microsecond.
    for (int i = 0; i < writes.size(); ++i) {
        b.client->pause(std::chrono::microseconds(pausesUs[i]));
        b.client->write(writes[i].toLatin1().constData());
    }
    // Long enough for the switch to give up on a frame that is not coming.
    b.client->pause(std::chrono::milliseconds(100));

    QCOMPARE(b.frames(), frame ? 1 : 0);
    // The rows' frame writes 80 to register 80. Without a frame the register must still hold the
    // 00 it started with.
    QCOMPARE(b.registerValue(0x80), std::uint8_t(frame ? 0x80 : 0x00));
    // A frame is the switch's alone; bytes that are none go on to the routed chip.
    QCOMPARE(b.lastFromTool().who, std::string(frame ? "switch" : "mc"));
    // In a row with an empty note the trace's wording is left unchecked.
    if (!note.isEmpty())
        QVERIFY(b.noted(note.toStdString()));
}

// Each row is one write to a fresh camera, the whole reply expected and the download mode
// afterwards. An empty reply means that the camera must stay silent.
void TestCamsim::visca_data()
{
    QTest::addColumn<QString>("packet");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("downloadMode");

    // A command that is carried out gives an acknowledge, 90 41 FF, and then a completion, 90 51
    // FF. A syntax error gives one reply with no acknowledge before it.
    const QString done = "90 41 FF 90 51 FF", syntax = "90 60 02 FF";
    QTest::newRow("exposure manual") << "81 01 04 39 03 FF" << done << false;
    QTest::newRow("iris position") << "81 01 04 4B 00 00 01 0F FF" << done << false;
    QTest::newRow("iris out of range") << "81 01 04 4B 00 10 00 00 FF" << syntax << false;
    QTest::newRow("camera ready") << "81 09 04 06 FF"
                                  << "90 50 02 FF" << false;
    // 43 41 4D 31 is ASCII for CAM1, the serial number Bench sets when the options have none.
    QTest::newRow("serial number") << "81 09 02 18 FF"
                                   << "90 50 43 41 4D 31 FF" << false;
    QTest::newRow("download mode") << "81 01 04 75 5A 3C 0F FF" << done << true;
    // Only the last byte of the key differs. The command is still acknowledged, and the refusal
    // comes in place of the completion.
    QTest::newRow("download mode, wrong key") << "81 01 04 75 5A 3C 0E FF"
                                              << "90 41 FF 90 61 41 FF" << false;
    QTest::newRow("unknown command") << "81 01 04 AB CD FF" << syntax << false;
    QTest::newRow("unknown inquiry") << "81 09 04 00 FF" << syntax << false;
    // The first byte carries the address, and 82 is not this camera's, so even a well-formed
    // inquiry gets no answer.
    QTest::newRow("another address") << "82 09 04 06 FF"
                                     << "" << false;
    QTest::newRow("garbage") << "12 34 56 FF"
                             << "" << false;
    QTest::newRow("longer than 16 bytes") << "81 01 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF"
                                          << "90 60 01 FF" << false;
    // The camera must split the input at each FF and answer both packets, in order.
    QTest::newRow("two in one write") << "81 09 04 06 FF 81 09 04 06 FF"
                                      << "90 50 02 FF 90 50 02 FF" << false;
}

void TestCamsim::visca()
{
    QFETCH(QString, packet);
    QFETCH(QString, reply);
    QFETCH(bool, downloadMode);
    Bench b;
    b.client->write(packet.toLatin1().constData());
    // A reply ends in FF, so the number of FF bytes in the expected text tells readReplies when to
    // stop.
    const int terminators = reply.count("FF");
    if (terminators) {
        QCOMPARE(hexOf(b.client->readReplies(terminators)), reply);
        // Listening on for 50 ms catches a reply too many, which stopping at the last expected FF
        // would miss.
        QCOMPARE(hexOf(b.client->read(50)), QString());
    } else {
        QCOMPARE(hexOf(b.client->read(150)), QString());
    }
    // Checked in each row, so a packet that turns the mode on by mistake shows up as well.
    QCOMPARE(b.downloadMode(), downloadMode);
}

// A row starts a camera with `initial`, may write a new number, and names the one that must be
// held at the end.
void TestCamsim::serialNumber_data()
{
    QTest::addColumn<QString>("initial");
    QTest::addColumn<QString>("write"); // null: none
    QTest::addColumn<QString>("writeReply");
    QTest::addColumn<QString>("held");

    const QString done = "90 41 FF 90 51 FF";
    QTest::newRow("four characters") << "CAM1"
                                     << "AB12" << done << "AB12";
    // The packet is 81 02 18, the characters and FF: 3 + 12 + 1 = 16 bytes, the longest message
    // the camera takes.
    QTest::newRow("twelve, 16 bytes on the line") << "CAM1"
                                                  << "ABCDEFGHIJKL" << done << "ABCDEFGHIJKL";
    // One character more makes 17 bytes. The camera answers with a single error and keeps the
    // number it had.
    QTest::newRow("thirteen, too long a message") << "CAM1"
                                                  << "ABCDEFGHIJKLM"
                                                  << "90 60 01 FF"
                                                  << "CAM1";
    QTest::newRow("empty") << "CAM1"
                           << "" << done << "";
    // Thirteen characters don't fit a write, so they can only come from the options. The inquiry
    // must still return all of them.
    QTest::newRow("thirteen from the start")
        << "ABCDEFGHIJKLM" << QString() << QString() << "ABCDEFGHIJKLM";
}

void TestCamsim::serialNumber()
{
    QFETCH(QString, initial);
    QFETCH(QString, write);
    QFETCH(QString, writeReply);
    QFETCH(QString, held);
    camsim::Options options;
    options.serialNumber = initial.toStdString();
    Bench b(options);
    // Null and not empty is the test, because an empty string is a write of its own: a packet with
    // no characters between 18 and FF.
    if (!write.isNull()) {
        // AB12 becomes 81 02 18 41 42 31 32 FF.
        Bytes packet{0x81, 0x02, 0x18};
        for (char c : write.toStdString())
            packet.push_back(std::uint8_t(c));
        packet.push_back(0xFF);
        b.client->write(packet);
        // Two replies are awaited for a write that is carried out, one for a message that is too
        // long.
        QCOMPARE(hexOf(b.client->readReplies(writeReply.count("FF"))), writeReply);
    }
    b.client->write("81 09 02 18 FF");
    // The inquiry answers 90 50, the characters as they are held, and FF.
    Bytes reply{0x90, 0x50};
    for (char c : held.toStdString())
        reply.push_back(std::uint8_t(c));
    reply.push_back(0xFF);
    QCOMPARE(hexOf(b.client->readReplies(1)), hexOf(reply));
    // Looks into the controller itself, so a right answer on the line can't hide a wrong number in
    // store.
    const Bytes now = b.serialNumber();
    // The bytes carry no terminating zero, so their length has to be passed.
    QCOMPARE(QString::fromLatin1(reinterpret_cast<const char *>(now.data()), int(now.size())),
             held);
}

void TestCamsim::downloadModeHandsTheLineToTheIsp()
{
    Bench b;
    b.client->write("81 01 04 75 5A 3C 0F FF");
    QCOMPARE(hexOf(b.client->readReplies(2)), QString("90 41 FF 90 51 FF"));
    // No control frame has been sent: the command alone moves the route. waitForRoute also waits
    // for the bridges to settle before the test writes on.
    QVERIFY(b.waitForRoute(Route::Isp));
    // The note gives the speed at which the ISP listens, hence the change of speed before the next
    // write.
    QVERIFY(b.noted("route isp at 115200"));

    // The controller no longer hears the line; to the ISP a VISCA packet is line noise.
    b.client->setSpeed(115200);
    b.client->write("81 09 04 06 FF");
    // Silence alone could also mean that the bytes were lost. The trace checks that follow show
    // that the ISP got them, and ungarbled.
    QCOMPARE(hexOf(b.client->read(150)), QString());
    QVERIFY(b.waitFor([&] { return b.lastFromTool().bytes == bytesOf("81 09 04 06 FF"); }));
    QCOMPARE(b.lastFromTool().who, std::string("isp"));
    QCOMPARE(b.lastFromTool().remark, std::string());

    // Only a write of register 80 ends it.
    b.client->frame(0x81, 0x21);
    // The switch takes frames while the line leads to the ISP too. This one is counted, yet the
    // mode must stay on.
    QVERIFY(b.waitForFrames(1));
    QVERIFY(b.downloadMode());
    b.client->frame(0x80, 0x00);
    QVERIFY(b.waitForFrames(2));
    QVERIFY(!b.downloadMode());
    QCOMPARE(b.sim->route(), Route::MainController);
    // With register 80 at 00 the controller listens at 9600 again, so the tool has to go back as
    // well before it is heard.
    b.client->setSpeed(9600);
    b.client->write("81 09 04 06 FF");
    QCOMPARE(hexOf(b.client->readReplies(1)), QString("90 50 02 FF"));
}

void TestCamsim::speedMismatchGarblesBothWays()
{
    camsim::Options options;
    // Late, so that the test has changed its speed before the reply leaves.
    options.faults.push_back(camsim::parseFault("camera-ready:late=1000:1"));
    // The count of 1 spends the fault on the first inquiry, so later silence can't be put down to
    // a late reply.
    Bench b(options);

    // The reply leaves at 9600 while the tool listens at 115200.
    const Bytes inquiry = bytesOf("81 09 04 06 FF");
    b.client->write(inquiry);
    // The speed may change only once the camera has the whole inquiry, or the inquiry itself would
    // arrive garbled.
    QVERIFY(b.waitFor([&] { return b.lastFromTool().bytes == inquiry; }));
    b.client->setSpeed(115200);
    // A mismatch changes the bytes but not their number, so the reply is still four bytes long.
    Bytes garbled;
    for (auto byte : bytesOf("90 50 02 FF"))
        garbled.push_back(camsim::garble(byte));
    // 1500 ms reaches past the 1000 ms delay, and as read() uses up its whole time, extra bytes
    // would show too.
    QCOMPARE(hexOf(b.client->read(1500)), hexOf(garbled));

    // A packet at 115200 reaches the controller's 9600 port as noise.
    const std::size_t before = b.sim->trace().size();
    b.client->write(inquiry);
    QCOMPARE(hexOf(b.client->read(150)), QString());
    QVERIFY(b.waitFor([&] { return b.sim->trace().size() > before; }));
    QCOMPARE(b.lastFromTool().remark, std::string("garbled: mc listens at 9600"));

    // Service mode moves the port to 115200; now 9600 is the wrong speed.
    b.client->frame(0x80, 0x80);
    QVERIFY(b.waitForFrames(1));
    b.client->write(inquiry);
    QCOMPARE(hexOf(b.client->readReplies(1)), QString("90 50 02 FF"));
    b.client->setSpeed(9600);
    b.client->write(inquiry);
    QCOMPARE(hexOf(b.client->read(150)), QString());
}

// A row sends the same packet once for each entry in `replies`, all to one camera. The last two
// columns are the camera's state after the last attempt and tell whether a faulted command was
// carried out.
void TestCamsim::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("packet");
    QTest::addColumn<QStringList>("replies"); // per attempt; "": none, "noise": no valid reply
    QTest::addColumn<int>("lateMs");          // when the first reply comes after its write
    QTest::addColumn<bool>("downloadMode");
    QTest::addColumn<QString>("serial");

    // The command and its refusal both start with an acknowledge. A refused inquiry, as in "refuse
    // every time", gets 90 60 41 FF alone.
    const QString ready = "81 09 04 06 FF", key = "81 01 04 75 5A 3C 0F FF";
    const QString done = "90 41 FF 90 51 FF", refused = "90 41 FF 90 61 41 FF";
    QTest::newRow("silent once") << QStringList{"camera-ready:silent:1"} << ready
                                 << QStringList{"", "90 50 02 FF"} << 0 << false << "CAM1";
    // Two attempts go unanswered and use up the count of 2. The third is carried out, which is why
    // the mode ends on.
    QTest::newRow("silent twice, then done") << QStringList{"download-mode:silent:2"} << key
                                             << QStringList{"", "", done} << 0 << true << "CAM1";
    QTest::newRow("refuse every time")
        << QStringList{"camera-ready:refuse"} << ready << QStringList{"90 60 41 FF", "90 60 41 FF"}
        << 0 << false << "CAM1";
    QTest::newRow("refuse download mode") << QStringList{"download-mode:refuse:1"} << key
                                          << QStringList{refused} << 0 << false << "CAM1";
    // 58 is ASCII X. The number stays CAM1 since the refused write must change nothing.
    QTest::newRow("refuse serial write") << QStringList{"serial-write:refuse"} << "81 02 18 58 FF"
                                         << QStringList{refused} << 0 << false << "CAM1";
    // The count of 1 makes only the first answer late. The second has to come as well, but its
    // time isn't checked.
    QTest::newRow("late inquiry") << QStringList{"serial-read:late=120:1"} << "81 09 02 18 FF"
                                  << QStringList{"90 50 43 41 4D 31 FF", "90 50 43 41 4D 31 FF"}
                                  << 120 << false << "CAM1";
    // A late command is still carried out, so the number ends as X.
    QTest::newRow("late command takes effect")
        << QStringList{"serial-write:late=100"} << "81 02 18 58 FF" << QStringList{done} << 100
        << false << "X";
    QTest::newRow("late iris") << QStringList{"iris:late=100"} << "81 01 04 4B 00 00 00 00 FF"
                               << QStringList{done} << 100 << false << "CAM1";
    // With noise in place of a reply the write is dropped too, and the number stays CAM1.
    QTest::newRow("noise, nothing done") << QStringList{"serial-write:noise"} << "81 02 18 58 FF"
                                         << QStringList{"noise"} << 0 << false << "CAM1";
    QTest::newRow("noise once") << QStringList{"camera-ready:noise:1"} << ready
                                << QStringList{"noise", "90 50 02 FF"} << 0 << false << "CAM1";
    // Two faults on one exchange are used up in the order given: silent on the first attempt,
    // refused on the second, and the third is carried out.
    QTest::newRow("one after the other")
        << QStringList{"exposure:silent:1", "exposure:refuse:1"} << "81 01 04 39 03 FF"
        << QStringList{"", refused, done} << 0 << false << "CAM1";
}

void TestCamsim::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(QString, packet);
    QFETCH(QStringList, replies);
    QFETCH(int, lateMs);
    camsim::Options options;
    for (const auto &fault : faults)
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    Bench b(options);

    // The camera is kept across the attempts because a fault's count runs down from one to the
    // next.
    for (int i = 0; i < replies.size(); ++i) {
        const double sent = b.seconds();
        b.client->write(packet.toLatin1().constData());
        const QString expected = replies[i];
        if (expected.isEmpty()) {
            QCOMPARE(hexOf(b.client->read(150)), QString());
        } else if (expected == "noise") {
            // Waits for the first byte, however late, and then collects the rest for 150 ms, so
            // the check covers all of the noise.
            Bytes got = b.client->readCount(1);
            const Bytes more = b.client->read(150);
            got.insert(got.end(), more.begin(), more.end());
            QVERIFY(!got.empty());
            // 90 opens a reply and FF ends one. Noise with neither can't be taken for a reply, nor
            // leave half of one behind.
            QVERIFY2(std::none_of(got.begin(), got.end(),
                                  [](auto byte) { return byte == 0xFF || byte == 0x90; }),
                     qPrintable(hexOf(got)));
        } else {
            QCOMPARE(hexOf(b.client->readReplies(expected.count("FF"))), expected);
            // Rows with lateMs 0 claim something too: without realtime the reply must be there at
            // the moment of the write. Rows that begin with silence or noise have no reply timed.
            if (i == 0)
                QVERIFY2(sameTime(b.seconds() - sent, lateMs / 1000.0),
                         qPrintable(QString::number(b.seconds() - sent)));
        }
    }
    QFETCH(bool, downloadMode);
    QFETCH(QString, serial);
    QCOMPARE(b.downloadMode(), downloadMode);
    const Bytes held = b.serialNumber();
    QCOMPARE(QString::fromLatin1(reinterpret_cast<const char *>(held.data()), int(held.size())),
             serial);
}

void TestCamsim::realtimePacesReplies_data()
{
    QTest::addColumn<QString>("packet");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QList<double>>("at"); // seconds from the write to each reply's last byte

    // The README's figures, not the simulator's constants, so that a changed one shows: ten bits
    // a byte at 9600 each way, and the busy time between acknowledge and completion, which runs
    // from the packet's last byte.
    const double byte = 10.0 / 9600;
    // The acknowledge follows the packet directly, and the completion starts once the busy time is
    // over. For the serial number write, six bytes in, the acknowledge ends at 9 bytes * 10 / 9600
    // = 9.375 ms. The completion ends at 6.25 + 50 + 3.125 = 59.375 ms.
    const auto command = [&](const char *name, const QString &packet, double busy) {
        // One space between two bytes, so five spaces make six bytes.
        const int in = packet.count(' ') + 1;
        QTest::newRow(name) << packet << QStringList{"90 41 FF", "90 51 FF"}
                            << QList<double>{(in + 3) * byte, in * byte + busy + 3 * byte};
    };
    command("serial number write", "81 02 18 41 42 FF", 0.050);
    command("exposure", "81 01 04 39 03 FF", 0.020);
    // Nine bytes in: 9.375 + 200 + 3.125 = 212.5 ms to the end of the completion.
    command("iris", "81 01 04 4B 00 00 00 00 FF", 0.200);
    command("download mode", "81 01 04 75 5A 3C 0F FF", 0.100);
    // Five bytes in and four out with nothing between them end at 9.375 ms.
    QTest::newRow("an inquiry, never busy")
        << "81 09 04 06 FF" << QStringList{"90 50 02 FF"} << QList<double>{(5 + 4) * byte};
}

void TestCamsim::realtimePacesReplies()
{
    QFETCH(QString, packet);
    QFETCH(QStringList, replies);
    QFETCH(QList<double>, at);
    camsim::Options options;
    // Turns on the pacing, but the time is still the virtual line's, so the test itself doesn't
    // wait.
    options.realtime = true;
    Bench b(options);
    // Replies are read by their byte count, so the time compared is that of a reply's last byte.
    timedReplies(b, packet, replies, at);
}

// The exchange is made to leave each kind of line in the trace: both directions, a control frame,
// notes and a garbled packet.
void TestCamsim::traceFile()
{
    QTemporaryDir dir;
    camsim::Options options;
    options.tracePath = dir.filePath("trace.log").toStdString();
    Bench b(options);
    b.client->write("81 09 04 06 FF");
    b.client->readReplies(1);
    b.client->setSpeed(115200);
    b.client->frame(0x80, 0x80);
    b.client->write("81 01 04 39 03 FF");
    b.client->readReplies(2);
    b.client->setSpeed(9600);
    // The frame has moved the controller to 115200, so this packet at 9600 is garbled.
    b.client->write("81 09 04 06 FF");
    // That packet gets no reply to wait for. The earlier ones left no remark, so the first one to
    // appear shows that it has been traced.
    QVERIFY(b.waitFor([&] { return !b.lastFromTool().remark.empty(); }));

    // The camera is still running, so this finds only what the simulator has already written out.
    QFile file(dir.filePath("trace.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // A padded time with three decimals, then either a note after # or a direction, speed, chip
    // name and bytes, with an optional remark in brackets.
    const QRegularExpression format(
        R"(^ *\d+\.\d{3} (# .+|(tool>cam|cam>tool) \d+ [a-z-]+ [0-9A-F]{2}( [0-9A-F]{2})*( \[[^]]+\])?)$)");
    QStringList bodies;
    double last = 0;
    for (const auto &line : lines) {
        QVERIFY2(format.match(line).hasMatch(), qPrintable(line));
        const double seconds = line.section(' ', 0, 0, QString::SectionSkipEmpty).toDouble();
        // Equal times are fine, since several events can fall on one moment.
        QVERIFY(seconds >= last);
        last = seconds;
        // Cuts off the time field and the space after it, ten characters together. A time field of
        // another width would break the comparisons below.
        bodies << line.mid(10);
    }
    // Whole lines are compared, so an expected line without brackets also says that its bytes were
    // not garbled.
    for (const char *expected : {"tool>cam 9600 mc 81 09 04 06 FF", "cam>tool 9600 mc 90 50 02 FF",
                                 "tool>cam 115200 switch AA AA 80 80", "# register 80 = 80",
                                 "# route mc at 115200", "cam>tool 115200 mc 90 41 FF",
                                 "tool>cam 9600 mc 81 09 04 06 FF [garbled: mc listens at 115200]"})
        QVERIFY2(bodies.contains(expected), expected);

    // The file and the events say the same.
    const auto events = b.sim->trace();
    // Comparing the counts first keeps lines[i] in range and rules out extra lines in the file.
    QCOMPARE(int(events.size()), lines.size());
    for (std::size_t i = 0; i < events.size(); ++i)
        QCOMPARE(QString::fromStdString(events[i].line()), lines[int(i)]);
}

void TestCamsim::saveState()
{
    QTemporaryDir dir;
    Bench b;
    b.client->write("81 02 18 4E 45 57 FF");
    // Both replies are awaited so that the number, 4E 45 57 or "NEW", is in place before the state
    // is saved.
    b.client->readReplies(2);
    // The directory doesn't exist yet, so saveState has to create it.
    const QString stateDir = dir.filePath("state");
    b.sim->saveState(stateDir.toStdString());
    QFile file(stateDir + "/serial.txt");
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file holds the bare characters, with no line end.
    QCOMPARE(file.readAll(), QByteArray("NEW"));
}

namespace {

// The last bytes from the tool that the simulator has traced.
TraceEvent lastFromTool(const camsim::Simulator &sim)
{
    // Kept in a local so that both iterators come from the same trace, even if an event is added
    // meanwhile.
    const auto events = sim.trace();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->kind == TraceEvent::Kind::ToolToCam)
            return *it;
    }
    // With nothing from the tool yet, an empty event lets the callers' comparisons fail and be
    // tried again.
    return {};
}

} // namespace

void TestCamsim::terminalCarriesTheLine()
{
    camsim::Options options;
    options.serialNumber = "CAM1";
    camsim::Simulator sim(options);
    // There is no terminal, and so no path, until start() has run.
    QCOMPARE(sim.terminalPath(), std::string());
    sim.start();
    const std::string path = sim.terminalPath();
    QVERIFY2(QString::fromStdString(path).startsWith("/dev/"), path.c_str());
    // The path is also the first thing traced.
    QCOMPARE(sim.trace().front().remark, "camera on " + path);

    PtyClient client(path);
    QVERIFY(client.isOpen());
    client.write("81 09 02 18 FF");
    QCOMPARE(hexOf(client.readReplies(1)), QString("90 50 43 41 4D 31 FF"));
    client.setSpeed(115200);
    client.frame(0x80, 0x80);
    // The client's write returns before the simulator has read it, so the test polls. The inquiry
    // may follow only when the switch has taken the frame.
    QTRY_VERIFY(lastFromTool(sim).who == "switch");
    client.write("81 09 04 06 FF");
    // An answer at 115200 shows that the frame moved the controller's port, as the client's speed
    // is now the same.
    QCOMPARE(hexOf(client.readReplies(1)), QString("90 50 02 FF"));
}

// The speed the tool sets on its terminal is the one the simulator reads there, both for the
// bytes it takes and for the replies it sends.
void TestCamsim::terminalGivesTheToolsSpeed()
{
    camsim::Options options;
    // Late enough that the test has changed its speed before the reply leaves, however busy.
    options.faults.push_back(camsim::parseFault("camera-ready:late=1000:1"));
    camsim::Simulator sim(options);
    sim.start();
    PtyClient client(sim.terminalPath());

    const Bytes inquiry = bytesOf("81 09 04 06 FF");
    client.write(inquiry);
    // The speed is a setting of the terminal and doesn't travel with the bytes, so it must not
    // change before the inquiry has been read.
    QTRY_VERIFY(lastFromTool(sim).bytes == inquiry);
    QCOMPARE(lastFromTool(sim).lineSpeed, 9600);
    client.setSpeed(115200);
    Bytes garbled;
    for (auto byte : bytesOf("90 50 02 FF"))
        garbled.push_back(camsim::garble(byte));
    // Returns once four bytes are in, and leaves two seconds beyond the 1000 ms delay for a busy
    // machine.
    QCOMPARE(hexOf(client.readCount(garbled.size(), 3000)), hexOf(garbled));

    const std::size_t before = sim.trace().size();
    client.write(inquiry);
    // The late fault was used up by the first inquiry. Otherwise a reply held back for 1000 ms
    // would look like silence here.
    QCOMPARE(hexOf(client.read(150)), QString());
    QTRY_VERIFY(sim.trace().size() > before);
    QCOMPARE(lastFromTool(sim).lineSpeed, 115200);
    QCOMPARE(lastFromTool(sim).remark, std::string("garbled: mc listens at 9600"));
}

void TestCamsim::terminalPacesInRealTime()
{
    camsim::Options options;
    options.realtime = true;
    camsim::Simulator sim(options);
    sim.start();
    PtyClient client(sim.terminalPath());
    // Started before the write, so the measured time can't be shorter than the exchange itself.
    QElapsedTimer timer;
    timer.start();
    client.write("81 02 18 41 42 FF");
    QCOMPARE(hexOf(client.readReplies(2)), QString("90 41 FF 90 51 FF"));
    // Nine bytes at 9600 and 50 ms busy, as realtimePacesReplies times them exactly: never sooner
    // on the wall clock, and later only by what a loaded machine adds.
    const qint64 floorNs = 9 * 10 * 1000000000LL / 9600 + 50000000;
    // Six bytes of packet and three of completion take 9.375 ms, which with the busy time makes a
    // floor of 59.375 ms. The acknowledge adds nothing, since it goes out while the camera is
    // busy.
    QVERIFY2(timer.nsecsElapsed() >= floorNs, qPrintable(QString::number(timer.nsecsElapsed())));
    // The two seconds of slack allow for the scheduler and are no part of the protocol.
    QVERIFY2(timer.nsecsElapsed() < floorNs + 2000000000LL,
             qPrintable(QString::number(timer.nsecsElapsed())));
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestCamsim)
#include "tst_camsim.moc"
