// The simulated ISP, reached through the main controller's download mode by a raw client.

#include "bench.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <numeric>

using camsim::Bytes;
using camsim::IspPhase;
using camsim::Route;

namespace {

const QString ok = "B0 01 FF", refused = "B0 00 FF", badFrame = "B0 02 FF", outOfOrder = "B0 03 FF",
              mismatch = "B0 04 FF", full = "B0 05 FF";

// A command frame; keyed with the camera's default key unless told otherwise, with the sum
// spoiled by sumError.
Bytes commandFrame(std::uint8_t cmd, std::uint8_t sub, std::uint8_t arg = 0,
                   const Bytes &key = {0x54, 0x4E, 0x58, 0x31}, std::uint8_t sumError = 0)
{
    Bytes frame{0xA0, 0x07};
    frame.insert(frame.end(), key.begin(), key.end());
    frame.insert(frame.end(), {cmd, sub, arg});
    const auto sum = std::uint8_t(std::accumulate(frame.begin() + 2, frame.end(), 0u));
    frame.insert(frame.end(), {std::uint8_t(sum ^ sumError), 0x07, 0xFF});
    return frame;
}

QString command(std::uint8_t cmd, std::uint8_t sub, std::uint8_t arg = 0)
{
    return hexOf(commandFrame(cmd, sub, arg));
}

const QString ispMode = command(0x51, 0x03), motorMode = command(0x51, 0x04),
              init = command(0x52, 0x02), erase = command(0x52, 0x01), bypass = command(0x52, 0x00);

QString checksum(std::uint8_t c)
{
    return command(0x52, 0x04, c);
}

Bytes dataFrame(const Bytes &data, std::uint8_t checksumError = 0)
{
    Bytes frame{0xA0, std::uint8_t(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    const auto sum = std::uint8_t(std::accumulate(data.begin(), data.end(), 0u));
    frame.insert(frame.end(),
                 {std::uint8_t(~sum ^ checksumError), std::uint8_t(data.size()), 0xFF});
    return frame;
}

QString data(const QString &bytes, std::uint8_t checksumError = 0)
{
    return hexOf(dataFrame(bytesOf(bytes.toStdString()), checksumError));
}

// n bytes counting up from first.
Bytes counting(std::size_t n, std::uint8_t first = 0)
{
    Bytes bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The download-mode command at 9600, then the line at 115200 to the ISP.
bool enterIsp(Bench &b)
{
    b.client->setSpeed(9600);
    b.client->write("81 01 04 75 5A 3C 0F FF");
    if (hexOf(b.client->readReplies(2)) != "90 41 FF 90 51 FF")
        return false;
    b.client->setSpeed(115200);
    return b.waitForRoute(Route::Isp);
}

// Sends a frame and checks the answer: "" none within 50 ms (less than the ISP's frame gap),
// "noise" bytes with no acknowledgement in them, otherwise these bytes.
void exchange(Bench &b, const QString &frame, const QString &expected)
{
    b.client->write(frame.toLatin1().constData());
    if (expected.isEmpty()) {
        QCOMPARE(hexOf(b.client->read(50)), QString());
    } else if (expected == "noise") {
        Bytes got = b.client->readCount(1);
        const Bytes more = b.client->read(30);
        got.insert(got.end(), more.begin(), more.end());
        QVERIFY(!got.empty());
        QVERIFY2(std::none_of(got.begin(), got.end(),
                              [](auto byte) { return byte == 0xB0 || byte == 0xFF; }),
                 qPrintable(hexOf(got)));
    } else {
        QCOMPARE(hexOf(b.client->readReplies(int(expected.count("FF")))), expected);
    }
}

} // namespace

class TestCamsimIsp : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void flashEndsAtItsSize();
    void faults_data();
    void faults();
    void bypassLeadsToTheMotorBootLoader();
    void newSessionDropsPendingWork();
    void realtimeTakesLineAndBusyTime();
    void saveStateWritesTheFlash();
};

void TestCamsimIsp::frames_data()
{
    QTest::addColumn<QStringList>("frames"); // one write each
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<int>("lastMs"); // when the last reply comes after its write
    QTest::addColumn<int>("phase");
    QTest::addColumn<QString>("flash");

    const int idle = int(IspPhase::Idle), mode = int(IspPhase::DownloadMode),
              initialised = int(IspPhase::Initialised), erased = int(IspPhase::Erased);
    const QString block251 = hexOf(counting(251, 5));
    std::uint8_t xor251 = 0x01 ^ 0x02 ^ 0x03;
    for (auto byte : counting(251, 5))
        xor251 ^= byte;
    QTest::newRow("the tool's sequence")
        << QStringList{ispMode, init, erase, data("01 02 03"), data(block251), checksum(xor251)}
        << QStringList{ok, ok, ok, ok, ok, ok} << 0 << erased << "01 02 03 " + block251;

    // Seven data bytes share the command frame's layout; the complemented sum makes them data,
    // even when they start with the key and a command.
    const QString seven = "54 4E 58 31 51 03 00";
    QTest::newRow("seven data bytes") << QStringList{ispMode, init, erase, data(seven)}
                                      << QStringList{ok, ok, ok, ok} << 0 << erased << seven;
    // 54 + 4E + 58 + 31 + 51 + 03 is 7F, whose complement is 80: only a sum off by something
    // else than a complement is no frame of either kind.
    QTest::newRow("wrong sum") << QStringList{hexOf(
                                      commandFrame(0x51, 0x03, 0, {0x54, 0x4E, 0x58, 0x31}, 0x01))}
                               << QStringList{badFrame} << 0 << idle << "";
    QTest::newRow("wrong key") << QStringList{hexOf(
                                      commandFrame(0x51, 0x03, 0, {0x54, 0x4E, 0x58, 0x32}))}
                               << QStringList{badFrame} << 0 << idle << "";
    QTest::newRow("unknown command")
        << QStringList{command(0x51, 0x05)} << QStringList{badFrame} << 0 << idle << "";

    QTest::newRow("initialise needs the download mode")
        << QStringList{init, ispMode, init} << QStringList{outOfOrder, ok, ok} << 0 << initialised
        << "";
    QTest::newRow("erase needs initialise")
        << QStringList{erase, ispMode, erase} << QStringList{outOfOrder, ok, outOfOrder} << 0
        << mode << "";
    QTest::newRow("data and checksum need an erase")
        << QStringList{ispMode, init, data("01"), checksum(0)}
        << QStringList{ok, ok, outOfOrder, outOfOrder} << 0 << initialised << "";
    QTest::newRow("Motor download mode in any phase")
        << QStringList{motorMode} << QStringList{ok} << 0 << idle << "";
    QTest::newRow("bypass needs the Motor download mode")
        << QStringList{bypass} << QStringList{outOfOrder} << 0 << idle << "";

    QTest::newRow("bad data checksum writes nothing")
        << QStringList{ispMode, init, erase, data("01 02", 0x01), data("0A 0B")}
        << QStringList{ok, ok, ok, badFrame, ok} << 0 << erased << "0A 0B";
    QTest::newRow("data frames of 0 and 252 bytes")
        << QStringList{ispMode, init, erase, "A0 00 FF 00 FF",
                       "A0 FC " + hexOf(Bytes(252, 0x11)) + " 3B FC FF"}
        << QStringList{ok, ok, ok, badFrame, badFrame} << 0 << erased << "";
    QTest::newRow("checksum mismatch, then right")
        << QStringList{ispMode, init, erase, data("01 02 04"), checksum(0x00), checksum(0x07)}
        << QStringList{ok, ok, ok, ok, mismatch, ok} << 0 << erased << "01 02 04";
    QTest::newRow("erase starts the flash and checksum afresh")
        << QStringList{ispMode, init, erase, data("01 02"), erase, data("0C"), checksum(0x0C)}
        << QStringList{ok, ok, ok, ok, ok, ok, ok} << 0 << erased << "0C";

    QTest::newRow("noise between frames, two frames in one write")
        << QStringList{"00 11 FF " + ispMode + " 22 33 " + init} << QStringList{ok + " " + ok} << 0
        << initialised << "";
    QTest::newRow("a frame in two writes")
        << QStringList{ispMode.left(17), ispMode.mid(18)} << QStringList{"", ok} << 0 << mode << "";
    QTest::newRow("an A0 in the noise")
        << QStringList{"A0 05 11 " + ispMode} << QStringList{ok} << 0 << mode << "";
    // The frame after it is found once the frame gap has passed: the README's 100 ms from the
    // last byte heard, not the simulator's constant, so that a changed gap shows.
    QTest::newRow("an A0 that nothing completes")
        << QStringList{"A0 40 01 02", ispMode} << QStringList{"", ok} << 100 << mode << "";
}

void TestCamsimIsp::frames()
{
    QFETCH(QStringList, frames);
    QFETCH(QStringList, replies);
    QFETCH(int, lastMs);
    Bench b;
    QVERIFY(enterIsp(b));
    double sent = 0;
    for (int i = 0; i < frames.size(); ++i) {
        sent = b.seconds();
        exchange(b, frames[i], replies[i]);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable("at frame " + QString::number(i)));
    }
    QVERIFY2(sameTime(b.seconds() - sent, lastMs / 1000.0),
             qPrintable(QString::number(b.seconds() - sent)));
    QFETCH(int, phase);
    QFETCH(QString, flash);
    QCOMPARE(int(b.ispState().phase), phase);
    QCOMPARE(hexOf(b.ispFlash()), flash);
}

void TestCamsimIsp::flashEndsAtItsSize()
{
    Bench b;
    QVERIFY(enterIsp(b));
    for (const auto &frame : {ispMode, init, erase})
        exchange(b, frame, ok);

    // Written a batch of frames at a time, each batch's acknowledgements awaited together: the
    // ISP looks for frames from the start of what it holds, so one write of the whole flash
    // would keep it searching a long while.
    const std::size_t blocks = camsim::Isp::flashSize / 251, rest = camsim::Isp::flashSize % 251;
    const std::size_t batch = 64;
    for (std::size_t first = 0; first < blocks; first += batch) {
        const std::size_t n = std::min(batch, blocks - first);
        Bytes frames, acks;
        for (std::size_t i = first; i < first + n; ++i) {
            const Bytes frame = dataFrame(counting(251, std::uint8_t(i)));
            frames.insert(frames.end(), frame.begin(), frame.end());
            acks.insert(acks.end(), {0xB0, 0x01, 0xFF});
        }
        b.client->write(frames);
        QVERIFY(b.client->readReplies(int(n)) == acks);
    }

    exchange(b, hexOf(dataFrame(counting(rest + 1))), full);
    exchange(b, hexOf(dataFrame(counting(rest))), ok);
    exchange(b, data("01"), full);
    const Bytes flash = b.ispFlash();
    QCOMPARE(flash.size(), camsim::Isp::flashSize);
    QCOMPARE(hexOf(Bytes(flash.begin() + 251, flash.begin() + 254)), QString("01 02 03"));
    QCOMPARE(flash.back(), std::uint8_t(rest - 1));
}

void TestCamsimIsp::faults_data()
{
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("setup"); // each acknowledged
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QStringList>("replies"); // "": none; "noise": no acknowledgement in it
    QTest::addColumn<int>("lateMs");          // when the first reply comes after its write
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("route");
    QTest::addColumn<QString>("flash");

    const int idle = int(IspPhase::Idle), mode = int(IspPhase::DownloadMode),
              initialised = int(IspPhase::Initialised), erased = int(IspPhase::Erased);
    const int isp = int(Route::Isp), motor = int(Route::MotorBootLoader);
    const QStringList none, erasedSetup{ispMode, init, erase},
        written{ispMode, init, erase, data("05")};

    QTest::newRow("download mode silent once")
        << QStringList{"isp-download-mode:silent:1"} << none << QStringList{ispMode, ispMode}
        << QStringList{"", ok} << 0 << mode << isp << "";
    QTest::newRow("download mode refused")
        << QStringList{"isp-download-mode:refuse"} << none << QStringList{ispMode}
        << QStringList{refused} << 0 << idle << isp << "";
    QTest::newRow("Motor download mode noise: no bypass after it")
        << QStringList{"motor-download-mode:noise"} << none << QStringList{motorMode, bypass}
        << QStringList{"noise", outOfOrder} << 0 << idle << isp << "";
    QTest::newRow("initialise late")
        << QStringList{"isp-init:late=150"} << QStringList{ispMode} << QStringList{init}
        << QStringList{ok} << 150 << initialised << isp << "";
    QTest::newRow("initialise silent, then refused, then done")
        << QStringList{"isp-init:silent:1", "isp-init:refuse:1"} << QStringList{ispMode}
        << QStringList{init, init, init} << QStringList{"", refused, ok} << 0 << initialised << isp
        << "";
    QTest::newRow("erase silent") << QStringList{"isp-erase:silent"} << QStringList{ispMode, init}
                                  << QStringList{erase} << QStringList{""} << 0 << initialised
                                  << isp << "";
    QTest::newRow("erase late holds the frame after it")
        << QStringList{"isp-erase:late=150"} << QStringList{ispMode, init}
        << QStringList{erase + " " + data("01 02")} << QStringList{ok + " " + ok} << 150 << erased
        << isp << "01 02";
    QTest::newRow("block refused once")
        << QStringList{"isp-block:refuse:1"} << erasedSetup
        << QStringList{data("01 02 03"), data("01 02 03")} << QStringList{refused, ok} << 0
        << erased << isp << "01 02 03";
    QTest::newRow("block noise") << QStringList{"isp-block:noise"} << erasedSetup
                                 << QStringList{data("AA")} << QStringList{"noise"} << 0 << erased
                                 << isp << "";
    QTest::newRow("block late") << QStringList{"isp-block:late=150"} << erasedSetup
                                << QStringList{data("AA")} << QStringList{ok} << 150 << erased
                                << isp << "AA";
    QTest::newRow("checksum silent")
        << QStringList{"isp-checksum:silent"} << written << QStringList{checksum(0x05)}
        << QStringList{""} << 0 << erased << isp << "05";
    QTest::newRow("checksum refused")
        << QStringList{"isp-checksum:refuse"} << written << QStringList{checksum(0x05)}
        << QStringList{refused} << 0 << erased << isp << "05";
    QTest::newRow("checksum noise")
        << QStringList{"isp-checksum:noise"} << written << QStringList{checksum(0x05)}
        << QStringList{"noise"} << 0 << erased << isp << "05";
    QTest::newRow("bypass silent")
        << QStringList{"motor-bypass:silent"} << QStringList{motorMode} << QStringList{bypass}
        << QStringList{""} << 0 << idle << isp << "";
    QTest::newRow("bypass refused")
        << QStringList{"motor-bypass:refuse"} << QStringList{motorMode} << QStringList{bypass}
        << QStringList{refused} << 0 << idle << isp << "";
    QTest::newRow("bypass noise") << QStringList{"motor-bypass:noise"} << QStringList{motorMode}
                                  << QStringList{bypass} << QStringList{"noise"} << 0 << idle << isp
                                  << "";
    QTest::newRow("bypass late") << QStringList{"motor-bypass:late=100"} << QStringList{motorMode}
                                 << QStringList{bypass} << QStringList{""} << 0 << idle << motor
                                 << "";
}

void TestCamsimIsp::faults()
{
    QFETCH(QStringList, faults);
    QFETCH(QStringList, setup);
    QFETCH(QStringList, frames);
    QFETCH(QStringList, replies);
    QFETCH(int, lateMs);
    camsim::Options options;
    for (const auto &fault : faults)
        options.faults.push_back(camsim::parseFault(fault.toStdString()));
    Bench b(options);
    QVERIFY(enterIsp(b));
    for (const auto &frame : setup)
        exchange(b, frame, ok);

    for (int i = 0; i < frames.size(); ++i) {
        const double sent = b.seconds();
        exchange(b, frames[i], replies[i]);
        if (QTest::currentTestFailed())
            QFAIL(qPrintable("at frame " + QString::number(i)));
        if (i == 0 && !replies[i].isEmpty() && replies[i] != "noise")
            QVERIFY2(sameTime(b.seconds() - sent, lateMs / 1000.0),
                     qPrintable(QString::number(b.seconds() - sent)));
    }
    QFETCH(int, phase);
    QFETCH(int, route);
    QFETCH(QString, flash);
    QCOMPARE(int(b.ispState().phase), phase);
    QVERIFY(b.waitFor([&] { return int(b.sim->route()) == route; }));
    QCOMPARE(hexOf(b.ispFlash()), flash);
}

void TestCamsimIsp::bypassLeadsToTheMotorBootLoader()
{
    Bench b;
    QVERIFY(enterIsp(b));
    for (const auto &frame : {ispMode, init, erase, data("01 02"), motorMode})
        exchange(b, frame, ok);
    QVERIFY(b.noted("isp tells motor-bl: reset into the boot loader"));
    // Not acknowledged: the line moves on at once, and the bridge comes up a little later.
    exchange(b, bypass, "");
    QVERIFY(b.waitFor([&] { return b.sim->route() == Route::MotorBootLoader; }));
    QVERIFY(b.ispState().bypass);
    QVERIFY(b.waitForRoute(Route::MotorBootLoader));
    QVERIFY(b.noted("route motor-bl at 115200"));

    // The ISP hears nothing now; what the tool sends is the Motor boot loader's.
    exchange(b, ispMode, "");
    const Bytes sent = bytesOf(ispMode.toStdString());
    QVERIFY(b.waitFor([&] { return b.lastFromTool().bytes == sent; }));
    QCOMPARE(b.lastFromTool().who, std::string("motor-bl"));
    QCOMPARE(b.lastFromTool().remark, std::string());
    // The Motor boot loader's reset acknowledge, read now rather than among the replies below.
    QCOMPARE(hexOf(b.client->readCount(1)), QString("FC"));

    // Leaving download mode and entering it again starts a new ISP session on the same flash.
    b.client->frame(0x80, 0x00);
    QVERIFY(b.waitForFrames(1));
    QCOMPARE(b.sim->route(), Route::MainController);
    QVERIFY(enterIsp(b));
    const camsim::IspState state = b.ispState();
    QCOMPARE(state.phase, IspPhase::Idle);
    QVERIFY(!state.bypass);
    QVERIFY(!state.motorDownloadMode);
    QCOMPARE(hexOf(b.ispFlash()), QString("01 02"));
    exchange(b, ispMode, ok);
}

void TestCamsimIsp::newSessionDropsPendingWork()
{
    camsim::Options options;
    options.faults.push_back(camsim::parseFault("isp-erase:late=1000:1"));
    Bench b(options);
    QVERIFY(enterIsp(b));
    for (const auto &frame : {ispMode, init})
        exchange(b, frame, ok);
    exchange(b, erase + " " + data("01 02"), "");
    // A new download mode before the late erase is done: the erase, and the frame held behind
    // it, belong to the old session and never happen.
    b.client->frame(0x80, 0x00);
    QVERIFY(b.waitForFrames(1));
    QVERIFY(enterIsp(b));
    QCOMPARE(hexOf(b.client->read(1200)), QString());
    QCOMPARE(b.ispState().phase, IspPhase::Idle);
    exchange(b, ispMode, ok);
    exchange(b, init, ok);
    exchange(b, erase, ok);
    QCOMPARE(hexOf(b.ispFlash()), QString());
}

void TestCamsimIsp::realtimeTakesLineAndBusyTime()
{
    camsim::Options options;
    options.realtime = true;
    Bench b(options);
    QVERIFY(enterIsp(b));
    for (const auto &frame : {ispMode, init})
        exchange(b, frame, ok);

    // The README's figures, not the simulator's constants, so that a changed one shows: ten
    // bits a byte at 115200, 4 s to erase the whole flash, 1 ms to program a data frame.
    const double byteTime = 10.0 / 115200, eraseTime = 4, blockTime = 0.001;
    const auto took = [&](double since, double expected) {
        QVERIFY2(sameTime(b.seconds() - since, expected),
                 qPrintable(QString::number(b.seconds() - since)));
    };

    // A data frame of 251 bytes is 256 on the line, and its refusal three more; refused before
    // any programming, it keeps the ISP busy for nothing.
    double sent = b.seconds();
    exchange(b, data(hexOf(counting(251))), outOfOrder);
    took(sent, 259 * byteTime);

    // Busy erasing the whole flash; what comes meanwhile waits.
    sent = b.seconds();
    b.client->write(erase.toLatin1().constData());
    b.client->write(motorMode.toLatin1().constData());
    QCOMPARE(hexOf(b.client->read(300)), QString());
    QCOMPARE(b.ispState().phase, IspPhase::Initialised);
    QVERIFY(!b.ispState().motorDownloadMode);
    static_assert(camsim::IspTiming::eraseMs > 300, "the erase outlasts the wait above");
    // The erase's 12 bytes, its time and its acknowledgement; then the acknowledgement of the
    // frame held meanwhile.
    QCOMPARE(hexOf(b.client->readReplies(1, 5000)), ok);
    took(sent, 15 * byteTime + eraseTime);
    QCOMPARE(hexOf(b.client->readReplies(1)), ok);
    took(sent, 18 * byteTime + eraseTime);
    QVERIFY(b.ispState().motorDownloadMode);

    // A data frame of n bytes: n + 5 on the line, programmed, acknowledged.
    sent = b.seconds();
    exchange(b, data("01 02 03"), ok);
    took(sent, (3 + 5 + 3) * byteTime + blockTime);
}

void TestCamsimIsp::saveStateWritesTheFlash()
{
    QTemporaryDir dir;
    const auto isp = [&](const QString &state) {
        QFile file(state + "/isp.bin");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("none");
    };
    {
        Bench b;
        b.sim->saveState(dir.filePath("fresh").toStdString());
        QCOMPARE(isp(dir.filePath("fresh")), QByteArray());
    }
    Bench b;
    QVERIFY(enterIsp(b));
    for (const auto &frame : {ispMode, init, erase, data("41 42 43"), data("44 45 46 47 48 49 4A")})
        exchange(b, frame, ok);
    b.sim->saveState(dir.filePath("written").toStdString());
    QCOMPARE(isp(dir.filePath("written")), QByteArray("ABCDEFGHIJ"));
}

QTEST_GUILESS_MAIN(TestCamsimIsp)
#include "tst_camsim_isp.moc"
