#pragma once

#include "engine/gui_message.h"

#include <QMutex>
#include <QStringList>

// Records the worker's four reports in the order they were emitted, as short
// words ("chip 5", "status 6 4", "popup 0 text", "finish").
class SignalLog : public QObject
{
    Q_OBJECT
public:
    explicit SignalLog(GUI_Message *worker)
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

private:
    void add(const QString &entry)
    {
        QMutexLocker lock(&mutex);
        list << entry;
    }

    mutable QMutex mutex;
    QStringList list;
};
