// The simulated Master and Motor boot loaders, reached as the legs route the line, driven by a
// raw client.

#include "bench.h"
#include "sim/boot_loader.h"
#include "sim/simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

using camsim::Bytes;
using camsim::Route;
using camsim::TraceEvent;

namespace {

// CRC-16 as the boot loaders describe it (polynomial 1021, from FFFF, no final XOR), in the
// table-free form rather than the simulator's bit by bit, so that one checks the other.
std::uint16_t crc(const Bytes &bytes)
{
    // The register starts at FFFF, so leading zero bytes still change the result. The single byte
    // 51 ends at AB24, the value crcCheckValues expects from the simulator for 'Q'.
    std::uint16_t c = 0xFFFF;
    for (std::uint8_t b : bytes) {
        // x is the byte about to leave the register, mixed with the input; folding its high nibble
        // into the low one stands in for eight shift steps. For 51: FF ^ 51 = AE, then AE ^ 0A =
        // A4.
        std::uint16_t x = std::uint16_t((c >> 8) ^ b);
        x ^= x >> 4;
        // The shifts are done in int, and the cast drops what passes bit 15. With x = A4: FF00 ^
        // 4000 ^ 1480 ^ 00A4 = AB24.
        c = std::uint16_t((c << 8) ^ (x << 12) ^ (x << 5) ^ x);
    }
    return c;
}

QString crcOf(const QString &hex, std::uint16_t spoil = 0)
{
    // spoil is XORed into the finished CRC, so any value but 0 gives one that cannot match; the
    // tests pass 1, which flips the lowest bit of the second byte.
    const std::uint16_t c = crc(bytesOf(hex.toStdString())) ^ spoil;
    // High byte first, the order the boot loaders use on the line: AB24 becomes "AB 24".
    return hexOf({std::uint8_t(c >> 8), std::uint8_t(c)});
}

// A request or reply with its CRC.
QString withCrc(const QString &hex)
{
    // The CRC runs over the whole string, command byte included, which holds for requests and for
    // short replies such as "FC". An identification record needs record() instead, because its CRC
    // also covers a byte that is not in the reply.
    return hex + " " + crcOf(hex);
}

// A string's bytes and its zero byte.
QString str(const char *text)
{
    // Works on the text's plain bytes, so "B" gives "42 00".
    return hexOf(Bytes(text, text + std::strlen(text))) + " 00";
}

// The record with its CRC over I and `covered`; `covered` empty: without CRC.
QString record(const QString &sent, const QString &covered, std::uint16_t spoil = 0)
{
    // The leading 49 is the request's own command byte: it counts in the CRC although the reply
    // does not repeat it. The bytes sent and the bytes covered are separate arguments because some
    // records put a block end on the line in one form and into the CRC in another.
    return covered.isEmpty() ? sent : sent + " " + crcOf("49 " + covered, spoil);
}

// The default S08 boot loader's record: the block end goes out exclusive (FC00) and into the
// CRC inclusive (FBFF).
const QString s08Sent = "C2 10 1F 01 80 00 FC 00 FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1");
// Must stay equal to s08Sent except for the block end; a change to one default of the simulator
// has to be made in both strings.
const QString s08Covered = "C2 10 1F 01 80 00 FB FF FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1");

// What the old application holds at an address.
QString old(std::uint32_t address)
{
    // The pattern is the low address byte XOR 5A, so 8000 holds 5A, 8001 holds 5B and 807F holds
    // 25. It repeats every 256 bytes, so a mix-up between two pages at the same offset would not
    // show in it.
    return hexOf({std::uint8_t((address & 0xFF) ^ 0x5A)});
}

// Builds one ISP frame around a command and its sub-command: fixed head, checksum, fixed tail.
// movedAndAnswered also compares trace entries with its result, so both uses must go on building
// the same bytes.
Bytes ispCommand(std::uint8_t cmd, std::uint8_t sub)
{
    Bytes frame{0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31, cmd, sub, 0x00};
    // The sum leaves out the first two bytes and keeps the low eight bits. For 51 04 it is 54 + 4E
    // + 58 + 31 + 51 + 04 + 00 = 180, so 80 is appended; for 52 00 it is 17D, so 7D.
    frame.push_back(std::uint8_t(std::accumulate(frame.begin() + 2, frame.end(), 0u)));
    frame.insert(frame.end(), {0x07, 0xFF});
    return frame;
}

// The Master leg's frame that routes the line to the Master boot loader.
bool reachMaster(Bench &b)
{
    // The client has to be at the Master leg's speed before it sends the frame.
    b.client->setSpeed(115200);
    b.client->frame(0x42, 0xDF);
    // The route is looked at only once the frame has been counted, as the line moves in answer to
    // it; without the wait the check could run too early.
    return b.waitForFrames(1) && b.sim->route() == Route::MasterBootLoader;
}

// The Motor leg: download mode, the Motor download mode, then the bypass, as the tool sends
// them; returns right after the bypass frame.
bool reachMotor(Bench &b)
{
    // This leg begins at 9600 and goes on at 115200, so the order of speeds, writes and replies is
    // fixed.
    b.client->setSpeed(9600);
    b.client->write("81 01 04 75 5A 3C 0F FF");
    if (hexOf(b.client->readReplies(2)) != "90 41 FF 90 51 FF")
        return false;
    // The client changes speed only after both replies have been read at the old one, and the next
    // command waits until the simulator has routed the line to the ISP.
    b.client->setSpeed(115200);
    if (!b.waitForRoute(Route::Isp))
        return false;
    b.client->write(ispCommand(0x51, 0x04));
    if (hexOf(b.client->readReplies(1)) != "B0 01 FF")
        return false;
    // No reply is awaited here, so true means that the bypass was sent, not that the line has
    // already moved. Callers find out from the boot loader's acknowledge.
    b.client->write(ispCommand(0x52, 0x00));
    return true;
}

// Any route other than MasterBootLoader is taken as the Motor's, here and in stateOf and memoryOf,
// so pass one of the two boot loader routes.
bool reach(Bench &b, Route route)
{
    return route == Route::MasterBootLoader ? reachMaster(b) : reachMotor(b);
}

// One lambda serves both chips because it takes their common base. Its deduced return type is a
// value, so the caller gets a copy and no reference into the simulator leaves inspect.
camsim::BootLoaderState stateOf(Bench &b, Route route)
{
    const auto state = [](const camsim::BootLoader &bl) { return bl.state(); };
    return route == Route::MasterBootLoader ? b.sim->inspect<camsim::MasterBootLoader>(state)
                                            : b.sim->inspect<camsim::MotorBootLoader>(state);
}

// Returns a copy of the flash as it is at the call, so fetch it after the script has run. Index 0
// is address 0, which lets callers use chip addresses directly as offsets.
Bytes memoryOf(Bench &b, Route route)
{
    const auto memory = [](const camsim::BootLoader &bl) { return bl.memory(); };
    return route == Route::MasterBootLoader ? b.sim->inspect<camsim::MasterBootLoader>(memory)
                                            : b.sim->inspect<camsim::MotorBootLoader>(memory);
}

// The acknowledge arrives, the tool returns it, one zero byte serves as the pulse, and FC confirms
// it. This fits the default options; rows that change the acknowledge or the pulse count spell out
// their own steps.
const QStringList calibrate{"< FC", "> FC", "> 00", "< FC"};

// True for a run of ones from the top bit down followed by zeros: 80, C0, E0, F0, F8, FC, FE and
// FF.
bool acknowledgeLike(std::uint8_t byte)
{
    // Or-ing with byte - 1 fills the zeros below the lowest set bit, so FF results just when no
    // other zero exists. F8 | F7 = FF passes; FA | F9 = FB does not. Zero is excluded first
    // because 0 - 1 would also fill every bit.
    return byte != 0 && std::uint8_t(byte | (byte - 1)) == 0xFF && (byte & 0x80);
}

// When the frame or bypass that moved the line to the boot loader behind `route` crossed, and
// when the boot loader's first bytes to the tool crossed; -1 for what the trace does not hold.
std::pair<double, double> movedAndAnswered(const Bench &b, Route route)
{
    // Trace entries carry the boot loader's route name as their sender; playRow puts the same name
    // in front of chip options.
    const std::string name = camsim::routeName(route);
    // The whole frame is compared with one trace entry, so these must be the exact bytes that
    // reachMaster or reachMotor puts on the line.
    const Bytes moved =
        route == Route::MasterBootLoader ? bytesOf("AA 37 42 DF") : ispCommand(0x52, 0x00);
    // The last matching move is kept but the first answer, so the pair belongs together only while
    // the line has been moved to this boot loader once. Ask before routing it away and back.
    double from = -1, sent = -1;
    for (const TraceEvent &e : b.sim->trace()) {
        if (e.kind == TraceEvent::Kind::ToolToCam && e.bytes == moved)
            from = e.seconds;
        else if (e.kind == TraceEvent::Kind::CamToTool && e.who == name && sent < 0)
            sent = e.seconds;
    }
    return {from, sent};
}

// Runs a script on the line: "> hex" sends; "< hex" expects exactly these bytes within two
// seconds; "<" nothing within 50 ms; "< noise" 4 to 7 bytes, none a reset acknowledge; "sleep MS"
// keeps silent for MS milliseconds, to the microsecond; "after MS" the boot loader's first bytes
// crossed exactly MS after the line was moved to it.
void play(Bench &b, const QStringList &script)
{
    // The exact steps "<" and "< noise" are tested before the general "<" case. Otherwise "<"
    // would expect zero bytes and so check nothing, and "noise" would be read as hex.
    for (int i = 0; i < script.size(); ++i) {
        const QString step = script[i];
        if (step.startsWith("sleep ")) {
            // Rounding matters for fractions: 99.999 ms must become 99999 us, and a product a hair
            // below that would be cut to 99998 by a plain conversion.
            b.client->pause(std::chrono::microseconds(std::llround(step.mid(6).toDouble() * 1000)));
        } else if (step.startsWith("after ")) {
            // The boot loader is taken from the current route, so the line must still be on it
            // when this step runs.
            const auto [from, sent] = movedAndAnswered(b, b.sim->route());
            // An answer missing from the trace leaves sent at -1; the difference is then negative
            // and cannot match a positive delay.
            QVERIFY2(from >= 0 && sameTime(sent - from, step.mid(6).toInt() / 1000.0),
                     qPrintable(QString("%1 %2").arg(from).arg(sent)));
        } else if (step.startsWith(">")) {
            b.client->write(bytesOf(step.mid(1).toStdString()));
        } else if (step == "<") {
            QCOMPARE(hexOf(b.client->read(50)), QString());
        } else if (step == "< noise") {
            // Four bytes are the least that noise may have; the further 30 ms collect the rest, so
            // that a burst longer than seven is noticed and nothing is left for the next step.
            Bytes got = b.client->readCount(4);
            const Bytes more = b.client->read(30);
            got.insert(got.end(), more.begin(), more.end());
            QVERIFY2(got.size() >= 4 && got.size() <= 7, qPrintable(hexOf(got)));
            QVERIFY2(std::none_of(got.begin(), got.end(), acknowledgeLike), qPrintable(hexOf(got)));
        } else {
            // Reads just as many bytes as expected, so surplus bytes are not noticed here; end a
            // script with "<" where silence afterwards matters.
            const Bytes expected = bytesOf(step.mid(1).toStdString());
            QCOMPARE(hexOf(b.client->readCount(expected.size())), hexOf(expected));
        }
        if (QTest::currentTestFailed())
            QFAIL(qPrintable("at step " + QString::number(i) + ": " + step));
    }
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot's _data partner first to fill its
// table. Four of the tests differ only in their tables and share playRow, which turns a row into a
// configured simulator, a line script and a look at the flash.
class TestCamsimBootLoader : public QObject
{
    Q_OBJECT

private slots:
    void crcCheckValues();
    void announcesOncePerReset_data();
    void announcesOncePerReset();
    void calibration_data();
    void calibration() { playRow(); }
    void identification_data();
    void identification() { playRow(); }
    void commands_data();
    void commands() { playRow(); }
    void faults_data();
    void faults() { playRow(); }
    void realtimeTakesBusyTimes_data();
    void realtimeTakesBusyTimes();
    void badConfigurations_data();
    void badConfigurations();
    void stateFiles();

private:
    // These two are not slots, so that Qt Test does not run them as tests of their own.
    static void addColumns();
    static void playRow();
};

// Both implementations are held against fixed values, not just against each other, so a mistake
// common to both would still show. 29B1 is the well-known check value of this CRC for the digits 1
// to 9.
void TestCamsimBootLoader::crcCheckValues()
{
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    QCOMPARE(camsim::crc16(digits), std::uint16_t(0x29B1));
    QCOMPARE(crc(digits), std::uint16_t(0x29B1));
    // This is the CRC that the "closed after Q" row sends by hand as "51 AB 24".
    QCOMPARE(camsim::crc16({'Q'}), std::uint16_t(0xAB24));
}

void TestCamsimBootLoader::announcesOncePerReset_data()
{
    QTest::addColumn<int>("route");
    // From the frame that moves the line: the start-up time the README gives, 500 ms, after the
    // line has come, well after the tool's pause and purge.
    QTest::addColumn<int>("ackMs");
    QTest::newRow("Master") << int(Route::MasterBootLoader) << 500;
    // The Motor's line moves 50 ms after the bypass frame, and the start-up time counts from then:
    // 50 + 500 = 550.
    QTest::newRow("Motor, 50 ms behind the bypass") << int(Route::MotorBootLoader) << 550;
}

void TestCamsimBootLoader::announcesOncePerReset()
{
    QFETCH(int, route);
    QFETCH(int, ackMs);
    Bench b;
    QVERIFY(reach(b, Route(route)));
    // The tool's purge comes long before the acknowledge, and what it sends before then is not
    // heard.
    b.client->write("FC 00 49");
    // The three bytes sent early would have returned an acknowledge, given a pulse and asked for
    // identification; here just the acknowledge itself may arrive.
    QCOMPARE(hexOf(b.client->readCount(1)), QString("FC"));
    // Timed in the trace, from the frame that moved the line; the acknowledge's note carries the
    // time it fell due, the time it was sent.
    const auto [from, sent] = movedAndAnswered(b, Route(route));
    // The note is looked up by its exact text, route name included, so rewording it in the
    // simulator breaks this test.
    const double due =
        b.lastNoted(std::string(camsim::routeName(Route(route))) + ": reset acknowledge FC");
    QVERIFY2(from >= 0 && sameTime(sent - from, ackMs / 1000.0) && sameTime(due, sent),
             qPrintable(QString("%1 %2 %3").arg(from).arg(sent).arg(due)));
    // Once per reset.
    QCOMPARE(hexOf(b.client->read(ackMs + 100)), QString());
    QCOMPARE(stateOf(b, Route(route)).resets, 1);
    // The acknowledge can still be returned and calibration still works, so the long silence has
    // not closed the boot loader.
    play(b, {"> FC", "> 00", "< FC"});

    if (Route(route) == Route::MasterBootLoader) {
        // Routing the line away and back restarts the Master into its boot loader.
        QVERIFY(b.frame(0x42, 0xEF));
        QVERIFY(b.frame(0x42, 0xDF));
        // One frame from reachMaster and the two just sent.
        QCOMPARE(b.frames(), 3);
        QCOMPARE(hexOf(b.client->readCount(1)), QString("FC"));
        QCOMPARE(stateOf(b, Route(route)).resets, 2);
    }
}

// Rows stream their values in the order declared here, and playRow fetches them by these names, so
// the two functions and all four tables change together.
void TestCamsimBootLoader::addColumns()
{
    QTest::addColumn<int>("route");
    QTest::addColumn<QStringList>("options"); // NAME=VALUE for the row's boot loader
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<bool>("calibrated"); // the script starts after the acknowledge and pulse
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("memory"); // "ADDRESS: bytes" afterwards
}

void TestCamsimBootLoader::playRow()
{
    QFETCH(int, route);
    QFETCH(QStringList, options);
    QFETCH(QStringList, faults);
    QFETCH(bool, calibrated);
    QFETCH(QStringList, script);
    QFETCH(QStringList, memory);
    camsim::Options config;
    // Rows leave out the chip's name, which is added here from the route, so the same option text
    // works for Master and Motor. Faults are passed on as written and name their chip themselves.
    for (const auto &option : options)
        camsim::addChipOption(config, std::string(camsim::routeName(Route(route))) + "." +
                                          option.toStdString());
    for (const auto &fault : faults)
        config.faults.push_back(camsim::parseFault(fault.toStdString()));
    // The simulator is built from config at this point, so options and faults must all be in place
    // before.
    Bench b(config);
    QVERIFY(reach(b, Route(route)));
    if (calibrated)
        play(b, calibrate);
    // A failed check inside play returns from play alone. Without this test the script would run
    // on a boot loader that was never calibrated and bury the first failure.
    if (QTest::currentTestFailed())
        return;
    play(b, script);
    if (QTest::currentTestFailed())
        return;
    const Bytes flash = memoryOf(b, Route(route));
    for (const auto &check : memory) {
        // "8010: 01 02 03 FF" gives address 8010 and four expected bytes; the address is read as
        // hex without a prefix.
        const auto address = check.section(':', 0, 0).toUInt(nullptr, 16);
        const Bytes expected = bytesOf(check.section(':', 1).toStdString());
        // Keeps the iterators below inside the flash: an address past its end fails the row
        // instead of reading beyond the vector.
        QVERIFY(address + expected.size() <= flash.size());
        QCOMPARE(hexOf(Bytes(flash.begin() + address, flash.begin() + address + expected.size())),
                 hexOf(expected));
    }
}

void TestCamsimBootLoader::calibration_data()
{
    addColumns();
    const int master = int(Route::MasterBootLoader);
    // The acknowledge and its return, then 21 pulses that each have to stay unanswered for 50 ms.
    QStringList never{"< FC", "> FC"};
    for (int i = 0; i < 21; ++i)
        never << "> 00"
              << "<";

    // The second pulse shows that zero bytes after calibration are still answered with FC.
    QTest::newRow("the first pulse")
        << master << QStringList{} << QStringList{} << false
        << QStringList{"< FC", "> FC", "> 00", "< FC", "> 00", "< FC"} << QStringList{};
    // Pulses one and two stay silent and the third is answered, as is the one after it.
    QTest::newRow("the third pulse")
        << master << QStringList{"calibrate=3"} << QStringList{} << false
        << QStringList{"< FC", "> FC", "> 00", "<", "> 00", "<", "> 00", "< FC", "> 00", "< FC"}
        << QStringList{};
    QTest::newRow("never") << master << QStringList{"calibrate=never"} << QStringList{} << false
                           << never << QStringList{};
    QTest::newRow("no pulse counts before the acknowledge comes back")
        << master << QStringList{} << QStringList{} << false
        << QStringList{"< FC", "> 00", "<", "> 49 00", "<", "> FC", "> 00", "< FC"}
        << QStringList{};
    // FC does not count as the return of F8, so the pulse after it stays silent; the same pulse
    // works once F8 itself has come back.
    QTest::newRow("an off-key acknowledge comes back as sent")
        << master << QStringList{"reset-ack=0xF8"} << QStringList{} << false
        << QStringList{"< F8", "> FC", "> 00", "<", "> F8", "> 00", "< FC"} << QStringList{};
    // The 49 sent too early is dropped, not kept: after calibration the record comes only when
    // asked for again.
    QTest::newRow("no command before calibration")
        << master << QStringList{} << QStringList{} << false
        << QStringList{"< FC", "> FC", "> 49", "<",
                       "> 00", "< FC", "> 49", "< " + record(s08Sent, s08Covered)}
        << QStringList{};
}

void TestCamsimBootLoader::identification_data()
{
    addColumns();
    const int master = int(Route::MasterBootLoader), motor = int(Route::MotorBootLoader);
    // Every row here calibrates, sends 49 and compares the complete reply, so an entry needs only
    // its options and the two forms of the record. An empty covered form means a reply without
    // CRC.
    const auto row = [&](const char *name, int route, const QStringList &options,
                         const QString &sent, const QString &covered) {
        QTest::newRow(name) << route << options << QStringList{} << true
                            << QStringList{"> 49", "< " + record(sent, covered)} << QStringList{};
    };

    row("S08", master, {}, s08Sent, s08Covered);
    row("S08 on the Motor", motor, {}, s08Sent, s08Covered);
    // The first byte drops from C2 to 02: the protocol number stays in the low bits, while 80
    // marks the read command and 40 the CRC. The HC08 rows show the latter, where crc=on turns 81
    // into C1.
    row("S08 without CRC or read", master, {"crc=off", "read=off"},
        "02 10 1F 01 80 00 FC 00 FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1"), "");
    // Revision and SDID share two bytes, the revision in the top four bits: 3 and 012 give 30 12.
    // The block count 02 follows, and each block's end differs between line and CRC: 18 00 against
    // 17 FF, FC 00 against FB FF.
    row("S08, two blocks, own SDID and revision", master,
        {"map=0x1000-0x17FF,0x8000-0xFBFF", "sdid=0x012", "revision=3", "version=B"},
        "C2 30 12 02 10 00 18 00 80 00 FC 00 FB C0 FF C0 02 00 00 40 " + str("B"),
        "C2 30 12 02 10 00 17 FF 80 00 FB FF FB C0 FF C0 02 00 00 40 " + str("B"));
    row("large HC08", master, {"protocol=0x03"},
        "C3 10 1F 01 80 00 FC 00 FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1"),
        "C3 10 1F 01 80 00 FB FF FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1"));
    // The block's start and end grow to three bytes while the fields after them keep two.
    row("long S08", master, {"protocol=0x06"},
        "C6 10 1F 01 00 80 00 00 FC 00 FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1"),
        "C6 10 1F 01 00 80 00 00 FB FF FB C0 FF C0 02 00 00 40 " + str("TNX-S08 2.1"));
    // Both blocks have three-byte addresses; the second goes out as 01 00 00 to 02 00 00 and
    // enters the CRC with 01 FF FF as its end.
    row("large S08", master, {"preset=large-s08"},
        "CA 10 15 02 00 80 00 00 FC 00 01 00 00 02 00 00 FB 80 FF C0 04 00 00 40 " +
            str("TNX-S08L 2.1"),
        "CA 10 15 02 00 80 00 00 FB FF 01 00 00 01 FF FF FB 80 FF C0 04 00 00 40 " +
            str("TNX-S08L 2.1"));
    // Ends are inclusive on the line already (00 01 FF FF), so one string serves as both the sent
    // and the covered form. The protocol byte is left off because two rows put different ones in
    // front.
    const QString coldfire = "1C 15 00 00 00 01 00 00 08 00 00 01 FF FF 00 00 08 00 00 00 04 00 "
                             "00 00 04 00 00 00 00 80 " +
                             str("TNX-CFV1 1.3");
    row("ColdFire", master, {"preset=coldfire"}, "C4 " + coldfire, "C4 " + coldfire);
    row("old Kinetis", master, {"preset=coldfire", "protocol=0x08"}, "C8 " + coldfire,
        "C8 " + coldfire);
    const QString kinetis = "C9 20 00 10 15 00 00 00 01 00 00 40 00 00 01 FF FF 00 00 08 00 00 00 "
                            "00 80 00 00 40 00 00 00 00 00 " +
                            str("TNX-K20 1.0");
    row("Kinetis", motor, {"preset=kinetis"}, kinetis, kinetis);
    row("HC08", master, {"preset=hc08"},
        "81 80 00 FB FF FB C0 FF DC 00 80 00 40 00 00 00 00 00 00 00 00 " + str("TNX-HC08 1.4"),
        "");
    // The eight data bytes take the place of the eight zeros in the record above, just before the
    // string.
    const QString hc08 =
        "C1 80 00 FB FF FB C0 FF DC 00 80 00 40 01 02 03 04 05 06 07 08 " + str("TNX-HC08 1.4");
    row("HC08 with CRC and boot-loader data", master,
        {"preset=hc08", "crc=on", "data=0102030405060708"}, hc08, hc08);
}

void TestCamsimBootLoader::commands_data()
{
    addColumns();
    const int master = int(Route::MasterBootLoader), motor = int(Route::MotorBootLoader);
    const QStringList none;
    // FC reports a command as done and FE as refused; with CRC on, the replies carry one as well.
    const QString ok = "< " + withCrc("FC"), refused = "< " + withCrc("FE");
    const QString erase8000 = withCrc("45 80 00");

    // An erase clears the whole block around its address: 8010 empties 8000 to 81FF and leaves
    // 8200 alone. The read starts two bytes early and ends one late, so the written bytes must sit
    // exactly at 8010 to 8012.
    QTest::newRow("erase, write, read back")
        << master << none << none << true
        << QStringList{"> " + withCrc("45 80 10"),
                       ok,
                       "> " + withCrc("57 80 10 03 01 02 03"),
                       ok,
                       "> " + withCrc("52 80 0E 06"),
                       "< " + withCrc("FF FF 01 02 03 FF")}
        << QStringList{"7FFF: 00", "8000: FF", "81FF: FF", "8200: " + old(0x8200),
                       "8010: 01 02 03 FF"};
    QTest::newRow("without CRC")
        << master << QStringList{"crc=off"} << none << true
        << QStringList{"> 45 80 10", "< FC",          "> 57 80 10 03 01 02 03",
                       "< FC",       "> 52 80 0E 06", "< FF FF 01 02 03 FF"}
        << QStringList{"8000: FF", "8010: 01 02 03 FF", "8200: " + old(0x8200)};
    // A write only clears bits: over the old application, or over what was written, the
    // result is the AND.
    QTest::newRow("writing over bytes not erased")
        << master << none << none << true
        << QStringList{"> " + withCrc("57 80 00 02 F0 0F"),
                       ok,
                       "> " + withCrc("52 80 00 02"),
                       "< " + withCrc("50 0B"),
                       "> " + erase8000,
                       ok,
                       "> " + withCrc("57 80 00 01 0F"),
                       ok,
                       "> " + withCrc("57 80 00 01 F0"),
                       ok,
                       "> " + withCrc("52 80 00 02"),
                       "< " + withCrc("00 FF")}
        << QStringList{"8000: 00 FF"};
    // The cases lie right at the limits of the block 8000 to FBFF. The four-byte write at 803E
    // would need 8040 and 8041, which belong to the next 64-byte write block; the two-byte read at
    // FBFF would need FC00. The last request is valid but for one flipped CRC bit.
    QTest::newRow("refused, changing nothing")
        << master << none << none << true
        << QStringList{"> " + withCrc("45 FC 00"),
                       refused, // the boot loader's own flash
                       "> " + withCrc("45 7F FF"),
                       refused,
                       "> " + withCrc("57 80 3E 04 01 02 03 04"),
                       refused, // across a write block
                       "> " + withCrc("57 80 00 00"),
                       refused,
                       "> " + withCrc("52 7F FF 02"),
                       refused,
                       "> " + withCrc("52 FB FF 02"),
                       refused, // past the block's end
                       "> " + withCrc("52 80 00 00"),
                       refused,
                       "> 45 80 00 " + crcOf("45 80 00", 1),
                       refused}
        << QStringList{"8000: " + old(0x8000), "803E: " + old(0x803E) + " " + old(0x803F)};
    // The unknown request gets no reply at all, not a refusal, and its remaining bytes do not
    // spoil the erase that follows.
    QTest::newRow("a boot loader without the read command")
        << master << QStringList{"read=off"} << none << true
        << QStringList{"> " + withCrc("52 80 00 01"), "<", "> " + erase8000, ok}
        << QStringList{"8000: FF"};
    // After Q even a valid erase is neither answered nor carried out, which the old byte at 8000
    // confirms.
    QTest::newRow("closed after Q")
        << master << none << none << true << QStringList{"> 51 AB 24", "<", "> " + erase8000, "<"}
        << QStringList{"8000: " + old(0x8000)};
    QTest::newRow("closed after Q without CRC")
        << master << QStringList{"crc=off"} << none << true
        << QStringList{"> 51", "<", "> 45 80 00", "<"} << QStringList{"8000: " + old(0x8000)};
    QTest::newRow("bytes that start no command")
        << master << none << none << true << QStringList{"> 33 7E", "<", "> " + erase8000, ok}
        << QStringList{"8000: FF"};
    // The README's 100 ms, not the simulator's constant, so that a changed gap shows.
    QTest::newRow("a request that stops coming for 100 ms is dropped")
        << master << none << none << true
        << QStringList{"> 45 80", "sleep 100", "> " + erase8000, ok} << QStringList{"8000: FF"};
    // mid(6) cuts "45 80 " off the request, so the rest of the same erase arrives after the pause.
    // With the row above, this pins the limit from both sides.
    QTest::newRow("a pause 1 us short of 100 ms inside a request")
        << master << none << none << true
        << QStringList{"> 45 80", "sleep 99.999", "> " + erase8000.mid(6), ok}
        << QStringList{"8000: FF"};
    // The erase covers 10000 to 103FF. The write fills its last two bytes, so an erase block of
    // the wrong size would show at 10400; FFFF lies between the two blocks and reads 00.
    QTest::newRow("three-byte addresses")
        << master << QStringList{"preset=large-s08"} << none << true
        << QStringList{"> " + withCrc("45 01 00 00"),          ok,
                       "> " + withCrc("57 01 03 FE 02 AA BB"), ok,
                       "> " + withCrc("52 01 03 FE 02"),       "< " + withCrc("AA BB")}
        << QStringList{"FFFF: 00", "10000: FF", "103FE: AA BB", "10400: " + old(0x10400)};
    // Erase blocks are 800 bytes (hex) here: 4FFF is the last one erased, and 5000 still holds its
    // old 5A.
    QTest::newRow("four-byte addresses")
        << motor << QStringList{"preset=kinetis"} << none << true
        << QStringList{"> " + withCrc("45 00 00 48 00"),
                       ok,
                       "> " + withCrc("57 00 00 48 00 04 DE AD BE EF"),
                       ok,
                       "> " + withCrc("52 00 00 48 00 04"),
                       "< " + withCrc("DE AD BE EF")}
        << QStringList{"47FF: " + old(0x47FF), "4800: DE AD BE EF FF", "4FFF: FF 5A"};
    // An erase at 8080 reaches from there to 80FF, so the neighbours 807F and 8100 keep their old
    // values, 25 and 5A.
    QTest::newRow("HC08 without CRC")
        << motor << QStringList{"preset=hc08"} << none << true
        << QStringList{"> 45 80 80", "< FC",          "> 57 80 80 01 12",
                       "< FC",       "> 52 80 7F 03", "< " + old(0x807F) + " 12 FF"}
        << QStringList{"807F: " + old(0x807F) + " 12 FF", "8100: " + old(0x8100)};
}

void TestCamsimBootLoader::faults_data()
{
    addColumns();
    const int master = int(Route::MasterBootLoader), motor = int(Route::MotorBootLoader);
    const QStringList none;
    const QString ok = "< " + withCrc("FC"), refused = "< " + withCrc("FE");
    // These carry the "> " of a script step already, as ok and refused carry "< ", so rows can
    // list them directly.
    const QString erase = "> " + withCrc("45 80 00"), write = "> " + withCrc("57 80 00 02 01 02"),
                  read = "> " + withCrc("52 80 00 02");
    const QString oldPair = old(0x8000) + " " + old(0x8001);

    // The sleep passes the usual 500 ms, so the silence after it is the fault's doing and not just
    // an acknowledge still to come.
    QTest::newRow("reset acknowledge silent")
        << master << none << QStringList{"master-reset-ack:silent"} << false
        << QStringList{"sleep 600", "<", "> FC 00", "<"} << none;
    // The refusal replaces the acknowledge by FE, and as with any off-key acknowledge, that same
    // byte has to be returned before a pulse counts.
    QTest::newRow("reset acknowledge refused: an off-key FE")
        << master << none << QStringList{"master-reset-ack:refuse"} << false
        << QStringList{"< FE", "> FE", "> 00", "< FC"} << none;
    // The usual 500 ms plus the fault's 300 give 800.
    QTest::newRow("reset acknowledge late")
        << master << none << QStringList{"master-reset-ack:late=300"} << false
        << QStringList{"< FC", "after 800", "> FC", "> 00", "< FC"} << none;
    QTest::newRow("reset acknowledge noise")
        << master << none << QStringList{"master-reset-ack:noise"} << false
        << QStringList{"< noise", "> 00", "<"} << none;
    // The trailing :1 limits the fault to its first use, so the second pulse is answered normally.
    QTest::newRow("calibration silent once")
        << master << none << QStringList{"master-calibrate:silent:1"} << false
        << QStringList{"< FC", "> FC", "> 00", "<", "> 00", "< FC"} << none;
    QTest::newRow("calibration refused once")
        << master << none << QStringList{"master-calibrate:refuse:1"} << false
        << QStringList{"< FC", "> FC", "> 00", "< FE", "> 00", "< FC"} << none;
    QTest::newRow("identification silent") << master << none << QStringList{"master-ident:silent"}
                                           << true << QStringList{"> 49", "<"} << none;
    QTest::newRow("identification with a bad CRC")
        << master << none << QStringList{"master-ident:bad-crc"} << true
        << QStringList{"> 49", "< " + record(s08Sent, s08Covered, 1)} << none;
    QTest::newRow("identification noise") << master << none << QStringList{"master-ident:noise"}
                                          << true << QStringList{"> 49", "< noise"} << none;
    // Here and below, the memory column tells whether the command took effect. A refused, silent
    // or noisy erase or write leaves the flash as it was; one with a bad CRC or a late reply has
    // been carried out.
    QTest::newRow("erase refused")
        << master << none << QStringList{"master-erase:refuse"} << true
        << QStringList{erase, refused} << QStringList{"8000: " + oldPair};
    // The tool cannot tell from this reply that the erase worked, yet the flash is empty.
    QTest::newRow("erase with a bad CRC is done")
        << master << none << QStringList{"master-erase:bad-crc"} << true
        << QStringList{erase, "< FC " + crcOf("FC", 1)} << QStringList{"8000: FF FF"};
    // The silent step covers the first 50 ms of the 200 ms delay; the reply must then come
    // unchanged.
    QTest::newRow("erase late") << master << none << QStringList{"master-erase:late=200"} << true
                                << QStringList{erase, "<", ok} << QStringList{"8000: FF FF"};
    QTest::newRow("erase noise") << master << none << QStringList{"master-erase:noise"} << true
                                 << QStringList{erase, "< noise"}
                                 << QStringList{"8000: " + oldPair};
    // The erase goes through normally, so FF FF afterwards proves that the write was skipped.
    QTest::newRow("write silent") << master << none << QStringList{"master-write:silent"} << true
                                  << QStringList{erase, ok, write, "<"}
                                  << QStringList{"8000: FF FF"};
    QTest::newRow("write with a bad CRC is done")
        << master << none << QStringList{"master-write:bad-crc"} << true
        << QStringList{erase, ok, write, "< FC " + crcOf("FC", 1)} << QStringList{"8000: 01 02"};
    QTest::newRow("read refused") << master << none << QStringList{"master-read:refuse"} << true
                                  << QStringList{read, refused} << none;
    QTest::newRow("read with a bad CRC")
        << master << none << QStringList{"master-read:bad-crc"} << true
        << QStringList{read, "< " + oldPair + " " + crcOf(oldPair, 1)} << none;
    // The CRC matches the wrong byte: only comparing with the image shows it.
    const QString wrong =
        hexOf({std::uint8_t(~bytesOf(old(0x8000).toStdString())[0])}) + " " + old(0x8001);
    // 5A is replied as its complement A5, with a CRC computed over the altered data. The second
    // read gives the old pair again, so the fault touches the reply and not the flash.
    QTest::newRow("read with a wrong byte, once")
        << master << none << QStringList{"master-read:wrong-byte:1"} << true
        << QStringList{read, "< " + withCrc(wrong), read, "< " + withCrc(oldPair)}
        << QStringList{"8000: " + oldPair};
    QTest::newRow("Motor erase refused") << motor << none << QStringList{"motor-erase:refuse"}
                                         << true << QStringList{erase, refused} << none;
    QTest::newRow("a Master fault leaves the Motor alone")
        << motor << none << QStringList{"master-erase:refuse"} << true << QStringList{erase, ok}
        << QStringList{"8000: FF"};
}

void TestCamsimBootLoader::realtimeTakesBusyTimes_data()
{
    QTest::addColumn<QString>("request"); // erased at 8000 first
    QTest::addColumn<QString>("reply");
    QTest::addColumn<double>("at"); // seconds from the write to the reply's last byte

    // The README's figures, not the simulator's constants, so that a changed one shows: ten bits
    // a byte at 115200 each way, and the busy time, which runs from the request's last byte.
    const double byte = 10.0 / 115200;
    // Five request bytes and three reply bytes take about 0.69 ms on the line, so with 20 ms busy
    // the reply ends after about 20.69 ms.
    QTest::newRow("erase") << withCrc("45 80 00") << withCrc("FC") << (5 + 3) * byte + 0.020;
    // Eight and three bytes take about 0.95 ms, and with 2 ms busy that makes about 2.95 ms.
    QTest::newRow("write") << withCrc("57 80 00 02 01 02") << withCrc("FC")
                           << (8 + 3) * byte + 0.002;
    // Ten bytes and no busy time: about 0.87 ms. FF FF is expected because the test erases the
    // block first.
    QTest::newRow("read, never busy")
        << withCrc("52 80 00 02") << withCrc("FF FF") << (6 + 4) * byte;
}

void TestCamsimBootLoader::realtimeTakesBusyTimes()
{
    QFETCH(QString, request);
    QFETCH(QString, reply);
    QFETCH(double, at);
    camsim::Options config;
    // Turned on for this test so that the bytes and the busy times take up time on the line.
    config.realtime = true;
    Bench b(config);
    QVERIFY(reachMaster(b));
    play(b, calibrate);
    // The erase's reply is read to its end before the timed request goes out, so its busy time
    // does not count into the measurement.
    play(b, {"> " + withCrc("45 80 00"), "< " + withCrc("FC")});
    timedReplies(b, request, {reply}, {at});
}

void TestCamsimBootLoader::badConfigurations_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("faults");
    const QStringList none;
    QTest::newRow("unknown preset") << QStringList{"master-bl.preset=avr"} << none;
    QTest::newRow("protocol without a record") << QStringList{"master-bl.protocol=0x05"} << none;
    // The end goes out exclusive, and FFFF + 1 = 10000 no longer fits in two bytes.
    QTest::newRow("S08 end past its 2-byte field")
        << QStringList{"master-bl.map=0x8000-0xFFFF"} << none;
    QTest::newRow("seven blocks")
        << QStringList{"motor-bl.map=0x1000-0x10FF,0x2000-0x20FF,0x3000-0x30FF,0x4000-0x40FF,"
                       "0x5000-0x50FF,0x6000-0x60FF,0x7000-0x70FF"}
        << none;
    // The HC08 record has no block count and room for a single start and end.
    QTest::newRow("two blocks for HC08")
        << QStringList{"master-bl.preset=hc08", "master-bl.map=0x1000-0x1FFF,0x8000-0xFBFF"}
        << none;
    QTest::newRow("overlapping blocks")
        << QStringList{"master-bl.map=0x8000-0x8FFF,0x8800-0x9FFF"} << none;
    QTest::newRow("an empty block") << QStringList{"master-bl.map=0x9000-0x8000"} << none;
    // The end is inclusive, so 1000000 is the first address past 16 MiB.
    QTest::newRow("a map above 16 MiB")
        << QStringList{"master-bl.preset=kinetis", "master-bl.map=0x4000-0x1000000"} << none;
    // 1000 needs a thirteenth bit, where the record keeps the revision.
    QTest::newRow("SDID over 12 bits") << QStringList{"master-bl.sdid=0x1000"} << none;
    QTest::newRow("crc neither on nor off") << QStringList{"master-bl.crc=yes"} << none;
    QTest::newRow("write block of 0") << QStringList{"master-bl.write=0"} << none;
    QTest::newRow("calibrate at pulse 0") << QStringList{"motor-bl.calibrate=0"} << none;
    QTest::newRow("data not 16 hex digits") << QStringList{"master-bl.data=0102"} << none;
    // The fault is valid by itself; it fails because this boot loader sends no CRC that could be
    // spoiled.
    QTest::newRow("bad-crc without CRC")
        << QStringList{"master-bl.crc=off"} << QStringList{"master-read:bad-crc"};
    QTest::newRow("wrong-byte on an erase") << none << QStringList{"master-erase:wrong-byte"};
    QTest::newRow("bad-crc on the ISP") << none << QStringList{"isp-block:bad-crc"};
}

void TestCamsimBootLoader::badConfigurations()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, faults);
    camsim::Options config;
    // Options name their chip in full here, unlike in playRow. They and the faults are parsed
    // outside the check below, so each row's text must parse; the throw has to come from building
    // the simulator.
    for (const auto &option : options)
        camsim::addChipOption(config, option.toStdString());
    for (const auto &fault : faults)
        config.faults.push_back(camsim::parseFault(fault.toStdString()));
    QVERIFY_EXCEPTION_THROWN(camsim::Simulator{config}, std::invalid_argument);
}

void TestCamsimBootLoader::stateFiles()
{
    camsim::Options config;
    // The Motor gets another preset so that the two saved files differ in size and start address;
    // the line itself goes only to the Master.
    camsim::addChipOption(config, "motor-bl.preset=kinetis");
    Bench b(config);
    QVERIFY(reachMaster(b));
    play(b, calibrate);
    play(b, {"> " + withCrc("45 80 00"), "< " + withCrc("FC"), "> " + withCrc("57 80 00 02 01 02"),
             "< " + withCrc("FC")});
    QTemporaryDir dir;
    b.sim->saveState(dir.path().toStdString());
    // A file that cannot be opened comes back empty, which the size checks below then report.
    const auto file = [&](const char *name) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    // From address 0 to the end of the highest block, 00 outside the blocks.
    const QByteArray master = file("master.bin"), motor = file("motor.bin");
    // The highest block ends at FBFF, and counting from address 0 makes FC00 bytes.
    QCOMPARE(master.size(), 0xFC00);
    // toHex with a separator uses three characters a byte, so byte 7FFF starts at 7FFF * 3, and
    // four bytes take 11 characters without the last space. They are the 00 below the block, the
    // two written bytes and an erased one.
    QCOMPARE(master.toHex(' ').mid(0x7FFF * 3, 4 * 3 - 1), QByteArray("00 01 02 ff"));
    QCOMPARE(master.at(0x81FF), char(0xFF));
    // The first byte after the erased block still holds the old application's pattern.
    QCOMPARE(master.at(0x8200), char(0x00 ^ 0x5A));
    QCOMPARE(master.at(0xFBFF), char(0xFF ^ 0x5A));
    // The Motor's block runs from 4000 to 1FFFF; it was never written to, so the old pattern
    // starts right at 4000, with 00 below.
    QCOMPARE(motor.size(), 0x20000);
    QCOMPARE(motor.at(0x3FFF), char(0x00));
    QCOMPARE(motor.at(0x4000), char(0x00 ^ 0x5A));
    QCOMPARE(motor.at(0x1FFFF), char(0xFF ^ 0x5A));
    // Beyond the single bytes checked above, the whole file must equal the flash in memory.
    const Bytes memory = memoryOf(b, Route::MasterBootLoader);
    QVERIFY(master ==
            QByteArray(reinterpret_cast<const char *>(memory.data()), int(memory.size())));
}

// Supplies a main without a GUI application, so the test needs no display. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCamsimBootLoader)
#include "tst_camsim_bl.moc"
