/*
 * Runs a whole download job with only the ISP image enabled, on a worker thread against a
 * simulated serial peer, with an image that has nothing to write. It then compares the worker's
 * reports and every byte the peer received with what a run refused at the start must give.
 */
#include "engine/master_thread.h"
#include "tests/support/closing_frames.h"
#include "tests/support/signal_log.h"
#include "tests/support/virtual_peer.h"

#include <QTemporaryDir>
#include <QtTest>

using Bytes = std::vector<uint8_t>;

class TestIspLeg : public QObject
{
    Q_OBJECT
private slots:
    void nothingToWriteTouchesNothing_data();
    void nothingToWriteTouchesNothing();
};

void TestIspLeg::nothingToWriteTouchesNothing_data()
{
    QTest::addColumn<int>("imageSize");
    QTest::newRow("empty file") << 0;
    // The boundary case: the file is not empty, but nothing is left after its leading part.
    QTest::newRow("only the leading part") << MasterThread::kIspLeadingBytes;
}

// The leg must refuse such an image before it polls, switches or erases anything: the camera
// hears nothing but the run's closing frames.
void TestIspLeg::nothingToWriteTouchesNothing()
{
    QFETCH(int, imageSize);
    QTemporaryDir dir;
    QFile image(dir.filePath("isp.bin"));
    // Opening creates the file and resize() gives it the wanted length; the content does not
    // matter here.
    QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(imageSize));
    image.close();

    VirtualPeer peer;
    MasterThread worker;
    worker.usePlatform(peer.line());
    // Attached before the job starts, so that the first reports are not missed.
    SignalLog log(&worker);
    DownloadJob job;
    job.ispEnabled = true;
    job.ispPath = image.fileName();
    worker.startJob(QString::fromStdString(peer.port()), 9600, job);
    // The reports and the peer's bytes are read only after the thread has ended; the limit turns a
    // hung run into a failure.
    QVERIFY(worker.wait(10000));

    QCOMPARE(log.entries(), (QStringList{"chip 4", "status 6 4", "popup 0 Download ISP FW Fail",
                                         "status 3 0", "chip 5", "finish"}));
    const Bytes sent = peer.received();
    Bytes closing;
    // The peer's bytes come as one run without frame borders, so the expected frames are joined
    // the same way. Comparing the whole run makes one extra byte fail.
    for (const char *frame : kClosingFrames) {
        const Bytes bytes = hexBytes(frame);
        closing.insert(closing.end(), bytes.begin(), bytes.end());
    }
    QCOMPARE(sent, closing);
}

QTEST_GUILESS_MAIN(TestIspLeg)
#include "tst_isp_leg.moc"
