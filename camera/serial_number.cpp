/*
 * Writes the job's serial number to the camera as one VISCA command and waits for its acknowledge
 * and completion.
 */
#include "camera/visca_limits.h"
#include "engine/master_thread.h"

bool MasterThread::WriteSerialNumber()
{
    ViscaPacket request{0x02, 0x18};
    const int n = job->serialLength;
    if (n < 0 || n > DownloadJob::kMaxWrittenSerialBytes)
        return false;
    for (int i = 0; i < n; ++i)
        request.append(job->serialNumber[i]);
    return ViscaExchange(request, AckAndCompletion, ViscaLimits::kSerialNumberMs);
}
