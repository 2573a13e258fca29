#include "cli_report.h"

#include "engine/status_codes.h"

namespace {

const char *const kChipNames[] = {"Master", "Motor", "CM", "DSP", "USB"};
const char *const kWaitTexts[] = {"Wait for Master Ready...", "Wait for Motor Ready...",
                                  "Wait for CM Ready...", "Wait for DSP Ready...",
                                  "Wait for USB Ready..."};

} // namespace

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
        line(QStringLiteral("Target: %1").arg(QLatin1String(kChipNames[chip])));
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
        const QString text = QStringLiteral("Processing %1%").arg(status);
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
        line(QStringLiteral("Erasing"));
        break;
    case StatusVerifying:
        line(QStringLiteral("Vertify"));
        break;
    case StatusWaitChip:
        line(QLatin1String(status >= ChipMaster && status < ChipFinished ? kWaitTexts[status]
                                                                         : "AP Error..."));
        break;
    default:
        break;
    }
}

void CliReport::finish(const char *word)
{
    line(QString::fromLatin1(word));
}
