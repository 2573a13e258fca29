#include "engine/master_thread.h"
#include "tests/cm/scripted_module.h"
#include "tests/support/signal_log.h"
#include "tests/support/virtual_peer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using Bytes = std::vector<uint8_t>;
using ModuleSetup = void (*)(ScriptedModule &);
Q_DECLARE_METATYPE(ModuleSetup)

namespace {

// A worker on the peer's line.
class LegWorker : public MasterThread
{
public:
    explicit LegWorker(VirtualPeer &peer) : port(QString::fromStdString(peer.port()))
    {
        usePlatform(peer.line());
    }
    int writerSize() const { return flashWriterSize; }
    void start(DownloadJob &job) { startJob(port, 9600, job); }

private:
    QString port;
};

Bytes keptWriter()
{
    QFile file(QStringLiteral(":/binary/CM_Bootloader/FlashWriter.boot"));
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

QString writeImage(const QTemporaryDir &dir, int length)
{
    const QString path = dir.filePath(QStringLiteral("cm.bin"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(length, '\x5A'));
    return path;
}

// Where the bytes after the last page start: the boot exchange and the pages in full.
size_t afterPages(const Bytes &received, const ScriptedModule &module)
{
    const size_t sync =
        size_t(std::find(received.begin(), received.end(), 0x86) - received.begin());
    return sync + 1 + 1 + 13 + 7 + module.writerStream.size() + 1 + 7 + module.pages.size() * 257;
}

} // namespace

class TestCmLeg : public QObject
{
    Q_OBJECT
private slots:
    void transfer_data();
    void transfer();
    void emptyPath();
    void writerResourceMissing();
    void cliNamesTheFailedStep();
};

void TestCmLeg::transfer_data()
{
    QTest::addColumn<ModuleSetup>("setup");
    QTest::addColumn<QStringList>("reports");
    QTest::newRow("updated") << ModuleSetup([](ScriptedModule &) {
    }) << QStringList{"chip 2",      "status 6 2",   "status 2 0", "status 2 25", "status 2 50",
                      "status 2 75", "status 2 100", "chip 5",     "finish"};
    // No message of its own: the failure shows only as state 3.
    QTest::newRow("page refused") << ModuleSetup([](ScriptedModule &m) {
        m.faultPage = 2;
        m.pageFault = 0x15;
    }) << QStringList{"chip 2",      "status 6 2", "status 2 0", "status 2 25",
                      "status 2 50", "status 3 0", "chip 5",     "finish"};
}

void TestCmLeg::transfer()
{
    QFETCH(ModuleSetup, setup);
    QFETCH(QStringList, reports);
    QTemporaryDir dir;
    VirtualPeer peer;
    ScriptedModule module;
    setup(module);
    module.serve(peer);
    LegWorker worker(peer);
    SignalLog log(&worker);
    DownloadJob job;
    job.cmEnabled = true;
    job.cmPath = writeImage(dir, 1024);
    worker.start(job);
    QVERIFY(worker.wait(30000));
    QCOMPARE(log.entries(), reports);

    const Bytes received = peer.received();
    // The main controller puts the module into its boot mode before the first 0x86.
    const Bytes preparation = hexBytes("AA AA 80 80 AA 0A 81 21 AA 07 42 EF");
    QVERIFY(std::equal(preparation.begin(), preparation.end(), received.begin()));
    const auto sync = std::find(received.begin(), received.end(), 0x86);
    QCOMPARE(Bytes(sync - 8, sync), hexBytes("AA D1 44 3F AA 91 44 7F"));
    // The embedded writer goes out as it is, padded to whole pages.
    Bytes writer = keptWriter();
    writer.resize((writer.size() + 255) / 256 * 256, 0);
    QCOMPARE(module.writerStream, writer);
    // Whatever the result, the module is let go before the run's closing frames.
    const size_t end = afterPages(received, module);
    QCOMPARE(Bytes(received.begin() + end, received.begin() + end + 8),
             hexBytes("AA 51 44 BF AA AA 80 80"));
}

void TestCmLeg::emptyPath()
{
    VirtualPeer peer;
    LegWorker worker(peer);
    SignalLog log(&worker);
    DownloadJob job;
    job.cmEnabled = true;
    worker.start(job);
    QVERIFY(worker.wait(30000));
    QCOMPARE(log.entries(), (QStringList{"chip 2", "status 6 2", "popup 0 CM file path not found!",
                                         "status 3 0", "chip 5", "finish"}));
    // The first frame and the reading of the writer come before the path is looked at.
    const Bytes received = peer.received();
    QCOMPARE(Bytes(received.begin(), received.begin() + 8), hexBytes("AA AA 80 80 AA AA 80 80"));
    QCOMPARE(size_t(worker.writerSize()), keptWriter().size());
}

// Every program that links the engine carries the resource collection, so the writer can only
// be missing from a process that unregisters the collection itself.
void TestCmLeg::writerResourceMissing()
{
    QTemporaryDir dir;
    VirtualPeer peer;
    LegWorker worker(peer);
    SignalLog log(&worker);
    DownloadJob job;
    job.cmEnabled = true;
    job.cmPath = writeImage(dir, 1024);
    Q_CLEANUP_RESOURCE(resources);
    worker.start(job);
    const bool finished = worker.wait(30000);
    Q_INIT_RESOURCE(resources);
    QVERIFY(finished);
    QCOMPARE(log.entries(),
             (QStringList{"chip 2", "status 6 2", "popup 0 CM_UBL file path not found!",
                          "status 3 0", "chip 5", "finish"}));
    // Only the leg's first frame comes before the run's closing frames: the module is never put
    // into its boot mode.
    QCOMPARE(peer.received(), hexBytes("AA AA 80 80 AA AA 80 80 AA 07 42 EF AA 51 44 BF "
                                       "AA 2A 80 00 AA 11 44 FF AA 17 42 FF"));
}

// The command line runs in a process of its own, so its module answers on a pseudo-terminal.
void TestCmLeg::cliNamesTheFailedStep()
{
    QTemporaryDir dir;
    PtyPeer peer;
    ScriptedModule module;
    module.faultPage = 2;
    module.pageFault = ScriptedModule::kSilent;
    module.serve(peer);
    QProcess cli;
    cli.setWorkingDirectory(dir.path());
    cli.start(QStringLiteral(TARNEX_CLI),
              {QStringLiteral("-p"), QString::fromStdString(peer.path()), QStringLiteral("--cm"),
               writeImage(dir, 1024)});
    QVERIFY(cli.waitForFinished(30000));
    peer.stop();
    QCOMPARE(cli.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(cli.readAllStandardError());
    QVERIFY2(err.endsWith(QStringLiteral(
                 "Error: camera module: page 2 (image offset 512) not answered\nFail\n")),
             qPrintable(err));
}

QTEST_GUILESS_MAIN(TestCmLeg)
#include "tst_cm_leg.moc"
