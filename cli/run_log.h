#pragma once

#include "report_event.h"

#include "serial/platform.h"

#include <QFile>
#include <QMutex>

struct DownloadJob;

// A record of each run appended to a text file, one line per thing that happened, each written
// through at once so that a crash leaves what came before it:
//   run <start, ISO 8601 UTC> tarnex-cli <version> port <port>
//   +<seconds since the start, on the line's clock> job verify     (only for a verification)
//   +<seconds since the start> <kind> <text>
//   end <end, ISO 8601 UTC> <ok|verified|fail|ready> exit <status>
// Free text is escaped: a byte below 0x20, 0x7F and a backslash are written as \xHH and \\;
// serial numbers are quoted and also escape '"' and every byte above 0x7F.
// A run on several ports appends one record per port to the same file, their lines mixed as
// they happen: each line of such a record starts with its port, escaped, and a tab.
class RunLog : public ReportOutput
{
public:
    // Opens `path` for appending. False, with a message, when it is no regular file or cannot
    // be opened for writing.
    bool open(const QString &path, QString &error);
    // Starts each line with `port` and a tab from now on.
    void tagLines(const QString &port);
    bool isOpen() const { return file.isOpen(); }
    // The head of the record: start, version, port and, for each ticked target, its image's
    // absolute path, size and SHA-256. False, with a message, when it cannot be written. The
    // lines' times are taken on `line`, the clock of the line the job runs on, which must outlive
    // the log.
    bool begin(const QString &port, const DownloadJob &job, SerialPlatform &line, QString &error);
    // A diagnostic line of the engine; may be called from any thread.
    void diagnostic(const QString &text);
    void event(const ReportEvent &event) override;
    QString writeError() const override;

private:
    void write(const QByteArray &line);
    QByteArray stamp() const;

    mutable QMutex mutex;
    QFile file;
    SerialPlatform *lineClock = nullptr;
    SerialPlatform::TimePoint started;
    QByteArray tag;
    QString error;
};
