#pragma once

#include "engine/master_thread.h"
#include "serial/channel.h"
#include "serial/virtual_line.h"

#include <string>

// A worker whose protocol operations run on the test's thread against a peer (a PtyPeer, the
// simulator, or a device on a virtual line): the port is open at `baud` from the start, the job
// record is the fixture's own, and the camera keys are set through cameraKeys. Nothing runs on a
// thread of its own unless a test starts a job.
class Worker : public MasterThread
{
public:
    explicit Worker(const std::string &port, int baud = 115200,
                    SerialPlatform &platform = systemPlatform())
        : slot(platform)
    {
        usePlatform(platform);
        bindHandleSlot(&slot);
        slot.open(port, baud);
        job = &record;
    }
    // On a virtual line, whose clock then times every pause and wait of the worker.
    explicit Worker(VirtualLine &line, int baud = 115200) : Worker(line.portName(), baud, line) {}
    ~Worker() override { bindHandleSlot(nullptr); }

    DownloadJob record;
    using MasterThread::cameraKeys;

private:
    SerialChannel slot;
};
