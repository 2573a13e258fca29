#include "channel_cases.h"

#include "tests/support/pty_peer.h"

#include <QTest>

#include <chrono>
#include <thread>

Q_DECLARE_METATYPE(Schedule)

namespace {

using Clock = std::chrono::steady_clock;

// On an exact clock a read ends at most this long after its rules say: its waits end a
// millisecond past their limits, and a read that gathers trickling bytes sees a pause up to 10 ms
// late.
constexpr double kExactLateMs = 11.0;

// Bytes 'a', 'b', ... one every `everyMs`, starting with the read.
Schedule trickle(int count, int everyMs)
{
    Schedule s;
    for (int i = 0; i < count; ++i)
        s.append({i * everyMs, QByteArray(1, static_cast<char>('a' + i))});
    return s;
}

class PtyLinePeer final : public LinePeer
{
public:
    QByteArray name() const override { return QByteArray::fromStdString(peer.path()); }
    bool exactTime() const override { return false; }
    void send(const QByteArray &bytes) override { peer.send(bytes); }
    void settle() override { peer.settle(); }
    QByteArray receive() override { return peer.receive(); }
    Format format() const override
    {
        // On a pseudo-terminal the peer's side shows the settings of the channel's.
        const termios line = peer.settings();
        static const struct {
            speed_t speed;
            int rate;
        } rates[] = {
            {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
        int rate = 0;
        for (const auto &r : rates)
            if (cfgetospeed(&line) == r.speed)
                rate = r.rate;
        const tcflag_t size = line.c_cflag & CSIZE;
        const char bits = size == CS8 ? '8' : size == CS7 ? '7' : size == CS6 ? '6' : '5';
        const char parity = !(line.c_cflag & PARENB) ? 'N' : line.c_cflag & PARODD ? 'O' : 'E';
        const char stops = line.c_cflag & CSTOPB ? '2' : '1';
        return {rate, QByteArray() + bits + parity + stops};
    }
    bool play(const Schedule &schedule) override
    {
        // A slow machine can send a chunk late, and so split what the schedule meant to keep
        // together or shorten a gap: beyond this the times count as not kept.
        constexpr auto kSlip = std::chrono::milliseconds(30);
        const auto start = Clock::now();
        bool kept = true;
        for (const Chunk &c : schedule) {
            const auto due = start + std::chrono::milliseconds(c.atMs);
            std::this_thread::sleep_until(due);
            kept = kept && Clock::now() - due <= kSlip;
            peer.send(c.bytes);
        }
        return kept;
    }
    void disappear() override
    {
        peer.awaitTaken();
        peer.disappear();
    }

private:
    PtyPeer peer;
};

} // namespace

std::unique_ptr<LinePeer> newPtyPeer()
{
    return std::make_unique<PtyLinePeer>();
}

bool ChannelCases::openOn(LinePeer &peer, int baudRate)
{
    return channel().open(portFor(peer), baudRate);
}

void ChannelCases::cleanup()
{
    channel().close();
}

void ChannelCases::notOpen_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("never opened") << 0;
    QTest::newRow("after a refused open") << 1;
    QTest::newRow("after close") << 2;
}

void ChannelCases::notOpen()
{
    QFETCH(int, state);
    channel().renew();
    const auto peer = newPeer();
    if (state == 1)
        QVERIFY(!channel().open(refusedNames().first().second, 9600));
    if (state == 2) {
        QVERIFY(openOn(*peer));
        QCOMPARE(channel().close(), 1);
    }
    QCOMPARE(channel().write("AB"), -1);
    QCOMPARE(channel().read(2).bytes, QByteArray());
    QVERIFY(!channel().setBaudRate(115200));
    QCOMPARE(channel().purge(1, 1), 0);
    QCOMPARE(channel().close(), 1);
    QCOMPARE(peer->receive(), QByteArray());
}

void ChannelCases::refusedOpen_data()
{
    QTest::addColumn<QByteArray>("name");
    for (const auto &[what, name] : refusedNames())
        QTest::newRow(what) << name;
}

void ChannelCases::refusedOpen()
{
    QFETCH(QByteArray, name);
    QVERIFY(!channel().open(name, 9600));
    QCOMPARE(channel().printed, QByteArray("Comport cannot open!!"));
    QCOMPARE(channel().write("A"), -1);
}

void ChannelCases::openSetsFormatAndEmptiesInput()
{
    const auto peer = newPeer();
    peer->send("stale");
    peer->settle();
    QVERIFY(openOn(*peer, 9600));
    QCOMPARE(channel().printed, QByteArray());
    QCOMPARE(peer->format().baudRate, 9600);
    QCOMPARE(peer->format().frame, QByteArray("8N1"));
    peer->send("new");
    QCOMPARE(channel().read(10).bytes, QByteArray("new"));
}

void ChannelCases::readRules_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<Schedule>("schedule");
    QTest::addColumn<int>("minCount");
    QTest::addColumn<int>("maxCount");
    QTest::addColumn<double>("ruleMs");
    QTest::addColumn<double>("minMs");
    QTest::addColumn<double>("maxMs");

    // An exact clock holds the read to `ruleMs`, when the rules end it if every byte comes on
    // time. A real clock holds it to `minMs` and `maxMs`, with room for a loaded machine; the
    // lower ones are the rules.
    QTest::newRow("4 queued, then silence: ends 100 ms after them")
        << 10 << Schedule{{-1, "ABCD"}} << 4 << 4 << 100.0 << 100.0 << 300.0;
    QTest::newRow("silence: ends after length + 500 ms")
        << 10 << Schedule{} << 0 << 0 << 510.0 << 510.0 << 800.0;
    QTest::newRow("length 0 polls once and takes nothing")
        << 0 << Schedule{{-1, "AB"}} << 0 << 0 << 0.0 << 0.0 << 50.0;
    QTest::newRow("never more than length: the rest stays queued")
        << 3 << Schedule{{-1, "ABCDEFGH"}} << 3 << 3 << 0.0 << 0.0 << 50.0;
    QTest::newRow("chunks 60 ms apart are one reply")
        << 10 << Schedule{{0, "AB"}, {60, "CD"}} << 4 << 4 << 160.0 << 150.0 << 400.0;
    QTest::newRow("a late first byte still counts")
        << 10 << Schedule{{300, "ABCD"}} << 4 << 4 << 400.0 << 390.0 << 600.0;
    // A read that gathers trickling bytes in batches must still end as the last one comes, and
    // must not let a batch hide a gap that ends the reply. That every byte came back is what
    // shows the read waited for the last one.
    QTest::newRow("bytes trickling in: all of them, soon after the last")
        << 20 << trickle(20, 4) << 20 << 20 << 76.0 << 70.0 << 150.0;
    QTest::newRow("bytes at about line speed: all of them, soon after the last")
        << 60 << trickle(60, 1) << 60 << 60 << 59.0 << 54.0 << 130.0;
    QTest::newRow("a chunk more than 100 ms after the last is not part of the reply")
        << 200 << Schedule{{0, "AB"}, {5, "CD"}, {130, "EF"}} << 4 << 4 << 105.0 << 105.0 << 300.0;
    QTest::newRow("a steady trickle ends at length + 500 ms")
        << 20 << trickle(20, 50) << 5 << 12 << 520.0 << 520.0 << 800.0;
}

void ChannelCases::readRules()
{
    QFETCH(int, length);
    QFETCH(Schedule, schedule);
    QFETCH(int, minCount);
    QFETCH(int, maxCount);
    QFETCH(double, ruleMs);
    QFETCH(double, minMs);
    QFETCH(double, maxMs);

    Schedule before, during;
    QByteArray sent;
    for (const Chunk &c : schedule) {
        (c.atMs < 0 ? before : during).append(c);
        sent += c.bytes;
    }
    // A slow machine can only make a read look longer, split a schedule the test meant to keep,
    // or let the read see a gap late and shorter than it was. So every attempt must keep the
    // bytes and the lower bounds; an attempt whose own schedule slipped proves nothing, and the
    // upper bounds need one attempt within them. On an exact clock one attempt says it all.
    constexpr int kAttempts = 5;
    QString missed = "every attempt's schedule slipped";
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto peer = newPeer();
        QVERIFY(openOn(*peer));
        for (const Chunk &c : before)
            peer->send(c.bytes);
        peer->settle();
        channel().startRead(length);
        const bool kept = peer->play(during);
        const ChannelUnderTest::Read r = channel().finishRead();
        if (!kept) {
            channel().close();
            continue;
        }

        QVERIFY2(r.bytes.size() >= minCount,
                 qPrintable(QString("returned %1 bytes").arg(r.bytes.size())));
        QCOMPARE(r.bytes, sent.left(r.bytes.size()));
        // A read that did not fill its buffer ended on a time limit, which it must have passed.
        const bool exact = peer->exactTime();
        const bool passed = r.bytes.size() == length ? r.ms >= ruleMs : r.ms > ruleMs;
        QVERIFY2(exact ? passed : r.ms >= minMs, qPrintable(QString("took %1 ms").arg(r.ms)));
        const QByteArray rest = sent.mid(r.bytes.size());
        if (!rest.isEmpty())
            QCOMPARE(channel().read(rest.size() + 1).bytes, rest);
        channel().close();
        if (r.bytes.size() <= maxCount && r.ms <= (exact ? ruleMs + kExactLateMs : maxMs))
            return;
        missed = QString("returned %1 bytes in %2 ms").arg(r.bytes.size()).arg(r.ms);
        if (exact)
            break;
    }
    QFAIL(qPrintable(missed));
}

void ChannelCases::writeRules_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("length 0") << QByteArray();
    QTest::newRow("a VISCA command") << QByteArray("\x81\x01\x04\x00\x02\xFF", 6);
    QTest::newRow("a block larger than the line's buffers") << QByteArray(8000, 'w');
}

void ChannelCases::writeRules()
{
    QFETCH(QByteArray, data);
    const auto peer = newPeer();
    QVERIFY(openOn(*peer));
    QCOMPARE(channel().write(data), data.size());
    QCOMPARE(peer->receive(), data);
}

void ChannelCases::purgeModes_data()
{
    QTest::addColumn<int>("transmitMode");
    QTest::addColumn<int>("receivePurge");
    QTest::addColumn<bool>("outputKept");
    QTest::addColumn<bool>("inputKept");
    QTest::newRow("0, 0: nothing") << 0 << 0 << true << true;
    QTest::newRow("0, 1: input only") << 0 << 1 << true << false;
    QTest::newRow("1, 0: output only") << 1 << 0 << true << true;
    QTest::newRow("1, 1: both") << 1 << 1 << true << false;
    QTest::newRow("2, 1: output goes out, input goes") << 2 << 1 << true << false;
}

void ChannelCases::purgeModes()
{
    QFETCH(int, transmitMode);
    QFETCH(int, receivePurge);
    QFETCH(bool, outputKept);
    QFETCH(bool, inputKept);
    if (transmitMode == 1 && transmitPurgeLosesWrittenBytes())
        outputKept = false;

    const auto peer = newPeer();
    QVERIFY(openOn(*peer));
    peer->send("in");
    peer->settle();
    // The peer does not read yet: most of the block is still pending on the line. What the
    // write accepted must still reach the peer.
    const QByteArray block(8000, 'o');
    QCOMPARE(channel().write(block), block.size());
    QCOMPARE(channel().purge(transmitMode, receivePurge), 0);

    const QByteArray out = peer->receive();
    if (outputKept)
        QCOMPARE(out, block);
    else
        QVERIFY2(out.size() < block.size(), "the output purge discarded nothing");
    peer->send("M");
    QCOMPARE(channel().read(10).bytes, QByteArray(inputKept ? "inM" : "M"));
}

void ChannelCases::setBaudRateKeepsInput()
{
    const auto peer = newPeer();
    QVERIFY(openOn(*peer, 9600));
    peer->send("AB");
    peer->settle();
    QVERIFY(channel().setBaudRate(115200));
    QCOMPARE(peer->format().baudRate, 115200);
    QCOMPARE(peer->format().frame, QByteArray("8N1"));
    QCOMPARE(channel().read(10).bytes, QByteArray("AB"));
}

void ChannelCases::peerDisappears_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("after two bytes") << QByteArray("AB");
    QTest::newRow("before any byte") << QByteArray();
}

void ChannelCases::peerDisappears()
{
    QFETCH(QByteArray, sent);
    const auto peer = newPeer();
    QVERIFY(openOn(*peer));
    channel().startRead(10);
    peer->play({{30, sent}});
    peer->disappear();
    // The read ends with what had come, by its own limit (10 + 500 ms, ended a millisecond past
    // it on an exact clock); from then on the port is lost, and every call ends at once.
    const double latestMs = peer->exactTime() ? 511.0 : 800.0;
    const ChannelUnderTest::Read r = channel().finishRead();
    QCOMPARE(r.bytes, sent);
    QVERIFY2(r.ms <= latestMs, qPrintable(QString("took %1 ms").arg(r.ms)));
    const ChannelUnderTest::Read after = channel().read(10);
    QCOMPARE(after.bytes, QByteArray());
    QVERIFY2(after.ms <= (peer->exactTime() ? 0.0 : 200.0),
             qPrintable(QString("a read after the hang-up took %1 ms").arg(after.ms)));
    QCOMPARE(channel().write("X"), -1);
    QCOMPARE(channel().close(), 1);
}
