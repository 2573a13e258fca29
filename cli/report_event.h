#pragma once

#include <QByteArray>
#include <QString>

// One report of a run as the command line passes it on, alike to the human text, the JSON
// events and the run log.
struct ReportEvent {
    enum class Kind {
        Target,
        Waiting,
        Erasing,
        Progress,
        Verifying,
        Failed,
        Message,
        SerialRead,
        SerialWritten,
        Finished,
    };
    Kind kind = Kind::Message;
    QString port;                 // the serial port of the run it belongs to
    int chip = -1;                // the ChipIndex it concerns; -1 for none
    int percent = -1;             // Progress
    QString text;                 // the words a person reads, as the window shows them
    QByteArray serial;            // SerialRead, SerialWritten: the serial number's bytes
    const char *result = nullptr; // Finished: "ok", "verified", "fail" or "ready"
    int exitStatus = 0;           // Finished
};

// The name of an event's kind in the JSON events and in the run log.
const char *eventName(ReportEvent::Kind kind);

// Where the events of a run go.
class ReportOutput
{
public:
    virtual ~ReportOutput() = default;
    virtual void event(const ReportEvent &event) = 0;
    // Why the output could not be written, once that happened; empty while it works.
    virtual QString writeError() const { return {}; }
};
