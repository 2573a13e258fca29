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

    DiagnosticTee(std::FILE *to, Taker taker);
    ~DiagnosticTee();
    DiagnosticTee(const DiagnosticTee &) = delete;
    DiagnosticTee &operator=(const DiagnosticTee &) = delete;

    // Makes the engine write its diagnostics and error lines through the tee, until the tee
    // goes. False where the system has no way to make such a stream: the engine's lines then go
    // straight to `to`, without reaching the taker.
    bool install();
    // Ends a line the engine left open.
    void endOpenLine();
    void event(const ReportEvent &) override { endOpenLine(); }

private:
    static long write(void *tee, const char *data, unsigned long size);
    void take(const char *data, unsigned long size);
    void pass(const QByteArray &line);

    std::FILE *to;
    Taker taker;
    std::FILE *file = nullptr;
    QMutex mutex;
    QByteArray open;
};
