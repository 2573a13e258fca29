#include "master_thread.h"

#include "engine/regular_file.h"

#include <QFile>

MasterThread::MasterThread() = default;

MasterThread::~MasterThread()
{
    // A running worker must never be destroyed under its own thread.
    wait();
}

void MasterThread::startJob(const QString &name, int baud, DownloadJob &record)
{
    portName = name;
    openingBaud = baud;
    job = &record;
    if (!isRunning())
        start(QThread::InheritPriority);
}

bool MasterThread::readImageFile(const QString &path, QByteArray &image)
{
    QFile file(path);
    QByteArray contents;
    if (isRegularFile(path) && file.open(QIODevice::ReadOnly))
        contents = file.read(kMaxImageBytes + 1);
    if (!file.isOpen() || contents.size() > kMaxImageBytes)
        return false;
    image = contents;
    return true;
}

int MasterThread::loadImage(QString path, int &size, QByteArray &image)
{
    QByteArray contents;
    if (!readImageFile(path, contents)) {
        emit PopupMsgSignals(0, "File open error!");
        return 0;
    }
    // The count actually read, so that size and array can never disagree.
    size = contents.size();
    image = contents;
    return 1;
}
