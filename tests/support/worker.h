#pragma once

#include "engine/master_thread.h"
#include "serial/channel.h"

#include <string>

// A worker whose protocol operations run on the test's thread against a peer (a PtyPeer or the
// simulator): the port is open at `baud` from the start, the job record is the fixture's own,
// and the camera keys are set through cameraKeys. Nothing runs on a thread of its own unless a
// test starts a job.
class Worker : public MasterThread
{
public:
    explicit Worker(const std::string &port, int baud = 115200)
    {
        bindHandleSlot(&slot);
        slot.open(port, baud);
        job = &record;
    }
    ~Worker() override { bindHandleSlot(nullptr); }

    DownloadJob record;
    using MasterThread::cameraKeys;

private:
    SerialChannel slot;
};
