#pragma once

#include "report_event.h"

#include <QMutex>

#include <cstdio>

// The events as JSON Lines, one compact object per event: port (the serial port of the run),
// chip (the name the window shows, or null), status (the event's name), percent, message, result
// and exit (null where they do not apply).
class JsonProgress : public ReportOutput
{
public:
    JsonProgress() = default;
    JsonProgress(const JsonProgress &) = delete;
    JsonProgress &operator=(const JsonProgress &) = delete;
    ~JsonProgress() override;

    // Takes standard output for the events alone: whatever else the process writes there from
    // now on goes to standard error. False if the streams cannot be rearranged.
    bool takeStandardOutput();
    void event(const ReportEvent &event) override;
    QString writeError() const override;

private:
    // The runs on several ports report at once.
    mutable QMutex mutex;
    std::FILE *out = nullptr;
    QString error;
};
