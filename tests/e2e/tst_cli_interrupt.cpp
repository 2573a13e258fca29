#include "e2e_support.h"
#include "tests/support/port_lines.h"
#include "tests/support/worker.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kSkipped = 16416; // the part of an ISP image that stays on the host

// A camera that takes its time like a real one, so that a transfer is still under way when the
// signal comes.
camsim::Options realCamera()
{
    camsim::Options options;
    options.realtime = true;
    options.serialNumber = "CAM7";
    return options;
}

// The tool updating the ISP, stopped by `signal` once the transfer has begun.
class InterruptedUpdate
{
public:
    InterruptedUpdate(const CameraFixture &camera, const QString &image)
        : InterruptedUpdate(QList<const CameraFixture *>{&camera}, image)
    {
    }
    // One job on every camera at once.
    InterruptedUpdate(const QList<const CameraFixture *> &cameras, const QString &image)
    {
        QStringList arguments{"--isp", image};
        for (const CameraFixture *camera : cameras)
            arguments << "--port" << camera->port();
        process.start(QStringLiteral(TARNEX_CLI), arguments);
    }
    ~InterruptedUpdate()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // Waits for the first report that holds `text`.
    bool reached(const QByteArray &text)
    {
        QElapsedTimer clock;
        clock.start();
        while (!err.contains(text) && clock.elapsed() < 30000) {
            process.waitForReadyRead(100);
            err += process.readAllStandardError();
        }
        return err.contains(text);
    }
    void signal(int number) { ::kill(pid_t(process.processId()), number); }
    // Milliseconds until the tool has ended, at most `limitMs`.
    qint64 waitForEnd(int limitMs)
    {
        QElapsedTimer clock;
        clock.start();
        process.waitForFinished(limitMs);
        err += process.readAllStandardError();
        return clock.elapsed();
    }
    int exitCode() const
    {
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QProcess process;
    QByteArray err;
};

} // namespace

class TestCliInterrupt : public QObject
{
    Q_OBJECT
private slots:
    void stopsCleanly_data();
    void stopsCleanly();
    void secondSignalEndsAtOnce();
    void severalPortsStopTogether();
};

void TestCliInterrupt::stopsCleanly_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("inDownloadMode"); // the camera does not answer the readiness polls
    QTest::addColumn<QByteArray>("report");   // the report after which the signal comes
    QTest::newRow("SIGINT") << SIGINT << 130 << false << QByteArray("Processing ");
    QTest::newRow("SIGTERM") << SIGTERM << 143 << false << QByteArray("Processing ");
    QTest::newRow("SIGHUP") << SIGHUP << 129 << false << QByteArray("Processing ");
    // The readiness polls would go on for 40 s.
    QTest::newRow("SIGINT while waiting for readiness")
        << SIGINT << 130 << true << QByteArray("Wait for USB Ready...");
}

// Stopped in the middle of the ISP's transfer or of a long wait, the tool takes the failure
// path: the camera gets its closing frames at 115200 and leaves download mode, and the port is
// free for the next run.
void TestCliInterrupt::stopsCleanly()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    QFETCH(bool, inDownloadMode);
    QFETCH(QByteArray, report);
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000, 0x5157);
    const QString imagePath = writeFile(dir, QStringLiteral("isp.bin"), image);
    CameraFixture camera(realCamera());
    if (inDownloadMode) {
        Worker earlier(camera.camera().terminalPath(), 9600);
        earlier.EnterDownloadMode();
        QTest::qWait(50);
        QVERIFY(camera.downloadMode());
    }

    {
        InterruptedUpdate update(camera, imagePath);
        QVERIFY(update.reached(report));
        if (inDownloadMode)
            QTest::qWait(1000); // well into the polls
        const size_t before = camera.sent().size();
        update.signal(signal);
        // The read under way, then six closing frames of 400 ms each; the rest of the transfer
        // would take several seconds more.
        const qint64 stopping = update.waitForEnd(20000);
        QVERIFY2(stopping < 4000, qPrintable(QString::number(stopping)));
        QCOMPARE(update.exitCode(), exitCode);
        const QList<QByteArray> lines = update.err.trimmed().split('\n');
        QCOMPARE(lines.mid(lines.size() - 2), (QList<QByteArray>{"Error: interrupted", "Fail"}));

        verifyClosingFrames(camera);
        const auto sent = camera.sent();
        QVERIFY(sent.size() >= before + std::size(kClosingFrames));
        for (size_t i = sent.size() - std::size(kClosingFrames); i < sent.size(); ++i)
            QCOMPARE(sent[i].speed, 115200);
        QVERIFY(camera.ispFlash().size() < size_t(image.size() - kSkipped));
        QVERIFY(!camera.downloadMode());
    }

    const auto read = camera.cli({"--port", camera.port(), "--read-serial"});
    QCOMPARE(read.exitCode, 0);
    QCOMPARE(read.out, QStringLiteral("CAM7\n"));
    const QByteArray small = makeImage(kSkipped + 2000, 0xA11);
    const auto update = camera.cli(
        {"--port", camera.port(), "--isp", writeFile(dir, QStringLiteral("small.bin"), small)});
    QVERIFY2(update.exitCode == 0, qPrintable(update.err));
    const auto flash = camera.ispFlash();
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())),
             small.mid(kSkipped));
}

// A second signal does not wait for the closing frames. The port must then open again, also for
// a user without privileges, whom the exclusive hold of a pseudo-terminal would otherwise keep
// out after the tool has gone.
void TestCliInterrupt::secondSignalEndsAtOnce()
{
    QTemporaryDir dir;
    const QString imagePath =
        writeFile(dir, QStringLiteral("isp.bin"), makeImage(kSkipped + 100000, 0x5157));
    CameraFixture camera(realCamera());
    {
        InterruptedUpdate update(camera, imagePath);
        QVERIFY(update.reached("Processing "));
        update.signal(SIGINT);
        QTest::qWait(300);
        update.signal(SIGTERM);
        const qint64 ending = update.waitForEnd(20000);
        // The closing frames still due would take about 2 s; a sanitized exit that checks for
        // leaks on a loaded machine takes a good part of a second.
        QVERIFY2(ending < 1500, qPrintable(QString::number(ending)));
        QCOMPARE(update.exitCode(), 143);
    }

    QStringList command{QStringLiteral(TARNEX_CLI), "--port", camera.port()};
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (geteuid() == 0 && !setpriv.isEmpty()) {
        QCOMPARE(
            ::chmod(QFileInfo(camera.port()).canonicalFilePath().toLocal8Bit().constData(), 0666),
            0);
        command =
            QStringList{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"} + command;
    }
    // Without targets the run opens the port and sends the closing frames the killed tool
    // never sent.
    QProcess next;
    next.start(command.first(), command.mid(1));
    QVERIFY(next.waitForFinished(20000));
    const QByteArray err = next.readAllStandardError();
    QVERIFY2(next.exitCode() == 0, err.constData());
    QVERIFY(!camera.downloadMode());
}

// A job on two cameras at once: the first signal stops both the interrupted way, each camera
// gets its closing frames, and the summary tells both.
void TestCliInterrupt::severalPortsStopTogether()
{
    QTemporaryDir dir;
    const QByteArray image = makeImage(kSkipped + 100000, 0x5157);
    const QString imagePath = writeFile(dir, QStringLiteral("isp.bin"), image);
    CameraFixture first(realCamera());
    CameraFixture second(realCamera());
    InterruptedUpdate update({&first, &second}, imagePath);
    QVERIFY(update.reached(": Processing "));
    update.signal(SIGINT);
    const qint64 stopping = update.waitForEnd(20000);
    QVERIFY2(stopping < 4000, qPrintable(QString::number(stopping)));
    QCOMPARE(update.exitCode(), 130);
    for (const CameraFixture *camera : {&first, &second}) {
        const QStringList reports = linesOf(QString::fromLocal8Bit(update.err), camera->port());
        QVERIFY2(reports.size() >= 2, update.err.constData());
        QCOMPARE(reports.mid(reports.size() - 2),
                 QStringList({QStringLiteral("Error: interrupted"), QStringLiteral("Fail")}));
        QVERIFY2(QRegularExpression("\n" + QRegularExpression::escape(camera->port()) +
                                    " +USB +interrupted +\\d+\\.\\d s\n")
                     .match(QString::fromLocal8Bit(update.err))
                     .hasMatch(),
                 update.err.constData());
        verifyClosingFrames(*camera);
        QVERIFY(camera->ispFlash().size() < size_t(image.size() - kSkipped));
        QVERIFY(!camera->downloadMode());
    }
}

QTEST_GUILESS_MAIN(TestCliInterrupt)
#include "tst_cli_interrupt.moc"
