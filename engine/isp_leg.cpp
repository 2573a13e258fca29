/*
 * Updates the ISP: loads the image, switches the camera to download mode, then initialises,
 * erases, writes and sends a checksum. Each step runs only if the one before it succeeded, and the
 * first failure ends the leg with false. Everything that can be checked on the host comes before
 * the first command to the chip.
 */
#include "engine/master_thread.h"

#include "camera/isp_limits.h"
#include "engine/leg_limits.h"
#include "engine/status_codes.h"

using namespace LegLimits;

bool MasterThread::ispLeg()
{
    emit ChipIDSignal(ChipISP);
    emit StatusSignal(StatusWaitChip, ChipISP);
    if (job->ispPath.isEmpty()) {
        emit PopupMsgSignals(0, "ISP file path not found!");
        return false;
    }
    if (!loadImage(job->ispPath, ispSize, ispImage))
        return false;
    // Erasing first and then finding nothing to write would leave the camera without firmware.
    if (!ispImageHasData(ispSize)) {
        emit PopupMsgSignals(0, "Download ISP FW Fail");
        return false;
    }

    if (!switchToDownloadMode(kIspReadyLimitMs))
        return false;
    if (attemptIspCommand(&MasterThread::SetIspDownloadMode, kModeAttempts) != IspAck::Accepted) {
        emit PopupMsgSignals(0, "Set ISP to donwload mode Error!!");
        return false;
    }
    if (InitIspChip() != IspAck::Accepted) {
        emit PopupMsgSignals(0, "ISP initial Chip Fail!!");
        return false;
    }
    emit StatusSignal(StatusErasing, 0);
    if (EraseIspChip() != IspAck::Accepted) {
        emit PopupMsgSignals(0, "ISP Erase Chip Fail!!");
        return false;
    }
    // The leading part is never sent, so the block write and the checksum both cover only the
    // bytes after it. The subtraction relies on the ispImageHasData check above.
    const int payload = ispSize - kIspLeadingBytes;
    const uint8_t *data =
        reinterpret_cast<const uint8_t *>(ispImage.constData()) + kIspLeadingBytes;
    if (WriteIspBlocks(data, payload, kIspBlockBytes, 0) != IspAck::Accepted) {
        // The words the window shows stay; a production line also needs the block.
        const IspBlockFailure &failed = lastIspBlockFailure();
        // The recorded offset counts from the start of the payload; adding the leading part gives
        // the position in the image file, so a failure at offset 0 is reported as
        // kIspLeadingBytes.
        setFailureDetail(QStringLiteral("ISP: data block %1 at image offset %2 %3")
                             .arg(failed.block)
                             .arg(kIspLeadingBytes + failed.offset)
                             .arg(failed.answer == IspAck::NoAnswer
                                      ? QStringLiteral("not answered within %1 ms, %2 tries")
                                            .arg(IspLimits::kBlockAckTimeoutMs)
                                            .arg(IspLimits::kBlockTries)
                                      : QStringLiteral("refused")));
        emit PopupMsgSignals(0, "Download ISP FW Fail");
        return false;
    }
    emit StatusSignal(StatusVerifying, 0);
    // XOR of the payload bytes, so their order does not matter: 0x12, 0x34, 0x12 gives 0x34.
    uint8_t checksum = 0;
    for (int i = 0; i < payload; ++i)
        checksum ^= data[i];
    if (WriteIspChecksum(checksum) != IspAck::Accepted) {
        emit PopupMsgSignals(0, "Downlad ISP write Checksum fail!!");
        return false;
    }
    // Reached only once the checksum is accepted; the failure returns above skip both the rate
    // change and the pause.
    setBaudRate(kFastBaud);
    pause(kIspEndPauseMs);
    return true;
}
