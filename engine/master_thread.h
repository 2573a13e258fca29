#pragma once

#include "cm/cmdl.h"
#include "engine/download_job.h"
#include "mcu/master_motor.h"

#include <QByteArray>
#include <QString>

// The single worker: one job at a time on its own thread, reporting through
// the signals of its GUI_Message part.
class MasterThread : public CMDL, public MasterMotor
{
public:
    MasterThread();
    ~MasterThread() override;

    void startJob(const QString &portName, int openingBaud, DownloadJob &job);
    int loadImage(QString path, int &size, QByteArray &image);

protected:
    void run() override;

private:
    QString portName;
    int openingBaud = 0;
    DownloadJob *job = nullptr;
    int masterSize = 0;
    int motorSize = 0;
    int flashWriterSize = 0;
    int cmSize = 0;
    int dspSize = 0;
    int ispSize = 0;
    QByteArray masterImage;
    QByteArray motorImage;
    QByteArray flashWriterImage;
    QByteArray cmImage;
    QByteArray dspImage;
    QByteArray ispImage;
};
