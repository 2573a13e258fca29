#include "engine/master_thread.h"

#include "engine/leg_limits.h"
#include "engine/status_codes.h"

using namespace LegLimits;

namespace {

} // namespace

bool MasterThread::dspLeg()
{
    emit ChipIDSignal(ChipDSP);
    emit StatusSignal(StatusWaitChip, ChipDSP);
    WriteControlFrame(0x80, 0x80);
    if (job->dspPath.isEmpty()) {
        emit PopupMsgSignals(0, "DSP file path not found!");
        return false;
    }
    if (!loadImage(job->dspPath, dspSize, dspImage))
        return false;
    // What the main controller is set to once the image is loaded, before the DSP is polled.
    writeControlFrames({{0x81, 0x21}, {0x42, 0xEF}, {0x44, 0xBF}, {0x44, 0xFF}});

    // Measured from this wait's own start: earlier legs' waits do not shorten it.
    if (!waitReady(&MasterThread::PollDspReady, kDspReadyLimitMs)) {
        setFailureDetail(QStringLiteral("DSP: not ready within %1 s").arg(kDspReadyLimitMs / 1000));
        return false;
    }

    PrepareForDownload();
    purgeBuffers(1, 1);
    const bool failed =
        DownloadDsp(reinterpret_cast<const uint8_t *>(dspImage.constData()), dspSize);
    WriteControlFrame(0x44, 0xBF);
    return !failed;
}
