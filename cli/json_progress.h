#pragma once

#include "report_event.h"

#include <cstdio>

// The events as JSON Lines, one compact object per event: chip (the name the window shows, or
// null), status (the event's name), percent, message, result and exit (null where they do not
// apply).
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
    QString writeError() const override { return error; }

private:
    std::FILE *out = nullptr;
    QString error;
};
