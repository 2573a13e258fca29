/*
 * Writes each report as one line of JSON to a private duplicate of standard output.
 * takeStandardOutput has to succeed before the first event, because it opens the stream that
 * event() writes to. The events of all ports share that stream and the error text, both used under
 * the mutex, so lines do not mix.
 */
#include "json_progress.h"

#include "engine/report_words.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <cerrno>
#include <cstring>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

int duplicate(int fd)
{
#ifdef Q_OS_WIN
    return _dup(fd);
#else
    return dup(fd);
#endif
}

int duplicateOnto(int fd, int onto)
{
#ifdef Q_OS_WIN
    return _dup2(fd, onto);
#else
    return dup2(fd, onto);
#endif
}

void closeDescriptor(int fd)
{
#ifdef Q_OS_WIN
    _close(fd);
#else
    close(fd);
#endif
}

} // namespace

JsonProgress::~JsonProgress()
{
    if (out)
        std::fclose(out);
}

// The engine's diagnostic lines are written to standard output by whoever prints them; pointing
// that descriptor at standard error keeps them out of the events without touching each of them.
bool JsonProgress::takeStandardOutput()
{
    // Text still buffered goes to the old destination; after the switch it would come out on
    // standard error.
    std::fflush(stdout);
    // Duplicated first, since the next step replaces the only descriptor known here for the
    // original output.
    const int events = duplicate(fileno(stdout));
    if (events < 0)
        return false;
    if (duplicateOnto(fileno(stderr), fileno(stdout)) < 0) {
        closeDescriptor(events);
        return false;
    }
    out = fdopen(events, "w");
    return out != nullptr;
}

QString JsonProgress::writeError() const
{
    QMutexLocker lock(&mutex);
    return error;
}

void JsonProgress::event(const ReportEvent &event)
{
    QMutexLocker lock(&mutex);
    // After the first failed write later events are dropped, so the error keeps its first reason.
    if (!error.isEmpty())
        return;
    QJsonObject object;
    object.insert(QStringLiteral("port"), event.port);
    // The bounds guard the index into the labels: -1, for no chip, gives null.
    object.insert(QStringLiteral("chip"),
                  event.chip >= ChipMaster && event.chip < ChipFinished
                      ? QJsonValue(QLatin1String(kReportWords.chips[event.chip].label))
                      : QJsonValue());
    object.insert(QStringLiteral("status"), QLatin1String(eventName(event.kind)));
    object.insert(QStringLiteral("percent"), event.kind == ReportEvent::Kind::Progress
                                                 ? QJsonValue(event.percent)
                                                 : QJsonValue());
    const bool serial = event.kind == ReportEvent::Kind::SerialRead ||
                        event.kind == ReportEvent::Kind::SerialWritten;
    // A serial number is bytes: one character per byte keeps every one of them.
    const QString message = serial ? QString::fromLatin1(event.serial) : event.text;
    // An empty serial number stays an empty string, which a reader can tell from the null of an
    // event without a message.
    object.insert(QStringLiteral("message"),
                  message.isEmpty() && !serial ? QJsonValue() : QJsonValue(message));
    const bool finished = event.kind == ReportEvent::Kind::Finished;
    object.insert(QStringLiteral("result"),
                  finished ? QJsonValue(QLatin1String(event.result)) : QJsonValue());
    object.insert(QStringLiteral("exit"), finished ? QJsonValue(event.exitStatus) : QJsonValue());

    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (std::fwrite(line.constData(), 1, size_t(line.size()), out) != size_t(line.size()) ||
        std::fflush(out) != 0)
        error = QStringLiteral("cannot write the events to standard output: %1")
                    .arg(QString::fromLocal8Bit(std::strerror(errno)));
}
