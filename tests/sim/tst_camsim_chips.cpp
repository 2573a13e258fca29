// The interface chips are added through: registration, options, state files, events, bridges
// that open in the middle of a write and bridges that settle. Probe chips of the test's own
// stand where the chips still to come will.

#include "bench.h"
#include "sim/simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <numeric>

using camsim::Bytes;
using camsim::Route;
using camsim::TraceEvent;

namespace {

// Sends its greeting byte (option "greeting", hex) each time the line comes to it, records what
// it hears and is told, and opens a bridge on hearing `bridgeByte` when it has a bridge to open.
class Probe : public camsim::Component
{
public:
    Probe(const camsim::ChipSetup &setup, Route route, std::optional<camsim::Bridge> bridge)
        : line_(setup.line), route_(route), bridge_(bridge)
    {
        const std::string greeting = setup.option("greeting");
        std::size_t end = 0;
        try {
            greeting_ = std::uint8_t(std::stoul(greeting, &end, 16));
        } catch (const std::logic_error &) {
        }
        if (greeting.size() != 2 || end != 2)
            throw std::invalid_argument("greeting is not one hex byte");
    }

    static camsim::ChipType type(Route route, std::optional<camsim::Bridge> bridge = {})
    {
        return {route,
                {std::string(camsim::routeName(route)) + "-greeting"},
                {{"greeting", "byte sent when the line comes to it", "FC"}},
                [route, bridge](const camsim::ChipSetup &setup) {
                    return std::make_unique<Probe>(setup, route, bridge);
                }};
    }

    static constexpr std::uint8_t bridgeByte = 0xB7;

    const char *name() const override { return camsim::routeName(route_); }
    int speed() const override { return camsim::fastBaud; }
    std::size_t onBytes(const Bytes &bytes) override
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            heard_.push_back(bytes[i]);
            if (bridge_ && bytes[i] == bridgeByte) {
                open_ = true;
                return i + 1;
            }
        }
        return bytes.size();
    }
    void routed() override
    {
        ++routed_;
        open_ = false;
        line_.send(*this, {greeting_});
    }
    std::optional<camsim::Bridge> onward() const override { return open_ ? bridge_ : std::nullopt; }
    void onEvent(const camsim::Event &event) override { events_.push_back(event); }
    void saveState(const camsim::StateDir &dir) const override
    {
        dir.write(std::string(name()) + ".bin", {greeting_});
    }

    Bytes heard_;
    int routed_ = 0;
    std::vector<camsim::Event> events_;

private:
    camsim::Line &line_;
    Route route_;
    std::optional<camsim::Bridge> bridge_;
    bool open_ = false;
    std::uint8_t greeting_ = 0;
};

// What the probe behind `route` has heard.
Bytes heardBy(const Bench &b, Route route)
{
    return b.sim->inspect<Probe>(route, [](const Probe &probe) { return probe.heard_; });
}

// An ISP command frame with the camera's default key.
Bytes ispCommand(std::uint8_t cmd, std::uint8_t sub)
{
    Bytes frame{0xA0, 0x07, 0x54, 0x4E, 0x58, 0x31, cmd, sub, 0x00};
    frame.push_back(std::uint8_t(std::accumulate(frame.begin() + 2, frame.end(), 0u)));
    frame.insert(frame.end(), {0x07, 0xFF});
    return frame;
}

// The last bytes traced for the tool under `who`.
TraceEvent lastTo(const Bench &b, const std::string &who)
{
    const auto events = b.sim->trace();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->kind == TraceEvent::Kind::ToolToCam && it->who == who)
            return *it;
    }
    return {};
}

// Download mode at 9600, then the line at 115200 to the ISP once its bridge is up.
bool enterIsp(Bench &b)
{
    b.client->write("81 01 04 75 5A 3C 0F FF");
    if (hexOf(b.client->readReplies(2)) != "90 41 FF 90 51 FF")
        return false;
    b.client->setSpeed(115200);
    return b.waitForRoute(Route::Isp);
}

} // namespace

class TestCamsimChips : public QObject
{
    Q_OBJECT

private slots:
    void chipOptions_data();
    void chipOptions();
    void bridgeOpensMidWrite_data();
    void bridgeOpensMidWrite();
    void bridgesSettle_data();
    void bridgesSettle();
    void ispBypassHandsOnTheRestOfAWrite();
};

void TestCamsimChips::chipOptions_data()
{
    QTest::addColumn<QStringList>("given"); // CHIP.NAME=VALUE each
    QTest::addColumn<QString>("error");     // what the error says; empty: none
    QTest::addColumn<QString>("greeting");  // what motor-bl.bin holds

    QTest::newRow("default") << QStringList() << ""
                             << "FC";
    QTest::newRow("given") << QStringList{"motor-bl.greeting=A5"} << ""
                           << "A5";
    QTest::newRow("last one holds")
        << QStringList{"motor-bl.greeting=01", "motor-bl.greeting=02"} << ""
        << "02";
    QTest::newRow("undeclared name")
        << QStringList{"motor-bl.colour=red"} << "unknown chip option 'motor-bl.colour'"
        << "";
    QTest::newRow("a chip that declares none")
        << QStringList{"isp.greeting=A5"} << "unknown chip option 'isp.greeting'"
        << "";
    QTest::newRow("the chip refuses the value")
        << QStringList{"motor-bl.greeting=XYZ"} << "not one hex byte"
        << "";
    for (const char *bad : {"motor-bl.greeting", "greeting=A5", ".greeting=A5", "motor-bl.=A5"})
        QTest::newRow(bad) << QStringList{bad} << "CHIP.NAME=VALUE"
                           << "";
}

void TestCamsimChips::chipOptions()
{
    QFETCH(QStringList, given);
    QFETCH(QString, error);
    QFETCH(QString, greeting);
    camsim::Options options;
    options.chips.push_back(Probe::type(Route::MotorBootLoader));
    std::unique_ptr<camsim::Simulator> sim;
    try {
        for (const auto &text : given)
            camsim::addChipOption(options, text.toStdString());
        sim = std::make_unique<camsim::Simulator>(options);
    } catch (const std::invalid_argument &e) {
        QVERIFY2(!error.isEmpty(), e.what());
        QVERIFY2(QString(e.what()).contains(error), e.what());
        return;
    }
    QVERIFY2(error.isEmpty(), "no error");
    // Every chip writes its own state, the probe as well as the built-in chips.
    QTemporaryDir dir;
    sim->saveState(dir.path().toStdString());
    QFile file(dir.filePath("motor-bl.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString(file.readAll().toHex(' ').toUpper()), greeting);
    for (const char *builtIn : {"serial.txt", "isp.bin"})
        QVERIFY2(QFile::exists(dir.filePath(builtIn)), builtIn);

    // Its exchanges are names --fault accepts; without the probe they are unknown.
    options.faults.push_back(camsim::parseFault("motor-bl-greeting:silent"));
    QVERIFY(camsim::Simulator(options).route() == Route::MainController);
    options.chips.pop_back();
    options.chipOptions.clear();
    QVERIFY_EXCEPTION_THROWN(camsim::Simulator{options}, std::invalid_argument);
}

void TestCamsimChips::bridgeOpensMidWrite_data()
{
    QTest::addColumn<int>("settleMs");
    QTest::addColumn<QString>("remark"); // on the bytes after the bridge byte
    QTest::addColumn<QString>("behind"); // what the chip behind the bridge heard

    QTest::newRow("up at once") << 0 << ""
                                << "22 33";
    QTest::newRow("settling") << 40 << "bridge settling: lost"
                              << "";
}

void TestCamsimChips::bridgeOpensMidWrite()
{
    QFETCH(int, settleMs);
    QFETCH(QString, remark);
    QFETCH(QString, behind);
    camsim::Options options;
    options.chips.push_back(
        Probe::type(Route::Dsp, camsim::Bridge{Route::MotorBootLoader, settleMs}));
    options.chips.push_back(Probe::type(Route::MotorBootLoader));
    Bench b(options);
    b.client->setSpeed(115200);
    QVERIFY(b.frame(0x80, 0x80));
    QVERIFY(b.frame(0x42, 0xEF));
    QVERIFY(b.waitForRoute(Route::Dsp));
    QCOMPARE(hexOf(b.client->read(100)), QString("FC"));

    b.client->write(Bytes{0x11, Probe::bridgeByte, 0x22, 0x33});
    QVERIFY(b.waitForRoute(Route::MotorBootLoader));
    QCOMPARE(hexOf(lastTo(b, "dsp").bytes), QString("11 B7"));
    const TraceEvent rest = lastTo(b, "motor-bl");
    QCOMPARE(hexOf(rest.bytes), QString("22 33"));
    QCOMPARE(QString::fromStdString(rest.remark), remark);

    // Told once its bridge is up, and only then heard.
    QCOMPARE(hexOf(b.client->read(100)), QString("FC"));
    QCOMPARE(hexOf(heardBy(b, Route::MotorBootLoader)), behind);
    b.client->write("44");
    QVERIFY(b.waitFor([&] { return !heardBy(b, Route::MotorBootLoader).empty(); }));
    QCOMPARE(hexOf(heardBy(b, Route::MotorBootLoader)), (behind + " 44").trimmed());
}

void TestCamsimChips::bridgesSettle_data()
{
    QTest::addColumn<bool>("bypass");
    QTest::addColumn<int>("settleMs"); // the figure README.md gives
    QTest::addColumn<QString>("route");

    QTest::newRow("download mode") << false << 300 << "isp";
    QTest::newRow("the ISP's bypass") << true << 50 << "motor-bl";
}

void TestCamsimChips::bridgesSettle()
{
    QFETCH(bool, bypass);
    QFETCH(int, settleMs);
    QFETCH(QString, route);
    camsim::Options options;
    options.chips.push_back(Probe::type(Route::MotorBootLoader));
    Bench b(options);
    if (bypass) {
        QVERIFY(enterIsp(b));
        b.client->write(ispCommand(0x51, 0x04));
        QCOMPARE(hexOf(b.client->readReplies(1)), QString("B0 01 FF"));
        b.client->write(ispCommand(0x52, 0x00));
    } else {
        b.client->write("81 01 04 75 5A 3C 0F FF");
        QCOMPARE(hexOf(b.client->readReplies(2)), QString("90 41 FF 90 51 FF"));
        b.client->setSpeed(115200);
    }
    // The camera takes what opens the bridge the moment it is written.
    const double opened = b.seconds();
    const std::string name = route.toStdString();
    // A tool that goes on at once is not heard, nor one that waits 1 us less than the bridge
    // takes; nothing speaks to it meanwhile.
    const Bytes first = ispCommand(0x51, 0x03);
    for (const double at : {opened, opened + settleMs / 1000.0 - 0.000001}) {
        b.pauseUntil(at);
        b.client->write(first);
        QVERIFY(b.waitFor([&] { return lastTo(b, name).bytes == first; }));
        QCOMPARE(lastTo(b, name).remark, std::string("bridge settling: lost"));
        QVERIFY(sameTime(lastTo(b, name).seconds, at));
    }
    QCOMPARE(hexOf(b.client->read(0)), QString());
    QVERIFY(b.sim->settling());

    // Up the moment its time has passed, as the trace notes: the chip behind is heard.
    b.pauseUntil(opened + settleMs / 1000.0);
    QVERIFY(!b.sim->settling());
    QCOMPARE(b.sim->route(), bypass ? Route::MotorBootLoader : Route::Isp);
    QVERIFY2(sameTime(b.lastNoted("route " + name + " at 115200") - opened, settleMs / 1000.0),
             qPrintable(QString::number(b.lastNoted("route " + name + " at 115200") - opened)));
    if (bypass) {
        QCOMPARE(hexOf(b.client->read(0)), QString("FC"));
        b.client->write("03");
        QVERIFY(b.waitFor([&] { return !heardBy(b, Route::MotorBootLoader).empty(); }));
        QCOMPARE(hexOf(heardBy(b, Route::MotorBootLoader)), QString("03"));
    } else {
        b.client->write(first);
        QCOMPARE(hexOf(b.client->readReplies(1)), QString("B0 01 FF"));
    }
}

void TestCamsimChips::ispBypassHandsOnTheRestOfAWrite()
{
    camsim::Options options;
    options.chips.push_back(Probe::type(Route::MotorBootLoader));
    Bench b(options);
    QVERIFY(enterIsp(b));
    b.client->write(ispCommand(0x51, 0x04));
    QCOMPARE(hexOf(b.client->readReplies(1)), QString("B0 01 FF"));
    // The Motor download mode restarts the Motor into its boot loader.
    const auto events = b.sim->inspect<Probe>([](const Probe &probe) { return probe.events_; });
    QCOMPARE(int(events.size()), 1);
    QCOMPARE(events[0].kind, camsim::Event::Kind::Reset);
    QCOMPARE(events[0].mode, camsim::BootMode::BootLoader);
    QCOMPARE(events[0].from, Route::Isp);
    QVERIFY(b.noted("isp tells motor-bl: reset into the boot loader"));

    Bytes write = ispCommand(0x52, 0x00);
    write.insert(write.end(), {0x01, 0x02});
    b.client->write(write);
    QVERIFY(b.waitForRoute(Route::MotorBootLoader));
    QCOMPARE(hexOf(lastTo(b, "isp").bytes), hexOf(ispCommand(0x52, 0x00)));
    const TraceEvent rest = lastTo(b, "motor-bl");
    QCOMPARE(hexOf(rest.bytes), QString("01 02"));
    QCOMPARE(rest.remark, std::string("bridge settling: lost"));
    QCOMPARE(hexOf(b.client->read(100)), QString("FC"));
}

QTEST_GUILESS_MAIN(TestCamsimChips)
#include "tst_camsim_chips.moc"
