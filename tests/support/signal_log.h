#pragma once

#include "engine/gui_message.h"

#include <QMutex>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

// Records the worker's four reports in the order they were emitted, as short
// words ("chip 5", "status 6 4", "popup 0 text", "finish"); given a clock, also the time of each.
class SignalLog : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::nanoseconds()>;

    explicit SignalLog(GUI_Message *worker, Clock clock = {}) : clock(std::move(clock))
    {
        connect(
            worker, &GUI_Message::ProcessFinishSignals, this, [this] { add("finish"); },
            Qt::DirectConnection);
        connect(
            worker, &GUI_Message::PopupMsgSignals, this,
            [this](char type, const char *text) {
                add(QStringLiteral("popup %1 %2").arg(int(type)).arg(QString::fromUtf8(text)));
            },
            Qt::DirectConnection);
        connect(
            worker, &GUI_Message::ChipIDSignal, this,
            [this](int chip) { add(QStringLiteral("chip %1").arg(chip)); }, Qt::DirectConnection);
        connect(
            worker, &GUI_Message::StatusSignal, this,
            [this](int state, int status) {
                add(QStringLiteral("status %1 %2").arg(state).arg(status));
            },
            Qt::DirectConnection);
    }

    QStringList entries() const
    {
        QMutexLocker lock(&mutex);
        return list;
    }
    // The clock's time of each entry; empty without a clock.
    std::vector<std::chrono::nanoseconds> times() const
    {
        QMutexLocker lock(&mutex);
        return stamps;
    }

private:
    void add(const QString &entry)
    {
        // Read before the log's own lock, so that the clock's lock is never taken inside it.
        const std::chrono::nanoseconds at = clock ? clock() : std::chrono::nanoseconds(0);
        QMutexLocker lock(&mutex);
        list << entry;
        if (clock)
            stamps.push_back(at);
    }

    const Clock clock;
    mutable QMutex mutex;
    QStringList list;
    std::vector<std::chrono::nanoseconds> stamps;
};
