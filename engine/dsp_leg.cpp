#include "engine/master_thread.h"

#include "engine/leg_frames.h"
#include "engine/leg_limits.h"
#include "engine/status_codes.h"

using namespace LegLimits;

bool MasterThread::dspLeg()
{
    emit ChipIDSignal(ChipDSP);
    emit StatusSignal(StatusWaitChip, ChipDSP);
    writeControlFrames(LegFrames::kServiceMode);
    if (job->dspPath.isEmpty()) {
        emit PopupMsgSignals(0, "DSP file path not found!");
        return false;
    }
    if (!loadImage(job->dspPath, dspSize, dspImage))
        return false;
    // What the main controller is set to once the image is loaded, before the DSP is polled.
    writeControlFrames(LegFrames::kDspPrepare);

    // Measured from this wait's own start: earlier legs' waits do not shorten it.
    if (!waitReady(&MasterThread::PollDspReady, kDspReadyLimitMs)) {
        setFailureDetail(QStringLiteral("DSP: not ready within %1 s").arg(kDspReadyLimitMs / 1000));
        return false;
    }

    PrepareForDownload();
    purgeBuffers(1, 1);
    const bool failed =
        DownloadDsp(reinterpret_cast<const uint8_t *>(dspImage.constData()), dspSize);
    writeControlFrames(LegFrames::kDspBack);
    return !failed;
}
