#pragma once

#include <QThread>

// Root of the worker: the QThread that is started and the one sender of every
// progress report the front ends display.
class GUI_Message : public QThread
{
    Q_OBJECT
public:
    GUI_Message();

signals:
    void ProcessFinishSignals();
    void PopupMsgSignals(char type, const char *text);
    void ChipIDSignal(int chip);
    void StatusSignal(int state, int status);
};
