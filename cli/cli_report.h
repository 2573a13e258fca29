#pragma once

#include <QObject>

#include <cstdio>

// Turns the worker's reports into lines on standard error, in the words the
// window shows, and keeps the outcome for the exit status.
class CliReport : public QObject
{
    Q_OBJECT
public:
    explicit CliReport(std::FILE *out, bool inPlaceProgress);

    bool failed() const { return failures > 0; }
    bool targetStarted() const { return started; }
    void finish(const char *word);

public slots:
    void popup(char type, const char *text);
    void chip(int chip);
    void status(int state, int status);

private:
    void line(const QString &text);

    std::FILE *out;
    bool inPlace;
    bool progressOpen = false;
    int failures = 0;
    bool started = false;
    int lastState = -1;
    int lastStatus = -1;
};
