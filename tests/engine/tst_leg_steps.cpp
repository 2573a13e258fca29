#include "tests/support/pty_peer.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QtTest>

#include <ctime>

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace

class TestLegSteps : public QObject
{
    Q_OBJECT
private slots:
    void readinessWaitOnDeadPort();
};

// An adapter pulled out mid-wait makes every poll fail at once; the wait must still take its
// time without spinning a core.
void TestLegSteps::readinessWaitOnDeadPort()
{
    PtyPeer peer;
    Worker worker(peer.path(), 9600);
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.disappear();
    });
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = threadCpuSeconds();
    const bool ready = worker.waitReady(&MasterThread::pollCameraReady, 3000);
    const double cpu = threadCpuSeconds() - cpuBefore;
    const qint64 took = wall.elapsed();
    unplug.join();
    QVERIFY(!ready);
    QVERIFY2(took >= 3000 && took < 4000, qPrintable(QString::number(took)));
    QVERIFY2(cpu < 0.1 * took / 1000.0, qPrintable(QStringLiteral("%1 s of CPU").arg(cpu)));
}

QTEST_GUILESS_MAIN(TestLegSteps)
#include "tst_leg_steps.moc"
