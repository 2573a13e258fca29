#include "engine/master_thread.h"

#include "engine/leg_frames.h"
#include "engine/leg_limits.h"
#include "engine/status_codes.h"

using namespace LegLimits;

bool MasterThread::programOrVerify(const QByteArray &image, int size)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    return job->verifyMode ? verify_mcu(bytes, size) : program_mcu(bytes, size);
}

bool MasterThread::masterLeg()
{
    emit ChipIDSignal(ChipMaster);
    emit StatusSignal(StatusWaitChip, ChipMaster);
    writeControlFrames(LegFrames::kServiceMode);
    if (job->masterPath.isEmpty()) {
        emit PopupMsgSignals(0, "Master file path not found!");
        return false;
    }
    if (!loadImage(job->masterPath, masterSize, masterImage))
        return false;
    writeControlFrames(LegFrames::kMasterPrepare);
    PrepareForDownload();
    // The main controller hands its line to its boot loader.
    writeControlFrames(LegFrames::kMasterToBootLoader);
    purgeBuffers(1, 1);
    const bool failed = programOrVerify(masterImage, masterSize);
    // The controller gets its line back whether or not the programming worked.
    writeControlFrames(LegFrames::kMasterBack);
    return !failed;
}

bool MasterThread::motorLeg()
{
    emit ChipIDSignal(ChipMotor);
    emit StatusSignal(StatusWaitChip, ChipMotor);
    if (job->motorPath.isEmpty()) {
        emit PopupMsgSignals(0, "Motor file path not found!");
        return false;
    }
    if (!loadImage(job->motorPath, motorSize, motorImage))
        return false;
    // After the ISP leg the camera is in download mode already, with the line at 115200.
    if (!job->ispEnabled && !switchToDownloadMode(kMotorReadyLimitMs))
        return false;
    // Only a refusal stops the leg: the ISP may have reset the motor controller without its
    // acknowledgement reaching us, and the boot loader's reset acknowledge tells the rest.
    if (attemptIspCommand(&MasterThread::SetMotorDownloadMode, kMotorModeAttempts) ==
        IspAck::Refused) {
        emit PopupMsgSignals(0, "Set Motor to donwload mode Error!!");
        return false;
    }
    bool bypassed = false;
    for (int attempt = 0; attempt < kMotorBypassAttempts && !bypassed; ++attempt)
        bypassed = SendMotorBypass();
    if (!bypassed) {
        emit PopupMsgSignals(0, "Motor Bypass Fail!!");
        return false;
    }
    purgeBuffers(1, 1);
    if (programOrVerify(motorImage, motorSize))
        return false;
    setBaudRate(kFastBaud);
    pause(kMotorEndPauseMs);
    return true;
}
