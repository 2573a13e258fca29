#include "engine/master_thread.h"
#include "tests/support/signal_log.h"
#include "tests/support/tiny_dsp.h"
#include "tests/support/virtual_peer.h"

#include <QTemporaryDir>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
using Wire = std::vector<Bytes>;
using Steps = std::vector<VirtualPeer::Step>;
Q_DECLARE_METATYPE(Wire)
Q_DECLARE_METATYPE(Steps)

namespace {

Wire operator+(Wire a, const Wire &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Wire hexWire(std::initializer_list<const char *> texts)
{
    Wire out;
    for (const char *t : texts)
        out.push_back(hexBytes(t));
    return out;
}

// The main controller's frames before the DSP is polled, and the run's closing frames.
const Wire kLegFrames =
    hexWire({"AA AA 80 80", "AA 0A 81 21", "AA 07 42 EF", "AA 51 44 BF", "AA 11 44 FF"});
const Wire kPrepare = hexWire({"81 01 04 39 03 FF", "81 01 04 4B 00 00 00 00 FF"});
const Wire kClosing = hexWire(
    {"AA AA 80 80", "AA 07 42 EF", "AA 51 44 BF", "AA 2A 80 00", "AA 11 44 FF", "AA 17 42 FF"});

// Runs a job with only the DSP ticked against `dsp`; returns the worker's reports.
QStringList runDspJob(TinyDsp &dsp, const QString &path)
{
    VirtualPeer peer;
    dsp.serve(peer);
    MasterThread worker;
    worker.usePlatform(peer.line());
    SignalLog log(&worker);
    DownloadJob job;
    job.dspEnabled = true;
    job.dspPath = path;
    worker.startJob(QString::fromStdString(peer.port()), 9600, job);
    if (!worker.wait(60000))
        return {"worker still running"};
    return log.entries();
}

QString writeImage(const QTemporaryDir &dir, const Bytes &image)
{
    const QString path = dir.filePath("dsp.bin");
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(reinterpret_cast<const char *>(image.data()), qint64(image.size()));
    return path;
}

} // namespace

class TestDspLeg : public QObject
{
    Q_OBJECT
private slots:
    void readyOnThirdPoll();
    void failures_data();
    void failures();
    void neverReady_data();
    void neverReady();
};

void TestDspLeg::readyOnThirdPoll()
{
    QTemporaryDir dir;
    const Bytes image = TinyDsp::image();
    TinyDsp dsp;
    dsp.viscaAnswer = [](const Bytes &packet, int n) {
        if (packet == TinyDsp::chunkRequest())
            return hexBytes("90 51 01 FF");
        if (packet == TinyDsp::readyPoll() && n < 2)
            return Bytes{};
        return TinyDsp::ackAndCompletion();
    };
    const QStringList log = runDspJob(dsp, writeImage(dir, image));

    const Wire wire = dsp.wire();
    const Wire head =
        kLegFrames + Wire(3, TinyDsp::readyPoll()) + kPrepare + Wire{TinyDsp::chunkRequest()};
    const Wire tail = hexWire({"81 01 04 AA EE 00 05 06 07 08 FF",
                               "81 01 04 AA EE 01 01 02 03 04 FF", "AA 51 44 BF"}) +
                      kClosing;
    QVERIFY(wire.size() > head.size() + tail.size());
    QCOMPARE(Wire(wire.begin(), wire.begin() + long(head.size())), head);
    QCOMPARE(Wire(wire.end() - long(tail.size()), wire.end()), tail);
    QCOMPARE(dsp.sent(TinyDsp::Chunk).size(), size_t(383));
    QCOMPARE(dsp.badFrames, 0);
    QVERIFY(std::equal(image.begin() + 132, image.begin() + 24580, dsp.memory.begin() + 0x80));

    QCOMPARE(log.size(), 2 + 382 + 2);
    QCOMPARE(log.mid(0, 2), (QStringList{"chip 3", "status 6 3"}));
    QCOMPARE(log[2], QStringLiteral("status 2 0"));
    QCOMPARE(log[2 + 381], QStringLiteral("status 2 99"));
    QCOMPARE(log.mid(2 + 382), (QStringList{"chip 5", "finish"}));
}

void TestDspLeg::failures_data()
{
    QTest::addColumn<QString>("file"); // "": no path; "missing": a path with no file
    QTest::addColumn<Wire>("wire");
    QTest::addColumn<QStringList>("log");
    QTest::newRow("no path") << QString() << Wire{hexBytes("AA AA 80 80")} + kClosing
                             << QStringList{
                                    "chip 3",     "status 6 3", "popup 0 DSP file path not found!",
                                    "status 3 0", "chip 5",     "finish"};
    QTest::newRow("file cannot be read")
        << "missing" << Wire{hexBytes("AA AA 80 80")} + kClosing
        << QStringList{"chip 3",     "status 6 3", "popup 0 File open error!",
                       "status 3 0", "chip 5",     "finish"};
    // The transfer refuses the image: no message, and the leg's last frame still goes out.
    QTest::newRow("header sum 730")
        << "header 730"
        << kLegFrames + Wire{TinyDsp::readyPoll()} + kPrepare + Wire{hexBytes("AA 51 44 BF")} +
               kClosing
        << QStringList{"chip 3", "status 6 3", "status 3 0", "chip 5", "finish"};
}

void TestDspLeg::failures()
{
    QFETCH(QString, file);
    QFETCH(Wire, wire);
    QFETCH(QStringList, log);
    QTemporaryDir dir;
    QString path;
    if (file == "missing")
        path = dir.filePath("none.bin");
    else if (file == "header 730")
        path = writeImage(dir, TinyDsp::image(730));
    TinyDsp dsp;
    QCOMPARE(runDspJob(dsp, path), log);
    QCOMPARE(dsp.wire(), wire);
}

// The DSP has 20 s to report ready, from the first poll: another poll is made when a poll's wait
// ends within them. The DSP here ends every poll with a byte that comes as the poll's 500 ms are
// up, and the next poll goes once the line has been quiet after it; the first poll's wait ends
// later, on a second byte, and so decides when the last wait ends.
void TestDspLeg::neverReady_data()
{
    QTest::addColumn<Steps>("firstPoll");
    QTest::addColumn<int>("polls");
    QTest::addColumn<int>("lastPollMs"); // from the first
    const Bytes stray = hexBytes("00");
    constexpr int kPollMs = 500, kLimitMs = 20000;
    constexpr int kEvery = kPollMs + kLateQuietMs;
    // The second poll, such that the wait of the 31st after it ends in the limit's last
    // millisecond, or on the limit.
    for (const int end : {kLimitMs - 1, kLimitMs}) {
        const int second = end - kPollMs - 31 * kEvery;
        const Steps first{{kPollMs - 1, stray}, {second - kLateQuietMs - (kPollMs - 1), stray}};
        if (end < kLimitMs)
            QTest::newRow("a wait ending at 19 999 ms brings one more poll")
                << first << 34 << end + kLateQuietMs;
        else
            QTest::newRow("one ending at 20 000 ms none") << first << 33 << end - kPollMs;
    }
}

void TestDspLeg::neverReady()
{
    QFETCH(Steps, firstPoll);
    QFETCH(int, polls);
    QFETCH(int, lastPollMs);
    QTemporaryDir dir;
    TinyDsp dsp;
    dsp.viscaAnswer = [&](const Bytes &packet, int n) -> TinyDsp::Reply {
        if (packet != TinyDsp::readyPoll())
            return Bytes{};
        return n == 0 ? firstPoll : Steps{{500, hexBytes("00")}};
    };
    QCOMPARE(runDspJob(dsp, writeImage(dir, TinyDsp::image())),
             (QStringList{"chip 3", "status 6 3", "status 3 0", "chip 5", "finish"}));

    std::vector<TinyDsp::Message> made;
    for (const TinyDsp::Message &m : dsp.messages)
        if (m.bytes == TinyDsp::readyPoll())
            made.push_back(m);
    QCOMPARE(dsp.wire(), kLegFrames + Wire(made.size(), TinyDsp::readyPoll()) + kClosing);
    QCOMPARE(made.size(), size_t(polls));
    QCOMPARE(usBetween(made.front().at, made.back().at), usOfMs(lastPollMs));
}

QTEST_GUILESS_MAIN(TestDspLeg)
#include "tst_dsp_leg.moc"
