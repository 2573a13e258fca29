#pragma once

#include "report_event.h"

#include <QByteArray>
#include <QMutex>

#include <cstdio>
#include <functional>

// The engine's diagnostic lines as the command line passes them on: each line to a stream
// (standard error) and to a second taker (the run log). The engine writes some lines in pieces
// and leaves some unended; a line left open is ended before the next report, so that reports
// never run into it. As the first of the report outputs, it ends that line before each report.
class DiagnosticTee : public ReportOutput
{
public:
    using Taker = std::function<void(const QByteArray &line)>;

    // `prefix` starts each line passed on to `to` (not those handed to the taker).
    DiagnosticTee(std::FILE *to, Taker taker, QByteArray prefix = {});
    ~DiagnosticTee();
    DiagnosticTee(const DiagnosticTee &) = delete;
    DiagnosticTee &operator=(const DiagnosticTee &) = delete;

    // The stream that leads into the tee, for a worker's diagnostic and error lines; null where
    // the system has no way to make one, and the worker's lines then go straight to standard
    // error without reaching the taker. The tee must outlive the worker's job.
    std::FILE *stream() const { return file; }
    // Ends a line the engine left open.
    void endOpenLine();
    void event(const ReportEvent &) override { endOpenLine(); }

private:
    static long write(void *tee, const char *data, unsigned long size);
    void take(const char *data, unsigned long size);
    void pass(const QByteArray &line);

    std::FILE *to;
    Taker taker;
    QByteArray prefix;
    std::FILE *file = nullptr;
    QMutex mutex;
    QByteArray open;
};
