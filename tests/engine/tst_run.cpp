#include "engine/master_thread.h"
#include "tests/support/closing_frames.h"
#include "tests/support/pty_peer.h"
#include "tests/support/signal_log.h"

#include <QtTest>

using Bytes = std::vector<uint8_t>;

class TestRun : public QObject
{
    Q_OBJECT
private slots:
    void noTargetClosesAt115200();
    void portThatCannotBeOpened();
};

void TestRun::noTargetClosesAt115200()
{
    PtyPeer peer;
    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    std::vector<PtyPeer::Chunk> chunks;
    std::thread line([&] { chunks = peer.collect(3200); });
    const auto start = std::chrono::steady_clock::now();
    worker.startJob(QString::fromStdString(peer.path()), 9600, job);
    QVERIFY(worker.wait(10000));
    QCOMPARE(peer.toolBaud(), 115200);
    line.join();

    QCOMPARE(log.entries(), (QStringList{"chip 5", "finish"}));
    QCOMPARE(chunks.size(), std::size(kClosingFrames));
    for (size_t i = 0; i < chunks.size(); ++i) {
        QCOMPARE(chunks[i].bytes, hexBytes(kClosingFrames[i]));
        // 150 ms after the speed change, then 200 ms before and after every frame.
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(chunks[i].at - start).count();
        const long expected = 150 + 200 + 400 * long(i);
        QVERIFY2(at >= expected - 5 && at < expected + 80,
                 qPrintable(QStringLiteral("frame %1 at %2 ms").arg(i).arg(at)));
    }
}

void TestRun::portThatCannotBeOpened()
{
    MasterThread worker;
    SignalLog log(&worker);
    DownloadJob job;
    job.masterEnabled = true;
    worker.startJob(QStringLiteral("/nonexistent/ttyTARNEX"), 9600, job);
    QVERIFY(worker.wait(10000));
    // No failure state: nothing was attempted, and the closing sequence still ends the job.
    QCOMPARE(log.entries(), (QStringList{"popup 0 cannot open serial port!", "chip 5", "finish"}));
}

QTEST_GUILESS_MAIN(TestRun)
#include "tst_run.moc"
