#include "demo/camera_images.h"
#include "engine/master_thread.h"
#include "tests/support/signal_log.h"
#include "tests/support/virtual_camera.h"

#include <QTemporaryDir>
#include <QtTest>

#include <chrono>

using namespace cameraimages;

namespace {

struct Target {
    const char *name; // image and state file name
    bool DownloadJob::*enabled;
    QString DownloadJob::*path;
    Bytes (*make)();
    std::string (*check)(const Bytes &image, const Bytes &memory);
};

// Every chip the run can update, with an image of a size that keeps the test quick.
const Target kTargets[] = {
    {"master", &DownloadJob::masterEnabled, &DownloadJob::masterPath,
     [] { return mcuImage(0x1C00, 11); }, checkMaster},
    {"isp", &DownloadJob::ispEnabled, &DownloadJob::ispPath, [] { return ispImage(20000, 12); },
     checkIsp},
    {"motor", &DownloadJob::motorEnabled, &DownloadJob::motorPath,
     [] { return mcuImage(0x2400, 15); }, checkMotor},
    {"cm", &DownloadJob::cmEnabled, &DownloadJob::cmPath, [] { return cmImage(40, 13); }, checkCm},
    {"dsp", &DownloadJob::dspEnabled, &DownloadJob::dspPath, [] { return dspImage(14); }, checkDsp},
};

bool writeFile(const QString &path, const Bytes &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) ==
               qint64(bytes.size());
}

Bytes readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    return Bytes(bytes.begin(), bytes.end());
}

} // namespace

class TestAllTargets : public QObject
{
    Q_OBJECT

    struct Run {
        QStringList reports;
        std::vector<std::string> trace;
        double seconds = 0; // on the line's clock
    };
    // The whole job on a camera of its own; the chips' memory goes into `state`.
    static Run runJob(DownloadJob &job, const QString &state)
    {
        camsim::Options options;
        camsim::addChipOption(options, kMasterChipOption);
        camsim::addChipOption(options, kMotorChipOption);
        VirtualCamera camera(options);
        MasterThread worker;
        worker.usePlatform(camera.line());
        SignalLog log(&worker);
        worker.startJob(QString::fromStdString(camera.port()), 9600, job);
        Run run;
        if (!worker.wait(300000))
            return run;
        camera.saveState(state.toStdString());
        run.reports = log.entries();
        for (const camsim::TraceEvent &event : camera.trace())
            run.trace.push_back(event.line());
        run.seconds = std::chrono::duration<double>(camera.line().elapsed()).count();
        return run;
    }

private slots:
    void everyChipHoldsItsImage();
};

// The whole job as the demo runs it: every chip ticked, each updated in the run's order, and
// every chip's memory, as the simulator's state files give it, equal to what its image says. On
// the virtual line the run repeats exactly: the same bytes at the same times.
void TestAllTargets::everyChipHoldsItsImage()
{
    QTemporaryDir images, state, again;
    DownloadJob job;
    std::vector<Bytes> made;
    for (const Target &target : kTargets) {
        made.push_back(target.make());
        const QString path = images.filePath(QString::fromLatin1(target.name) + ".bin");
        QVERIFY(writeFile(path, made.back()));
        job.*target.enabled = true;
        job.*target.path = path;
    }

    const Run run = runJob(job, state.path());
    const QStringList entries = run.reports;
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.filter(QRegularExpression("^chip ")),
             (QStringList{"chip 0", "chip 4", "chip 1", "chip 2", "chip 3", "chip 5"}));
    QVERIFY2(entries.filter(QRegularExpression("^(popup 0|status 3)")).isEmpty(),
             qPrintable(entries.join('\n')));
    QCOMPARE(entries.last(), QStringLiteral("finish"));
    for (std::size_t i = 0; i < std::size(kTargets); ++i) {
        const QString file = QString::fromLatin1(kTargets[i].name) + ".bin";
        QCOMPARE(QString::fromStdString(kTargets[i].check(made[i], readFile(state.filePath(file)))),
                 QString());
    }
    qInfo("five chips in %.3f s of line time", run.seconds);

    const Run second = runJob(job, again.path());
    QCOMPARE(second.reports, run.reports);
    QCOMPARE(second.seconds, run.seconds);
    QVERIFY(second.trace == run.trace);
}

QTEST_GUILESS_MAIN(TestAllTargets)
#include "tst_all_targets.moc"
