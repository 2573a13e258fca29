// The virtual line the protocol tests run on: bytes take their line time, time moves only when
// the tool waits and then exactly as far as the next event, the channel's limits come out to the
// millisecond, and a tool that spins is stopped.
#include "serial/channel.h"
#include "serial/virtual_line.h"

#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// Once it has heard `request` bytes, answers with `answer` bytes after `delay`, at the tool's
// speed.
class Echo final : public VirtualLine::Device
{
public:
    Echo(VirtualLine &line, std::size_t request, int answer, microseconds delay)
        : line(line), request(request), answer(answer), delay(delay)
    {
        line.attach(*this, false);
    }

    void fromTool(const std::uint8_t *data, std::size_t size, int speed) override
    {
        for (std::size_t i = 0; i < size; ++i)
            heard.push_back({line.elapsed(), data[i], speed});
        if (heard.size() == request)
            pendingAt = line.time() + delay;
        pendingSpeed = speed;
    }
    std::optional<VirtualLine::TimePoint> due() const override { return pendingAt; }
    void service() override
    {
        pendingAt.reset();
        const std::vector<std::uint8_t> bytes(std::size_t(answer), 0x5A);
        line.toTool(bytes.data(), bytes.size(), pendingSpeed);
    }

    struct Heard {
        VirtualLine::Clock::duration at;
        std::uint8_t byte;
        int speed;
    };
    std::vector<Heard> heard;

private:
    VirtualLine &line;
    std::size_t request;
    int answer;
    microseconds delay;
    std::optional<VirtualLine::TimePoint> pendingAt;
    int pendingSpeed = 0;
};

// Sends every byte back as it hears it.
class Mirror final : public VirtualLine::Device
{
public:
    explicit Mirror(VirtualLine &line) : line(line) { line.attach(*this, false); }

    void fromTool(const std::uint8_t *data, std::size_t size, int speed) override
    {
        line.toTool(data, size, speed);
    }
    std::optional<VirtualLine::TimePoint> due() const override { return std::nullopt; }
    void service() override {}

private:
    VirtualLine &line;
};

double msSince(VirtualLine &line, VirtualLine::TimePoint start)
{
    return std::chrono::duration<double, std::milli>(line.time() - start).count();
}

} // namespace

class TestVirtualLine : public QObject
{
    Q_OBJECT
private slots:
    void bytesTakeTheirLineTime_data();
    void bytesTakeTheirLineTime();
    void readLimitsToTheMillisecond();
    void runUntilStopsWhenDone();
    void onlyItsOwnPortOpens();
    void unpluggedDeviceGoesQuiet();
    void failingUnplugEndsReadsAndWrites();
    void longWriteGoesInParts();
    void drainTakesLineTime();
    void speedChangeReachesQueuedBytes_data();
    void speedChangeReachesQueuedBytes();
    void lateAnswerLetGoOnceQuiet_data();
    void lateAnswerLetGoOnceQuiet();
    void spinningToolIsStopped();
    void watchedFromAnotherThread();
};

void TestVirtualLine::bytesTakeTheirLineTime_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("microsPerByte");
    QTest::newRow("9600") << 9600 << 1041;
    QTest::newRow("115200") << 115200 << 86;
}

// Ten bits a byte at the line's speed, each way: the device hears the last of 8 bytes 8 byte
// times after the write, and its 4-byte answer has crossed 4 byte times after it sent it.
void TestVirtualLine::bytesTakeTheirLineTime()
{
    QFETCH(int, baud);
    QFETCH(int, microsPerByte);
    VirtualLine line;
    Echo echo(line, 8, 4, microseconds(0));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), baud));
    const auto start = line.time();
    const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    QCOMPARE(channel.write(bytes, 8), 8);
    unsigned char got[4] = {};
    QCOMPARE(channel.read(got, 4), 4);
    QCOMPARE(int(echo.heard.size()), 8);
    QCOMPARE(echo.heard.back().speed, baud);
    QCOMPARE(echo.heard.front().byte, 1);
    QCOMPARE(std::chrono::duration_cast<microseconds>(line.time() - start).count(),
             12LL * microsPerByte);
}

// A read of n bytes waits n + 500 ms when nothing comes, and ends 100 ms after the last chunk
// otherwise; the channel's waits end one millisecond past each limit, never before.
void TestVirtualLine::readLimitsToTheMillisecond()
{
    VirtualLine line;
    Echo echo(line, 1, 4, milliseconds(30));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    unsigned char got[10] = {};
    auto start = line.time();
    QCOMPARE(channel.read(got, 10), 0);
    QCOMPARE(msSince(line, start), 511.0);

    const unsigned char one = 0x01;
    start = line.time();
    QCOMPARE(channel.write(&one, 1), 1);
    QCOMPARE(channel.read(got, 10), 4);
    // One byte out, 30 ms, four bytes back, then the gap.
    const double answered = 5 * 86.0 / 1000 + 30;
    QVERIFY2(msSince(line, start) > answered + 100 && msSince(line, start) <= answered + 101,
             qPrintable(QString::number(msSince(line, start))));
}

// A test that lets time pass until something holds gets back exactly when it does: when a byte
// has crossed either way, and otherwise at the end of its time.
void TestVirtualLine::runUntilStopsWhenDone()
{
    VirtualLine line;
    Echo echo(line, 1, 4, milliseconds(30));
    std::string why;
    serial_port *port = line.open(line.portName(), why);
    QVERIFY(port);
    QVERIFY(line.setFormat(port, 115200));
    const unsigned char one = 0x01;
    const auto start = line.time();
    QCOMPARE(line.write(port, &one, 1), 1);
    const auto since = [&] {
        return std::chrono::duration_cast<microseconds>(line.time() - start).count();
    };
    line.runUntil(start + milliseconds(1000), [&] { return !echo.heard.empty(); });
    QCOMPARE(since(), 86LL);
    line.runUntil(start + milliseconds(1000), [&] { return line.inputQueued(port) == 4; });
    QCOMPARE(since(), 86LL + 30000 + 4 * 86);
    line.runUntil(start + milliseconds(1000), [] { return false; });
    QCOMPARE(since(), 1000000LL);
    line.close(port);
}

void TestVirtualLine::onlyItsOwnPortOpens()
{
    VirtualLine line("cam0");
    SerialChannel first(line), second(line);
    QVERIFY(!first.open("cam1", 9600));
    QVERIFY(QString::fromStdString(first.openError()).contains("no such port"));
    QVERIFY(first.open("cam0", 9600));
    QVERIFY(!second.open("cam0", 9600));
    first.close();
    QVERIFY(second.open("cam0", 9600));
}

void TestVirtualLine::unpluggedDeviceGoesQuiet()
{
    VirtualLine line;
    Echo echo(line, 1, 4, milliseconds(1));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    line.unplug();
    const unsigned char one = 0x01;
    QCOMPARE(channel.write(&one, 1), 1);
    unsigned char got[4] = {};
    QCOMPARE(channel.read(got, 4), 0);
    QVERIFY(echo.heard.empty());
}

// A pulled-out adapter: the port reports a hang-up, reads and writes fail at once instead of
// waiting out their limits, what had arrived is kept by the read under way, and the port no
// longer opens.
void TestVirtualLine::failingUnplugEndsReadsAndWrites()
{
    VirtualLine line;
    Echo echo(line, 1, 4, milliseconds(1));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    const unsigned char one = 0x01;
    QCOMPARE(channel.write(&one, 1), 1);
    line.runUntil(line.time() + milliseconds(5));
    line.unplug(VirtualLine::Unplug::Fails);
    unsigned char got[4] = {};
    const auto start = line.time();
    QCOMPARE(channel.read(got, 4), 0);
    QCOMPARE(msSince(line, start), 0.0);
    QVERIFY(channel.lost());
    QCOMPARE(channel.write(&one, 1), -1);
    channel.close();
    QVERIFY(!channel.open(line.portName(), 115200));
    QVERIFY(QString::fromStdString(channel.openError()).contains("no such port"));
}

// The port's queue takes what it has room for; the channel sends the rest as room comes, and
// the write returns once its last part is queued: every byte reaches the device, in order.
void TestVirtualLine::longWriteGoesInParts()
{
    VirtualLine line;
    Echo echo(line, 0, 0, microseconds(0));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    std::vector<unsigned char> block(3 * VirtualLine::kOutputRoom / 2);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<unsigned char>(i * 7);
    const auto start = line.time();
    QCOMPARE(channel.write(block.data(), unsigned(block.size())), int(block.size()));
    // The last part went into the queue once all but a queue's worth had left.
    QCOMPARE(std::chrono::duration_cast<microseconds>(line.time() - start).count(),
             (long long)(block.size() - VirtualLine::kOutputRoom) * 86);
    line.runUntil(line.time() + milliseconds(1000));
    QCOMPARE(int(echo.heard.size()), int(block.size()));
    for (std::size_t i = 0; i < block.size(); ++i)
        QCOMPARE(echo.heard[i].byte, block[i]);
}

// A purge that lets the output go (transmit mode 2) returns once the last byte has crossed.
void TestVirtualLine::drainTakesLineTime()
{
    VirtualLine line;
    Echo echo(line, 0, 0, microseconds(0));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 9600));
    const unsigned char bytes[10] = {};
    const auto start = line.time();
    QCOMPARE(channel.write(bytes, 10), 10);
    QCOMPARE(msSince(line, start), 0.0);
    QCOMPARE(line.outputQueued(nullptr), 10);
    channel.purge(2, 0);
    QCOMPARE(std::chrono::duration_cast<microseconds>(line.time() - start).count(), 10LL * 1041);
    QCOMPARE(int(echo.heard.size()), 10);
}

void TestVirtualLine::speedChangeReachesQueuedBytes_data()
{
    QTest::addColumn<bool>("throughChannel");
    QTest::newRow("the channel lets them leave first") << true;
    QTest::newRow("the port alone sends them at the new speed") << false;
}

// Bytes still queued when the speed changes go at the new speed, as a port set at once sends
// them: the device hears them garbled. The channel waits for them before it changes the speed.
void TestVirtualLine::speedChangeReachesQueuedBytes()
{
    QFETCH(bool, throughChannel);
    VirtualLine line;
    Echo echo(line, 0, 0, microseconds(0));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 9600));
    const unsigned char bytes[4] = {1, 2, 3, 4};
    QCOMPARE(channel.write(bytes, 4), 4);
    if (throughChannel) {
        QVERIFY(channel.setBaudRate(115200));
    } else {
        QVERIFY(line.setFormat(nullptr, 115200));
    }
    line.runUntil(line.time() + milliseconds(100));
    QCOMPARE(int(echo.heard.size()), 4);
    // The first byte had begun to cross when the speed changed.
    QCOMPARE(echo.heard[0].speed, 9600);
    for (int i = 1; i < 4; ++i)
        QCOMPARE(echo.heard[i].speed, throughChannel ? 9600 : 115200);
}

void TestVirtualLine::lateAnswerLetGoOnceQuiet_data()
{
    QTest::addColumn<int>("answerMs"); // from the request to the late answer
    QTest::addColumn<bool>("readIt");  // the tool has read the answer before the discard
    QTest::addColumn<int>("lookMs");   // from the request to the discard
    QTest::addColumn<int>("quietMs");  // from the request to the discard's end
    QTest::addColumn<int>("kept");     // bytes the read after the discard gets
    QTest::newRow("answer just read: 100 ms after it") << 0 << true << 1 << 101 << 0;
    QTest::newRow("answer queued, unread: 100 ms after the look") << 10 << false << 20 << 121 << 0;
    QTest::newRow("quiet line: at once, the answer to come is kept")
        << 400 << false << 200 << 200 << 4;
}

// An answer that comes after its wait has given up is let go before the next send: the line
// must first be quiet for the read's gap, counted from the last byte received (or, for bytes
// found queued, from when they were found); on a quiet line that costs nothing.
void TestVirtualLine::lateAnswerLetGoOnceQuiet()
{
    QFETCH(int, answerMs);
    QFETCH(bool, readIt);
    QFETCH(int, lookMs);
    QFETCH(int, quietMs);
    QFETCH(int, kept);
    VirtualLine line;
    Echo echo(line, 1, 4, milliseconds(answerMs));
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    const unsigned char one = 0x01;
    QCOMPARE(channel.write(&one, 1), 1);
    const auto sent = line.time();
    unsigned char got[4] = {};
    if (readIt)
        QCOMPARE(channel.read(got, 4), 4);
    line.runUntil(sent + milliseconds(lookMs));
    channel.discardLate();
    // Whole milliseconds, past the line time of the request and its answer.
    QCOMPARE(int(msSince(line, sent)), quietMs);
    QCOMPARE(channel.read(got, 4), kept);
}

// A loop that polls the line without ever waiting would hang a test for ever in virtual time;
// the line stops it instead, with a message.
void TestVirtualLine::spinningToolIsStopped()
{
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        VirtualLine line;
        for (;;)
            line.now();
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);
}

// A test may look at the line from a thread of its own while the tool works on it: what it sees
// holds together, and time never runs back.
void TestVirtualLine::watchedFromAnotherThread()
{
    VirtualLine line;
    Mirror mirror(line);
    SerialChannel channel(line);
    QVERIFY(channel.open(line.portName(), 115200));
    const VirtualLine::TimePoint origin = line.time() - line.elapsed();

    constexpr int kExchanges = 500;
    std::atomic<int> echoed{0};
    std::atomic<bool> done{false};
    std::thread tool([&] {
        const unsigned char frame[4] = {0x81, 0x09, 0x00, 0xFF};
        for (int i = 0; i < kExchanges; ++i) {
            unsigned char got[4] = {};
            if (channel.write(frame, 4) == 4 && channel.read(got, 4) == 4 &&
                std::equal(got, got + 4, frame))
                ++echoed;
        }
        done = true;
    });
    // Each time read must be no earlier than the one before it, elapsed() included.
    VirtualLine::TimePoint seen = origin;
    bool ordered = true, steady = true;
    do {
        const VirtualLine::TimePoint now = line.time();
        const VirtualLine::TimePoint since = origin + line.elapsed();
        ordered = ordered && seen <= now && now <= since;
        seen = since;
        steady =
            steady && line.toolSpeed() == 115200 && line.outputRoom() == VirtualLine::kOutputRoom;
    } while (!done);
    tool.join();
    QCOMPARE(echoed.load(), kExchanges);
    QVERIFY(ordered);
    QVERIFY(steady);
    QVERIFY(line.time() > origin);
}

QTEST_GUILESS_MAIN(TestVirtualLine)
#include "tst_virtual_line.moc"
