// The dry run's least times against a real run: the five-chip job against the simulated camera
// in real time, each leg and the whole run taking at least what the plan says.
#include "camera_fixture.h"
#include "demo/camera_images.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// True only if the file was opened and took the full number of bytes. The file is closed on
// return, before the tool reads it.
bool writeFile(const QString &path, const cameraimages::Bytes &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())) ==
               qint64(bytes.size());
}

} // namespace

class TestCliPlanRealtime : public QObject
{
    Q_OBJECT
private slots:
    void runTakesAtLeastThePlan();
};

// The plan is read first, then the same job runs against the camera and is timed twice: from
// outside with a clock, and leg by leg from the stamps in the log. Only lower bounds are checked,
// so a slow machine cannot make the test fail.
void TestCliPlanRealtime::runTakesAtLeastThePlan()
{
    QTemporaryDir dir;
    // One list for both runs, so that the plan and the real update speak of the same files.
    const QStringList targets{
        "--master", dir.filePath("master.bin"), "--isp", dir.filePath("isp.bin"),
        "--motor",  dir.filePath("motor.bin"),  "--cm",  dir.filePath("cm.bin"),
        "--dsp",    dir.filePath("dsp.bin")};
    QVERIFY(writeFile(dir.filePath("master.bin"), cameraimages::mcuImage(0x1C00, 11)));
    QVERIFY(writeFile(dir.filePath("isp.bin"), cameraimages::ispImage(20000, 12)));
    QVERIFY(writeFile(dir.filePath("motor.bin"), cameraimages::mcuImage(0x2400, 15)));
    QVERIFY(writeFile(dir.filePath("cm.bin"), cameraimages::cmImage(40, 13)));
    QVERIFY(writeFile(dir.filePath("dsp.bin"), cameraimages::dspImage(14)));

    camsim::Options options;
    options.realtime = true;
    camsim::addChipOption(options, cameraimages::kMasterChipOption);
    camsim::addChipOption(options, cameraimages::kMotorChipOption);
    CameraFixture camera(options);

    const auto plan = camera.cli(QStringList{"--dry-run"} + targets);
    QCOMPARE(plan.exitCode, 0);
    QStringList legs;
    QList<double> least;
    double total = 0;
    // The plan's lines are separated by tabs, with the least seconds in the fourth field. The line
    // named "total" is kept apart, so that legs[i] and least[i] describe the same chip.
    for (const QString &line : plan.out.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split('\t');
        if (fields.first() == QLatin1String("total")) {
            total = fields.value(3).toDouble();
        } else {
            legs << fields.first();
            least << fields.value(3).toDouble();
        }
    }
    QCOMPARE(legs, (QStringList{"Master", "USB", "Motor", "CM", "DSP"}));
    QVERIFY(total > 0);

    const QString log = dir.filePath("run.log");
    // Started before the tool is, so the measured time also holds the program's own start-up,
    // which can only make it longer.
    QElapsedTimer clock;
    clock.start();
    const auto update = camera.cli(QStringList{"--port", camera.port(), "--log", log} + targets);
    const double wall = double(clock.elapsed()) / 1000.0;
    QVERIFY2(update.exitCode == 0, qPrintable(update.err));
    QVERIFY2(wall >= total, qPrintable(QStringLiteral("run %1 s, plan %2 s").arg(wall).arg(total)));

    // Each leg lasts from its announcement to the next one's; the last one up to the run's end,
    // which also takes the closing frames.
    QFile record(log);
    QVERIFY(record.open(QIODevice::ReadOnly));
    QList<double> starts;
    double finished = -1;
    // Picks out just the lines that mark a boundary between legs; the other stamped lines are
    // passed over.
    const QRegularExpression stamped("^\\+(\\d+\\.\\d+) (target|finished) ");
    for (const QString &line : QString::fromUtf8(record.readAll()).split('\n')) {
        const auto match = stamped.match(line);
        if (!match.hasMatch())
            continue;
        if (match.captured(2) == QLatin1String("target"))
            starts << match.captured(1).toDouble();
        else
            finished = match.captured(1).toDouble();
    }
    // Must hold before the loop, which reads starts[i + 1] for each leg.
    QCOMPARE(starts.size(), legs.size());
    // The end of the run becomes the sixth mark for five legs. With marks at 0.2 and 3.7, a leg
    // lasted 3.5 s. If no "finished" line was found, the -1 makes the last leg's time negative and
    // the comparison fails.
    starts << finished;
    for (int i = 0; i < legs.size(); ++i) {
        qInfo("%s: %.3f s, least %.3f s", qPrintable(legs[i]), starts[i + 1] - starts[i], least[i]);
        QVERIFY2(starts[i + 1] - starts[i] >= least[i],
                 qPrintable(QStringLiteral("%1: %2 s, plan %3 s")
                                .arg(legs[i])
                                .arg(starts[i + 1] - starts[i])
                                .arg(least[i])));
    }
    qInfo("run: %.3f s, least %.3f s", wall, total);
}

QTEST_GUILESS_MAIN(TestCliPlanRealtime)
#include "tst_cli_plan_realtime.moc"
