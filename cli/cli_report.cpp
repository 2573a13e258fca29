#include "cli_report.h"

#include "engine/report_words.h"

CliReport::CliReport(std::FILE *stream, bool inPlaceProgress)
    : out(stream), inPlace(inPlaceProgress)
{
}

void CliReport::line(const QString &text)
{
    if (progressOpen) {
        std::fputc('\n', out);
        progressOpen = false;
    }
    std::fprintf(out, "%s\n", text.toLocal8Bit().constData());
    std::fflush(out);
}

void CliReport::popup(char type, const char *text)
{
    if (type != 1 && type != 2)
        ++failures;
    const char *prefix = type == 1 ? "Warning: " : type == 2 ? "" : "Error: ";
    line(QString::fromLatin1(prefix) + QString::fromUtf8(text));
}

void CliReport::chip(int chip)
{
    if (chip >= ChipMaster && chip < ChipFinished) {
        started = true;
        line(QStringLiteral("Target: %1").arg(QLatin1String(kReportWords.chips[chip].label)));
    }
}

void CliReport::status(int state, int status)
{
    // The window repeats a state as a growing row of dots; one line per change is enough here.
    if (state == lastState && status == lastStatus)
        return;
    lastState = state;
    lastStatus = status;
    switch (state) {
    case StatusProgress: {
        const QString text =
            QStringLiteral("%1 %2%").arg(QLatin1String(kReportWords.processing)).arg(status);
        if (inPlace) {
            std::fprintf(out, "\r%s", text.toLocal8Bit().constData());
            std::fflush(out);
            progressOpen = true;
        } else {
            line(text);
        }
        break;
    }
    case StatusFailed:
        ++failures;
        break;
    case StatusErasing:
        line(QLatin1String(kReportWords.erasing));
        break;
    case StatusVerifying:
        line(QLatin1String(kReportWords.verifying));
        break;
    case StatusWaitChip:
        line(QLatin1String(waitText(status)));
        break;
    default:
        break;
    }
}

void CliReport::finish(const char *word)
{
    line(QString::fromLatin1(word));
}
