#include "tests/support/virtual_peer.h"
#include "tests/support/worker.h"

#include <QtTest>

namespace {

// The documented readiness poll, written out here: taken from camera/visca_limits.h, a test would
// follow any change of it.
constexpr int kReadyPollMs = 500;

// A worker whose readiness polls note when each starts.
class PollingWorker : public Worker
{
public:
    using Worker::Worker;

    bool poll()
    {
        pollStarts.push_back(now());
        return pollCameraReady();
    }
    bool waitReady(int limitMs)
    {
        return Worker::waitReady(static_cast<bool (MasterThread::*)()>(&PollingWorker::poll),
                                 limitMs);
    }

    std::vector<SerialPlatform::TimePoint> pollStarts;
};

} // namespace

class TestLegSteps : public QObject
{
    Q_OBJECT
private slots:
    void readinessWaitOnDeadPort_data();
    void readinessWaitOnDeadPort();
    void readinessWaitAfterUnplug();
};

// A port that fails every call (an adapter pulled out) fails each poll at once; the wait still
// gives each poll its time instead of spinning, which the virtual line would abort. A poll is
// made while the limit lasts.
void TestLegSteps::readinessWaitOnDeadPort_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<int>("polls");
    QTest::newRow("3 s") << 3000 << 6;
    QTest::newRow("a poll due as the limit is reached is not made") << 2500 << 5;
    QTest::newRow("one due 1 ms before it is") << 2501 << 6;
}

void TestLegSteps::readinessWaitOnDeadPort()
{
    QFETCH(int, limitMs);
    QFETCH(int, polls);
    VirtualPeer peer;
    PollingWorker worker(peer.line(), 9600);
    worker.closePort();
    const auto start = peer.time();
    QVERIFY(!worker.waitReady(limitMs));
    QCOMPARE(usBetween(start, peer.time()), usOfMs(limitMs));
    QCOMPARE(int(worker.pollStarts.size()), polls);
    for (int i = 0; i < polls; ++i)
        QCOMPARE(usBetween(start, worker.pollStarts[size_t(i)]), usOfMs(i * kReadyPollMs));
    QVERIFY(peer.received().empty());
}

// A camera unplugged during the first poll answers none: each poll waits out its reply, and the
// last begins before the 3 s are up.
void TestLegSteps::readinessWaitAfterUnplug()
{
    VirtualPeer peer;
    PollingWorker worker(peer.line(), 9600);
    peer.disappear(300);
    const auto start = peer.time();
    QVERIFY(!worker.waitReady(3000));
    QCOMPARE(int(worker.pollStarts.size()), 6);
    for (size_t i = 0; i < worker.pollStarts.size(); ++i)
        QCOMPARE(usBetween(start, worker.pollStarts[i]), usOfMs(qint64(i) * kEmptyReadMs));
    QCOMPARE(usBetween(start, peer.time()), usOfMs(6 * kEmptyReadMs));
    QCOMPARE(peer.received(), hexBytes("81 09 04 06 FF"));
}

QTEST_GUILESS_MAIN(TestLegSteps)
#include "tst_leg_steps.moc"
