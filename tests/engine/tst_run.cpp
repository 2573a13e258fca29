#include "engine/master_thread.h"
#include "tests/support/closing_frames.h"
#include "tests/support/signal_log.h"
#include "tests/support/virtual_peer.h"

#include <QtTest>

#include <iterator>

using Bytes = std::vector<uint8_t>;

namespace {

// The documented pauses, written out here: taken from engine/leg_limits.h and
// camera/visca_limits.h, a test would follow any change of them.
constexpr int kSpeedSettleMs = 150;
constexpr int kFrameQuietMs = 200;

} // namespace

class TestRun : public QObject
{
    Q_OBJECT
private slots:
    void noTargetClosesAt115200();
    void portThatCannotBeOpened();
};

void TestRun::noTargetClosesAt115200()
{
    VirtualPeer peer;
    MasterThread worker;
    worker.usePlatform(peer.line());
    SignalLog log(&worker);
    DownloadJob job;
    const auto start = peer.time();
    worker.startJob(QString::fromStdString(peer.port()), 9600, job);
    QVERIFY(worker.wait(10000));
    QCOMPARE(log.entries(), (QStringList{"chip 5", "finish"}));

    // The pause after the speed change, then quiet before and after every frame.
    const std::vector<VirtualPeer::Chunk> chunks = peer.chunks();
    QCOMPARE(chunks.size(), std::size(kClosingFrames));
    for (size_t i = 0; i < chunks.size(); ++i) {
        QCOMPARE(chunks[i].bytes, hexBytes(kClosingFrames[i]));
        QCOMPARE(chunks[i].speed, 115200);
        QCOMPARE(usBetween(start, chunks[i].start),
                 usOfMs(kSpeedSettleMs + kFrameQuietMs + 2 * kFrameQuietMs * qint64(i)));
    }
    QCOMPARE(usBetween(start, peer.time()),
             usOfMs(kSpeedSettleMs + 2 * kFrameQuietMs * qint64(chunks.size())));
    QCOMPARE(peer.toolBaud(), 0); // the port is closed at the end
}

// The line knows no port of that name.
void TestRun::portThatCannotBeOpened()
{
    VirtualPeer peer;
    MasterThread worker;
    worker.usePlatform(peer.line());
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    worker.startJob(QStringLiteral("/nonexistent/ttyTARNEX"), 9600, job);
    QVERIFY(worker.wait(10000));
    // No failure state: nothing was attempted, and the closing sequence still ends the job.
    QCOMPARE(log.entries(), (QStringList{"popup 0 cannot open serial port!", "chip 5", "finish"}));
    QCOMPARE(worker.failureDetail(), QStringLiteral("/nonexistent/ttyTARNEX: no such port"));
    QVERIFY(peer.received().empty());
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
