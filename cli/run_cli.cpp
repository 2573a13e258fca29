/*
 * Turns the command line into one DownloadJob, checks it, and runs a copy of it on every given
 * port at once. Port listings and dry runs return early; otherwise each port gets a PortRun, whose
 * worker's signals go straight to its CliReport and from there to the outputs. The end of each
 * worker is handled on the main thread, which concludes that run and, after the last one, picks
 * the exit status and leaves the event loop. The order of setup matters: all runs are prepared and
 * connected before the first job starts.
 */
#include "run_cli.h"

#include "cli_report.h"
#include "cli_text.h"
#include "diagnostic_tee.h"
#include "json_progress.h"
#include "run_log.h"

#include "engine/camera_keys.h"
#include "engine/job_checks.h"
#include "engine/leg_limits.h"
#include "engine/master_thread.h"
#include "engine/port_list.h"
#include "engine/regular_file.h"
#include "engine/report_words.h"
#include "engine/run_plan.h"
#include "engine/version.h"
#include "serial/diagnostics.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include "interrupts.h"

#include <unistd.h>
#endif

namespace {

// ExitUsage covers whatever is refused before a job starts, including unreadable files and a log
// that cannot be opened. ExitJobFailed covers failed jobs and output that could not be written. An
// interrupted run returns 128 + the signal's number, which is not listed here.
enum Exit { ExitOk = 0, ExitJobFailed = 1, ExitUsage = 2 };

// The member pointers let one table drive the option definitions, the parsing and the image
// checks, so a new target needs one more row rather than another branch in each.
struct Target {
    const char *option;
    const char *chip; // as the README and the manual page name it
    bool DownloadJob::*enabled;
    QString DownloadJob::*path;
};

// Listed in the job's own target order; the run's order does not depend on it.
const Target kTargets[] = {
    {"master", "the main controller (Master)", &DownloadJob::masterEnabled,
     &DownloadJob::masterPath},
    {"motor", "the motor controller (Motor)", &DownloadJob::motorEnabled, &DownloadJob::motorPath},
    {"cm", "the camera module (CM)", &DownloadJob::cmEnabled, &DownloadJob::cmPath},
    {"dsp", "the DSP", &DownloadJob::dspEnabled, &DownloadJob::dspPath},
    {"isp", "the ISP (shown as USB in the window)", &DownloadJob::ispEnabled,
     &DownloadJob::ispPath},
};

bool stderrIsTerminal()
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stderr));
#else
    return isatty(fileno(stderr));
#endif
}

// Returns the status so that a failed check can report and leave runCli in one statement.
int usageError(const QString &text)
{
    std::fprintf(stderr, "Error: %s\nTry 'tarnex-cli --help'.\n", text.toLocal8Bit().constData());
    return ExitUsage;
}

// The file type is checked before the opening, because opening a named pipe can block until a
// writer appears. A file of exactly kMaxImageBytes is accepted, and so is an empty one.
bool readableImage(const QString &path)
{
    QFile file(path);
    return isRegularFile(path) && file.open(QIODevice::ReadOnly) &&
           file.size() <= MasterThread::kMaxImageBytes;
}

// One port's share of a run: its own copy of the job, worker, reports and record, so that a
// port that fails, hangs or vanishes leaves the others alone.
struct PortRun {
    // The line prefix and the log tag are used only with several ports; a run on one port prints
    // its lines bare. The diagnostics callback captures `this`, so a PortRun has to stay at one
    // address.
    PortRun(const QString &name, const DownloadJob &jobTemplate, bool several, JsonProgress *json,
            bool terminal)
        : port(name), job(jobTemplate), text(stderr, stdout, terminal, several ? name : QString()),
          diagnostics(
              stderr,
              [this](const QByteArray &line) {
                  // Diagnostic lines arrive whether or not --log was given, hence the check.
                  if (log.isOpen())
                      log.diagnostic(QString::fromLocal8Bit(line));
              },
              several ? name.toLocal8Bit() + ": " : QByteArray()),
          report(outputs(json), name)
    {
        if (several)
            log.tagLines(name);
    }

    // Turns the finished job into its last reports and exit status; on the main thread.
    void conclude();

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse: the diagnostics callback uses the log, the report holds pointers to diagnostics,
    // text and log, and the worker writes into the diagnostics stream. The worker therefore comes
    // last and goes first.
    const QString port;
    DownloadJob job;
    TextReport text;
    RunLog log;
    DiagnosticTee diagnostics;
    CliReport report;
    MasterThread worker;
    // On the line's clock, as every wait of the job.
    SerialPlatform::TimePoint started;
    // From here on the fields are filled in by conclude() and read by allFinished and printSummary
    // once every port is done.
    qint64 elapsedMs = 0;
    QString outcome;
    int exitStatus = ExitOk;
    bool interrupted = false;

private:
    QList<ReportOutput *> outputs(JsonProgress *json)
    {
        // The diagnostics must stay first: their event() ends a line the engine left open, and any
        // output placed before them could run into that line. With JSON events the text report is
        // left out, and the one JsonProgress serves all ports.
        QList<ReportOutput *> list{&diagnostics};
        list << (json ? static_cast<ReportOutput *>(json) : &text);
        list << &log;
        return list;
    }
};

// The caller waits for the worker's thread first, since the job, the report and the worker are
// read here without a lock. An interrupted job returns early; otherwise the mode decides the
// outcome word, then comes the failure detail, and report.end() is last.
void PortRun::conclude()
{
    elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(worker.now() - started).count();
    int code = report.failed() ? ExitJobFailed : ExitOk;
    const char *word = nullptr;
#ifndef Q_OS_WIN
    // A signal after the job's last exchange interrupted nothing: the outcome stands.
    if (worker.wasStopped()) {
        report.finish("Error: interrupted");
        interrupted = true;
        outcome = QStringLiteral("interrupted");
        // With SIGINT, number 2, the status is 130. A serial read has no outcome word, so it
        // passes null.
        exitStatus = report.end(job.writeSerialMode  ? "Write serial fail"
                                : job.readSerialMode ? nullptr
                                                     : kReportWords.fail,
                                128 + interruptSignal());
        return;
    }
#endif
    if (job.readSerialMode) {
        // A read without a captured reply fails even when the worker reported no failure; a
        // captured but empty reply still counts as read.
        if (job.serialReplyCaptured && code == ExitOk) {
            // The length is clamped to 0..16 before the bytes are copied, so a reported 20 becomes
            // 16 and a negative one 0. The text then ends at the first NUL: six bytes "AB12" NUL
            // NUL are reported as "AB12".
            const QByteArray bytes(reinterpret_cast<const char *>(job.serialNumber),
                                   qBound(0, job.serialLength, 16));
            report.serialRead(
                bytes.left(bytes.indexOf('\0') < 0 ? bytes.size() : bytes.indexOf('\0')));
        } else if (code == ExitOk) {
            report.finish("Error: no serial number reply");
            code = ExitJobFailed;
        }
    } else if (job.writeSerialMode) {
        // serialTextProblem finds nothing wrong with an empty text, so a length of 0 is counted as
        // a failure here, whatever the worker reported.
        if (job.serialLength == 0)
            code = ExitJobFailed;
        else if (code == ExitOk)
            report.serialWritten(
                QByteArray(reinterpret_cast<const char *>(job.serialNumber), job.serialLength));
        word = code == ExitOk ? "Write serial success" : "Write serial fail";
    } else {
        // The order decides: a failure outranks everything, and a verification gets its own word
        // even though it may have started targets. An ordinary job that passed without starting
        // any target ends as ready, not as a completed download.
        word = code != ExitOk           ? kReportWords.fail
               : job.verifyMode         ? kVerifyOk
               : report.targetStarted() ? kReportWords.downloadOk
                                        : kReportWords.ready;
    }
    // The window shows only "Fail" or the pop-up; a production line also needs the step that
    // failed, or why the port could not be opened.
    if (code != ExitOk && !worker.failureDetail().isEmpty())
        report.finish(qPrintable(QStringLiteral("Error: ") + worker.failureDetail()));
    // end() can turn 0 into 1 when an output could not be written. The outcome below is therefore
    // taken from exitStatus, not from `code`, so the summary row agrees with the status returned.
    exitStatus = report.end(word, code);
    outcome = exitStatus == ExitOk ? QString::fromLatin1(word ? word : "serial number read")
                                   : QString::fromLatin1(kReportWords.fail);
}

// What a job does, in the words of the summary.
QString targetList(const DownloadJob &job)
{
    if (job.readSerialMode)
        return QStringLiteral("read serial");
    if (job.writeSerialMode)
        return QStringLiteral("write serial");
    QStringList names;
    // Goes through kRunOrder rather than kTargets, so the names stand in the order of the run and
    // not in that of the option table.
    for (const ChipIndex chip : kRunOrder)
        if (job.enabled(chip))
            names << QLatin1String(kReportWords.chips[chip].label);
    return names.join(QLatin1Char(','));
}

// The table after a run on several ports, on standard error: one row per port, in the order
// the ports were given.
void printSummary(const std::vector<std::unique_ptr<PortRun>> &runs)
{
    // The starting widths are the lengths of the headings "port", "targets" and "outcome", so the
    // columns fit them even when every value is shorter. A port named /dev/ttyUSB0 widens the
    // first column to 12.
    int portWidth = 4, targetsWidth = 7, outcomeWidth = 7;
    for (const auto &run : runs) {
        portWidth = std::max(portWidth, int(run->port.size()));
        targetsWidth = std::max(targetsWidth, int(targetList(run->job).size()));
        outcomeWidth = std::max(outcomeWidth, int(run->outcome.size()));
    }
    // A negative field width makes QString::arg pad on the right, which aligns the columns to the
    // left.
    QString table = QStringLiteral("%1  %2  %3  %4\n")
                        .arg(QStringLiteral("port"), -portWidth)
                        .arg(QStringLiteral("targets"), -targetsWidth)
                        .arg(QStringLiteral("outcome"), -outcomeWidth)
                        .arg(QStringLiteral("time"));
    // The time is rounded to tenths of a second: 12345 ms is shown as 12.3 s.
    for (const auto &run : runs)
        table += QStringLiteral("%1  %2  %3  %4 s\n")
                     .arg(run->port, -portWidth)
                     .arg(targetList(run->job), -targetsWidth)
                     .arg(run->outcome, -outcomeWidth)
                     .arg(double(run->elapsedMs) / 1000.0, 0, 'f', 1);
    const QByteArray bytes = table.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

int runCli(int argc, char *argv[], const CliHooks &hooks)
{
#ifndef Q_OS_WIN
    takeOverSignals();
#endif
    // Standard output carries only what a script asked for.
    setDiagnosticStream(stderr);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarnex-cli"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kToolVersion));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Updates the firmware of a Tarnex camera over a serial line."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption(
        {QStringLiteral("p"), QStringLiteral("port")},
        QStringLiteral("Serial port: a name as --list-ports prints it, or a device path. Given "
                       "several times, the job runs on every port at once."),
        QStringLiteral("port"));
    parser.addOption(portOption);
    for (const Target &t : kTargets)
        parser.addOption(QCommandLineOption(
            QString::fromLatin1(t.option),
            QStringLiteral("Update %1 with the image <file>.").arg(QLatin1String(t.chip)),
            QStringLiteral("file")));
    const QCommandLineOption readSerialOption(
        QStringLiteral("read-serial"),
        QStringLiteral("Read the camera's serial number and print it on standard output, "
                       "control characters, bytes that are not UTF-8 and backslashes written "
                       "as \\xNN."));
    const QCommandLineOption writeSerialOption(
        QStringLiteral("write-serial"),
        QStringLiteral("Write <text> (1 to 12 bytes of UTF-8, no control characters) as the "
                       "camera's serial number."),
        QStringLiteral("text"));
    const QCommandLineOption keysOption(
        QStringLiteral("keys"),
        QStringLiteral("Camera keys file (default: CameraKeys.ini in the working directory, "
                       "if present)."),
        QStringLiteral("file"));
    const QCommandLineOption listOption(
        QStringLiteral("list-ports"),
        QStringLiteral("Print the serial ports, one name per line, and exit."));
    const QCommandLineOption longOption(
        QStringLiteral("long"),
        QStringLiteral("With --list-ports: print a table of the ports with the description, "
                       "maker, USB vendor and product ids and serial number the system knows."));
    const QCommandLineOption logOption(QStringLiteral("log"),
                                       QStringLiteral("Append a record of the run to <file>."),
                                       QStringLiteral("file"));
    const QCommandLineOption progressOption(
        QStringLiteral("progress"),
        QStringLiteral("Reports as 'text' on standard error (default) or as 'json' events, one "
                       "object a line, on standard output."),
        QStringLiteral("format"), QStringLiteral("text"));
    const QCommandLineOption cmWriterOption(
        QStringLiteral("cm-writer"),
        QStringLiteral("With --cm: send the camera module the flash writer <file> (its maker's, "
                       "for a real module) instead of the built-in one, which drives only the "
                       "simulated module."),
        QStringLiteral("file"));
    const QCommandLineOption verifyOption(
        QStringLiteral("verify"),
        QStringLiteral("With --master and/or --motor: read back what the update would program "
                       "and compare it with the image, erasing and writing nothing. Exits 0 "
                       "with \"Verify OK\" when every byte matches."));
    const QCommandLineOption dryRunOption(
        QStringLiteral("dry-run"),
        QStringLiteral("Check every image as the run would and print its plan on standard "
                       "output: the legs in run order, each with its image's size, SHA-256 and "
                       "the least time it takes, and the total. Opens no port and sends nothing; "
                       "--port may be left out."));
    parser.addOptions({readSerialOption, writeSerialOption, keysOption, cmWriterOption,
                       verifyOption, dryRunOption, listOption, longOption, logOption,
                       progressOption});

    // parse() leaves errors to the caller, where process() would print them and exit by itself.
    // This way a bad option gets the same wording and status 2 as the other usage errors, but help
    // and version have to be handled by hand.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // showHelp and showVersion end the process themselves. They come before the checks below, so
    // --help works without a port or a target.
    if (parser.isSet(helpOption))
        parser.showHelp(ExitOk);
    if (parser.isSet(versionOption))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));
    if (parser.isSet(listOption) && parser.isSet(longOption)) {
        std::fputs(formatPortTable(availablePortRecords()).toLocal8Bit().constData(), stdout);
        return ExitOk;
    }
    // Both listings return before the job options are checked, so they need no --port. The names
    // are gathered first and written in one go, so that a closed pipe gives status 1.
    if (parser.isSet(listOption)) {
        QByteArray names;
        for (const QString &name : availablePortNames())
            names += name.toLocal8Bit() + '\n';
        QString error;
        if (!writeStandardOutput(names, error)) {
            std::fprintf(stderr, "Error: %s\n", error.toLocal8Bit().constData());
            return ExitJobFailed;
        }
        return ExitOk;
    }
    if (parser.isSet(longOption))
        return usageError(QStringLiteral("--long goes with --list-ports"));

    const bool jsonProgress = parser.value(progressOption) == QLatin1String("json");
    if (!jsonProgress && parser.value(progressOption) != QLatin1String("text"))
        return usageError(QStringLiteral("--progress takes 'text' or 'json'"));
    // value() would quietly take the last of several values, so a repeated option is refused
    // instead. The targets get the same check in their own loop, and --port alone may be repeated.
    for (const QCommandLineOption &once : {keysOption, writeSerialOption, cmWriterOption})
        if (parser.values(once).size() > 1)
            return usageError(QStringLiteral("--%1 given more than once").arg(once.names().last()));

    DownloadJob job;
    bool anyTarget = false;
    for (const Target &t : kTargets) {
        const QString option = QString::fromLatin1(t.option);
        if (!parser.isSet(option))
            continue;
        if (parser.values(option).size() > 1)
            return usageError(QStringLiteral("--%1 given more than once").arg(option));
        // `t.enabled` is evaluated first and yields the member pointer, which `.*` then applies to
        // the job.
        job.*t.enabled = true;
        job.*t.path = parser.value(option);
        anyTarget = true;
    }
    job.readSerialMode = parser.isSet(readSerialOption);
    job.writeSerialMode = parser.isSet(writeSerialOption);
    if (job.readSerialMode && job.writeSerialMode)
        return usageError(QStringLiteral("--read-serial and --write-serial cannot be combined"));
    if ((parser.isSet(readSerialOption) || parser.isSet(writeSerialOption)) && anyTarget)
        return usageError(
            QStringLiteral("--read-serial and --write-serial cannot be combined with a target"));
    job.verifyMode = parser.isSet(verifyOption);
    if (job.verifyMode && (job.ispEnabled || job.cmEnabled || job.dspEnabled))
        return usageError(QStringLiteral("--verify goes with --master and --motor only: the "
                                         "ISP, the CM and the DSP cannot be read back"));
    // This also refuses --verify with a serial option, since a serial job cannot have a target.
    if (job.verifyMode && !job.masterEnabled && !job.motorEnabled)
        return usageError(QStringLiteral("--verify needs --master or --motor"));
    if (parser.isSet(cmWriterOption) && !job.cmEnabled)
        return usageError(QStringLiteral("--cm-writer goes with --cm"));
    job.cmWriterPath = parser.value(cmWriterOption);
    const bool dryRun = parser.isSet(dryRunOption);
    // Serial jobs are ruled out here too, as they were refused above when combined with a target.
    if (dryRun && !anyTarget)
        return usageError(QStringLiteral("--dry-run needs a target"));
    if (dryRun && (parser.isSet(logOption) || jsonProgress))
        return usageError(
            QStringLiteral("--dry-run sends nothing: --log and --progress json do not apply"));
    if (!parser.isSet(portOption) && !dryRun)
        return usageError(QStringLiteral("no serial port given (--port)"));
    const QStringList ports = parser.values(portOption);
    // indexOf finds the first occurrence: for the ports A, B, A the entry at index 2 finds 0 and
    // is refused. Two runs would otherwise compete for one port.
    for (int i = 0; i < ports.size(); ++i)
        if (ports.indexOf(ports[i]) != i)
            return usageError(QStringLiteral("--port %1 given more than once").arg(ports[i]));
    if (job.writeSerialMode) {
        // The checks and the length work on the bytes as typed. The limit counts bytes, not
        // characters, so an "é" in UTF-8 takes two of them.
        const QByteArray text = rawOptionValue(argc, argv, QStringLiteral("write-serial"),
                                               parser.value(writeSerialOption));
        const QString problem = serialTextProblem(text);
        if (!problem.isEmpty())
            return usageError(problem);
        if (text.size() > DownloadJob::kMaxWrittenSerialBytes)
            return usageError(QStringLiteral("Serial number Error: at most %1 bytes")
                                  .arg(DownloadJob::kMaxWrittenSerialBytes));
        job.serialLength = text.size();
        // std::copy checks no bound, so the size check above has to stay before it.
        std::copy(text.begin(), text.end(), job.serialNumber);
    }
    // The images are checked once for the shared job, so an unreadable file stops the run on every
    // port before any of them starts.
    for (const Target &t : kTargets)
        if (job.*t.enabled && !readableImage(job.*t.path))
            return usageError(QStringLiteral("cannot read the image file '%1'").arg(job.*t.path));
    if (job.ispEnabled && !MasterThread::ispImageHasData(QFileInfo(job.ispPath).size()))
        return usageError(QStringLiteral("the ISP image '%1' holds nothing after its leading %2 "
                                         "bytes")
                              .arg(job.ispPath)
                              .arg(MasterThread::kIspLeadingBytes));
    const QString refusal = jobFileRefusal(job);
    if (!refusal.isEmpty())
        return usageError(refusal);

    CameraKeys keys;
    // Only a file named with --keys must exist. The default name goes to loadCameraKeys without
    // that check, so a missing default is not reported as not found here.
    const QString keysPath =
        parser.isSet(keysOption) ? parser.value(keysOption) : QString::fromLatin1(kCameraKeysFile);
    if (parser.isSet(keysOption) && !QFileInfo::exists(keysPath))
        return usageError(QStringLiteral("keys file '%1' not found").arg(keysPath));
    QString keysError;
    if (!loadCameraKeys(keysPath, keys, keysError))
        return usageError(keysError);

    // Placed after the image and key checks, so a dry run refuses what they refuse, and before the
    // log, the workers and the ports are touched.
    if (dryRun) {
        RunImages images;
        const QString planRefused = planRefusal(job, images);
        if (!planRefused.isEmpty())
            return usageError(planRefused);
        QString error;
        if (!writeStandardOutput(planText(planRun(job, images)).toLocal8Bit(), error)) {
            std::fprintf(stderr, "Error: %s\n", error.toLocal8Bit().constData());
            return ExitJobFailed;
        }
        return ExitOk;
    }

    // Declared before `runs`, so it is destroyed after them: their reports keep a pointer to it.
    // Standard output is taken over before any PortRun exists, hence before the first event.
    JsonProgress json;
    if (jsonProgress && !json.takeStandardOutput())
        return usageError(QStringLiteral("standard output cannot be set apart for the events"));
    const bool several = ports.size() > 1;
    std::vector<std::unique_ptr<PortRun>> runs;
    for (const QString &port : ports) {
        // Held by unique_ptr so that each PortRun keeps its address while the vector grows; its
        // report, callback and signal connections all point into it.
        runs.push_back(std::make_unique<PortRun>(port, job, several, jsonProgress ? &json : nullptr,
                                                 stderrIsTerminal()));
        PortRun &run = *runs.back();
        // First, so that the record's times are taken on the line the hook puts the worker on.
        if (hooks.beforeJob)
            hooks.beforeJob(run.worker, port);
        QString logError;
        // The log is opened before its opening record is written, and either failure ends the
        // program. No job has started yet, so a bad log on the last port leaves no other port half
        // updated.
        if (parser.isSet(logOption) &&
            (!run.log.open(parser.value(logOption), logError) ||
             !run.log.begin(port, run.job, run.worker.platform(), logError)))
            return usageError(logError);
        if (!run.diagnostics.stream() && run.log.isOpen())
            run.log.diagnostic(
                QStringLiteral("(the engine's diagnostic lines are not recorded here)"));
        run.worker.setCameraKeys(keys);
        // Diagnostic and error lines share one stream, which keeps them in the order they were
        // written.
        run.worker.setDiagnosticStreams(run.diagnostics.stream(), run.diagnostics.stream());
    }

    // Changed only in the finish handler, which runs on the main thread, so it needs no lock.
    int unfinished = int(runs.size());
    const auto allFinished = [&]() {
#ifndef Q_OS_WIN
        // Drops the worker pointers before the runs are destroyed. From here on a signal ends the
        // process at once.
        watchInterrupts({});
#endif
        // An interrupted run tells by its status; otherwise any port that failed fails the whole.
        int code = ExitOk;
        // Two passes, so that the order of the ports does not matter: with one port failed at 1
        // and another interrupted by SIGTERM, number 15, the result is 143.
        for (const auto &run : runs)
            if (run->exitStatus != ExitOk)
                code = ExitJobFailed;
        for (const auto &run : runs)
            if (run->interrupted)
                code = run->exitStatus;
        if (several)
            printSummary(runs);
        app.exit(code);
    };
    for (const auto &owned : runs) {
        // The handler below captures this pointer by value, because the loop variable is gone when
        // it runs. What it captures by reference lives until runCli returns.
        PortRun *run = owned.get();
        // Reports are written on the worker's thread as they happen, sparing the main thread a
        // wake-up per block; it only waits for the end, and reads the outcome after wait().
        QObject::connect(&run->worker, &GUI_Message::PopupMsgSignals, &run->report,
                         &CliReport::popup, Qt::DirectConnection);
        QObject::connect(&run->worker, &GUI_Message::ChipIDSignal, &run->report, &CliReport::chip,
                         Qt::DirectConnection);
        QObject::connect(&run->worker, &GUI_Message::StatusSignal, &run->report, &CliReport::status,
                         Qt::DirectConnection);
        // With `app` as the context the handler is queued to the main thread. wait() comes first,
        // so that the worker's thread has ended before conclude() reads what it left behind.
        QObject::connect(&run->worker, &GUI_Message::ProcessFinishSignals, &app, [&, run]() {
            run->worker.wait();
            run->conclude();
            if (--unfinished == 0)
                allFinished();
        });
    }
    // A loop of its own: each job starts only after all signals are connected, so even one that
    // fails at once is reported and counted.
    for (const auto &run : runs) {
        run->started = run->worker.now();
        run->worker.startJob(run->port, LegLimits::kSlowBaud, run->job);
    }
#ifndef Q_OS_WIN
    // A signal that came before this point is blocked and stays pending; the watcher thread picks
    // it up as soon as it waits, with the workers already listed.
    std::vector<Serial *> workers;
    for (const auto &run : runs)
        workers.push_back(&run->worker);
    watchInterrupts(workers);
#endif
    // Finish handlers queued before this line run once the loop starts, so a job that is already
    // over is not missed and app.exit() is called inside the loop.
    return app.exec();
}
