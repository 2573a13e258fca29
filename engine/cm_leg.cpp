#include "engine/master_thread.h"

#include "engine/flash_writer.h"
#include "engine/leg_frames.h"
#include "engine/status_codes.h"

bool MasterThread::cmLeg()
{
    emit ChipIDSignal(ChipCM);
    emit StatusSignal(StatusWaitChip, ChipCM);
    writeControlFrames(LegFrames::kServiceMode);

    QString writerError;
    if (!FlashWriter::load(job->cmWriterPath, flashWriterImage, writerError)) {
        setFailureDetail(writerError);
        emit PopupMsgSignals(0, "CM_UBL file path not found!");
        return false;
    }
    // The size of the bytes read, never of the file, which may have changed since.
    flashWriterSize = int(flashWriterImage.size());

    if (job->cmPath.isEmpty()) {
        emit PopupMsgSignals(0, "CM file path not found!");
        return false;
    }
    if (!loadImage(job->cmPath, cmSize, cmImage))
        return false;

    writeControlFrames(LegFrames::kCmPrepare);
    PrepareForDownload();
    // The main controller holds the module in its boot mode for the exchange.
    writeControlFrames(LegFrames::kCmToBootRom);
    purgeBuffers(1, 1);
    const CmResult result =
        DownloadCm(reinterpret_cast<const uint8_t *>(flashWriterImage.constData()), flashWriterSize,
                   reinterpret_cast<const uint8_t *>(cmImage.constData()), cmSize);
    writeControlFrames(LegFrames::kCmBack);
    return result == CmSuccess;
}
