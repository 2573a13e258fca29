/*
 * Turns the progress of a run into ReportEvents and prints them as text. CliReport builds the
 * events, stamps each with the port and hands it to every output; TextReport writes lines to one
 * stream and serial numbers that were read to another. chip() sets the target that later events
 * inherit, and popup() and status() add to the shared failure count. end() closes the run by
 * settling the exit status and sending the Finished event.
 */
#include "cli_report.h"

#include "cli_text.h"

#include "engine/report_words.h"

#include <cstring>

const char *eventName(ReportEvent::Kind kind)
{
    // The kind's number is the index, so these names must stay in the order of ReportEvent::Kind.
    static const char *const names[] = {
        "target", "waiting", "erasing",     "progress",       "verifying",
        "failed", "message", "serial-read", "serial-written", "finished",
    };
    return names[int(kind)];
}

CliReport::CliReport(const QList<ReportOutput *> &outputList, const QString &portName)
    : outputs(outputList), port(portName)
{
}

void CliReport::send(ReportEvent event)
{
    // A negative chip means that the caller named none, and the current target is filled in.
    // Finished keeps it negative because it concerns the whole run.
    if (event.chip < 0 && event.kind != ReportEvent::Kind::Finished)
        event.chip = currentChip;
    event.port = port;
    for (ReportOutput *output : outputs)
        output->event(event);
}

void CliReport::popup(char type, const char *text)
{
    // The types are the numbers 1 and 2, not digit characters. Any other value is an error and
    // counts as a failure.
    if (type != 1 && type != 2)
        ++failures;
    const char *prefix = type == 1 ? "Warning: " : type == 2 ? "" : "Error: ";
    ReportEvent event;
    event.kind = ReportEvent::Kind::Message;
    event.text = QString::fromLatin1(prefix) + QString::fromUtf8(text);
    send(event);
}

void CliReport::chip(int chip)
{
    // Also guards the index into kReportWords.chips; a value out of range leaves the current
    // target unchanged.
    if (chip < ChipMaster || chip >= ChipFinished)
        return;
    started = true;
    currentChip = chip;
    ReportEvent event;
    event.kind = ReportEvent::Kind::Target;
    event.text = QStringLiteral("Target: %1").arg(QLatin1String(kReportWords.chips[chip].label));
    send(event);
}

void CliReport::status(int state, int status)
{
    // The window repeats a state as a growing row of dots; one event per change is enough here.
    if (state == lastState && status == lastStatus)
        return;
    // Only the last pair is remembered, so a state that returns after a different one is reported
    // again.
    lastState = state;
    lastStatus = status;
    ReportEvent event;
    switch (state) {
    case StatusProgress:
        event.kind = ReportEvent::Kind::Progress;
        event.percent = status;
        event.text =
            QStringLiteral("%1 %2%").arg(QLatin1String(kReportWords.processing)).arg(status);
        break;
    case StatusFailed:
        // Counted after the repeat check, so the same failure signalled twice in a row adds one.
        ++failures;
        event.kind = ReportEvent::Kind::Failed;
        break;
    case StatusErasing:
        event.kind = ReportEvent::Kind::Erasing;
        event.text = QLatin1String(kReportWords.erasing);
        break;
    case StatusVerifying:
        event.kind = ReportEvent::Kind::Verifying;
        event.text = QLatin1String(kReportWords.verifying);
        break;
    case StatusWaitChip:
        event.kind = ReportEvent::Kind::Waiting;
        // A wait can concern a chip other than the current target; a status out of range leaves
        // the choice to send().
        if (status >= ChipMaster && status < ChipFinished)
            event.chip = status;
        event.text = QLatin1String(waitText(status));
        break;
    default:
        return;
    }
    send(event);
}

void CliReport::finish(const char *text)
{
    ReportEvent event;
    event.kind = ReportEvent::Kind::Message;
    event.text = QString::fromLatin1(text);
    send(event);
}

void CliReport::serialRead(const QByteArray &bytes)
{
    ReportEvent event;
    event.kind = ReportEvent::Kind::SerialRead;
    event.serial = bytes;
    send(event);
}

void CliReport::serialWritten(const QByteArray &bytes)
{
    ReportEvent event;
    event.kind = ReportEvent::Kind::SerialWritten;
    event.serial = bytes;
    send(event);
}

// A record or events that did not all get written leave the run unaccounted for: a script must
// not take it for a success.
bool CliReport::outputsFailed()
{
    bool failedAny = false;
    for (ReportOutput *output : outputs) {
        const QString why = output->writeError();
        if (why.isEmpty())
            continue;
        failedAny = true;
        // end() can ask twice, so the messages are shown only the first time, while the result
        // still reports the failure.
        if (!writeErrorsShown)
            std::fprintf(stderr, "Error: %s\n", why.toLocal8Bit().constData());
    }
    writeErrorsShown = writeErrorsShown || failedAny;
    return failedAny;
}

int CliReport::end(const char *word, int exitStatus)
{
    // Checked before the event is built, so that an earlier write error already shows in its
    // result and exit status.
    if (exitStatus == 0 && outputsFailed())
        exitStatus = 1;
    ReportEvent event;
    event.kind = ReportEvent::Kind::Finished;
    event.text = QString::fromLatin1(word ? word : "");
    // A nonzero status outranks the word: "ready" with status 1 is still reported as "fail".
    event.result = exitStatus != 0                                      ? "fail"
                   : word && std::strcmp(word, kReportWords.ready) == 0 ? "ready"
                   : word && std::strcmp(word, kVerifyOk) == 0          ? "verified"
                                                                        : "ok";
    event.exitStatus = exitStatus;
    send(event);
    // Sending the Finished event can itself fail to write, so the outputs are asked once more; the
    // returned status can then be 1 although the event carried 0.
    return exitStatus == 0 && outputsFailed() ? 1 : exitStatus;
}

// A port name turns in-place progress off, because a carriage return would overwrite lines of
// other ports on the shared stream. Result lines then start with the port and a tab.
TextReport::TextReport(std::FILE *reports, std::FILE *resultStream, bool inPlaceProgress,
                       const QString &port)
    : out(reports), results(resultStream), inPlace(inPlaceProgress && port.isEmpty())
{
    if (!port.isEmpty()) {
        linePrefix = port.toLocal8Bit() + ": ";
        resultPrefix = escapedForTerminal(port.toLocal8Bit()) + '\t';
    }
}

void TextReport::line(const QString &text)
{
    // An in-place progress text has no newline yet; without this one the new text would run on
    // behind it.
    if (progressOpen) {
        std::fputc('\n', out);
        progressOpen = false;
    }
    // One write per line: the lines of several ports share the stream.
    const QByteArray whole = linePrefix + text.toLocal8Bit() + '\n';
    std::fwrite(whole.constData(), 1, size_t(whole.size()), out);
    std::fflush(out);
}

void TextReport::event(const ReportEvent &event)
{
    switch (event.kind) {
    case ReportEvent::Kind::Progress:
        if (inPlace) {
            // Going back to the start of the line lets the next percentage overwrite this one;
            // line() ends it later.
            std::fprintf(out, "\r%s", event.text.toLocal8Bit().constData());
            std::fflush(out);
            progressOpen = true;
        } else {
            line(event.text);
        }
        break;
    // Neither prints anything here; status() gives a Failed event no text.
    case ReportEvent::Kind::Failed:
    case ReportEvent::Kind::SerialWritten:
        break;
    case ReportEvent::Kind::SerialRead:
        // The camera's bytes never reach a terminal raw.
        writeAll(results, resultPrefix + escapedForTerminal(event.serial) + '\n', resultsError);
        break;
    case ReportEvent::Kind::Finished:
        if (!event.text.isEmpty())
            line(event.text);
        break;
    default:
        line(event.text);
        break;
    }
}
