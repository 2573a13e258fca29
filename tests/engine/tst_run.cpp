#include "engine/master_thread.h"
#include "tests/support/closing_frames.h"
#include "tests/support/pty_peer.h"
#include "tests/support/signal_log.h"

#include <QtTest>

#include <algorithm>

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
    // The pauses' lower bounds hold on every attempt; their upper bounds are single intervals
    // that a loaded machine can stretch, so one attempt of three must keep them.
    QString missed;
    for (int attempt = 0; attempt < 3; ++attempt) {
        PtyPeer peer;
        MasterThread worker;
        SignalLog log(&worker);
        DownloadJob job;
        std::vector<PtyPeer::Chunk> chunks;
        // The frames take about 2.4 s; the rest is room for a loaded machine.
        std::thread line([&] { chunks = peer.collect(4500); });
        const auto start = std::chrono::steady_clock::now();
        worker.startJob(QString::fromStdString(peer.path()), 9600, job);
        // The speed change is seen no earlier than the tool made it: the first frame's upper
        // bound is timed from there, leaving out the thread's start and the port's opening.
        while (peer.toolBaud() != 115200 &&
               std::chrono::steady_clock::now() < start + std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto fast = std::chrono::steady_clock::now();
        QVERIFY(worker.wait(10000));
        QCOMPARE(peer.toolBaud(), 115200);
        line.join();

        QCOMPARE(log.entries(), (QStringList{"chip 5", "finish"}));
        QCOMPARE(chunks.size(), std::size(kClosingFrames));
        // 150 ms after the speed change, then 200 ms before and after every frame. A loaded
        // machine adds up lateness from frame to frame, so beyond the first frame the pauses'
        // length is judged on the shortest gap between two frames.
        long shortestGap = 1000000;
        for (size_t i = 0; i < chunks.size(); ++i) {
            QCOMPARE(chunks[i].bytes, hexBytes(kClosingFrames[i]));
            const auto at =
                std::chrono::duration_cast<std::chrono::milliseconds>(chunks[i].at - start).count();
            const long expected = 150 + 200 + 400 * long(i);
            QVERIFY2(at >= expected - 5,
                     qPrintable(QStringLiteral("frame %1 at %2 ms").arg(i).arg(at)));
            if (i > 0)
                shortestGap = std::min(shortestGap,
                                       long(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                chunks[i].at - chunks[i - 1].at)
                                                .count()));
        }
        // Just below a doubled pause after the speed change, and below a pause of 200 ms
        // too many between two frames.
        const auto afterFast =
            std::chrono::duration_cast<std::chrono::milliseconds>(chunks[0].at - fast).count();
        if (afterFast < 350 + 140 && shortestGap < 440)
            return;
        missed = QStringLiteral("first frame %1 ms after the speed change, %2 ms between frames")
                     .arg(afterFast)
                     .arg(shortestGap);
    }
    QFAIL(qPrintable(missed));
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
