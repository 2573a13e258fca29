#pragma once

#include "report_event.h"

#include <QList>
#include <QObject>

#include <cstdio>

// Turns the worker's reports into events, in the words the window shows, hands them to the
// outputs and keeps the outcome for the exit status.
// The outcome of a verification that found every byte as the image has it.
inline constexpr const char *kVerifyOk = "Verify OK";

class CliReport : public QObject
{
    Q_OBJECT
public:
    CliReport(const QList<ReportOutput *> &outputs, const QString &port);

    bool failed() const { return failures > 0; }
    bool targetStarted() const { return started; }
    // A line after the worker's own reports, such as the step that failed.
    void finish(const char *text);
    void serialRead(const QByteArray &bytes);
    void serialWritten(const QByteArray &bytes);
    // The last event: the outcome `word` (or none) and the exit status. Returns the exit status
    // to use: 1 instead of 0 when an output could not be written, which it names on stderr.
    int end(const char *word, int exitStatus);

public slots:
    void popup(char type, const char *text);
    void chip(int chip);
    void status(int state, int status);

private:
    void send(ReportEvent event);
    bool outputsFailed();

    QList<ReportOutput *> outputs;
    QString port;
    int failures = 0;
    bool started = false;
    int currentChip = -1;
    int lastState = -1;
    int lastStatus = -1;
    bool writeErrorsShown = false;
};

// The human text: reports on one stream (standard error), the serial number read on another
// (standard output); on a terminal the percentage updates in place. With a `port` (a run on
// several ports), each report line starts with "<port>: ", each serial number with
// "<port><TAB>", and the percentage never updates in place.
class TextReport : public ReportOutput
{
public:
    TextReport(std::FILE *reports, std::FILE *results, bool inPlaceProgress,
               const QString &port = {});
    void event(const ReportEvent &event) override;

    QString writeError() const override { return resultsError; }

private:
    void line(const QString &text);

    std::FILE *out;
    std::FILE *results;
    QByteArray linePrefix;
    QByteArray resultPrefix;
    QString resultsError;
    bool inPlace;
    bool progressOpen = false;
};
