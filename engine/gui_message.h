#pragma once

#include <QThread>

// Root of the worker: the QThread that is started and the one sender of every
// progress report the front ends display.
class GUI_Message : public QThread
{
    Q_OBJECT
public:
    GUI_Message();

    // Why the last job failed, in a few words, for a front end that has no other
    // way to tell (the command line); empty when no step left a reason. The
    // worker writes it on its thread; read it only after the thread has ended.
    const QString &failureDetail() const { return lastFailureDetail; }

protected:
    void setFailureDetail(const QString &detail) { lastFailureDetail = detail; }

signals:
    void ProcessFinishSignals();
    void PopupMsgSignals(char type, const char *text);
    void ChipIDSignal(int chip);
    void StatusSignal(int state, int status);

private:
    QString lastFailureDetail;
};
