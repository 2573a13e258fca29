#include "engine/master_thread.h"

#include "engine/status_codes.h"
#include "serial/channel.h"

#include <cstdio>

namespace {

struct Leg {
    bool DownloadJob::*enabled;
    ChipIndex chip;
    bool (MasterThread::*perform)();
    const char *notBuilt; // why a leg without `perform` fails
};

struct FrameValue {
    uint8_t reg;
    uint8_t value;
};

const FrameValue kClosingFrames[] = {
    {0x80, 0x80}, {0x42, 0xEF}, {0x44, 0xBF}, {0x80, 0x00}, {0x44, 0xFF}, {0x42, 0xFF},
};

} // namespace

void MasterThread::run()
{
    SerialChannel handleSlot;
    bindHandleSlot(&handleSlot);
    setFailureDetail(QString());

    if (!openPort(portName, openingBaud)) {
        emit PopupMsgSignals(0, "cannot open serial port!");
    } else if (job->readSerialMode || job->writeSerialMode) {
        if (job->readSerialMode) {
            job->serialReplyCaptured = false;
            ViscaExchange(Visca::SerialNumberInquiry, SerialReply, 500);
        } else if (job->serialLength != 0 && !WriteSerialNumber()) {
            job->serialLength = 0;
        }
        closePort();
        bindHandleSlot(nullptr);
        emit ProcessFinishSignals();
        return;
    } else {
        setBaudRate(115200);
        msleep(150);
        if (!runLegs())
            emit StatusSignal(StatusFailed, 0);
    }
    closingSequence();
    bindHandleSlot(nullptr);
    emit ProcessFinishSignals();
    std::fputs("exit==>ComPortThread::run\n", stdout);
    std::fflush(stdout);
}

bool MasterThread::runLegs()
{
    // The fixed order of the legs. A target whose transfer is not built yet
    // fails openly instead of pretending to update.
    static const Leg legs[] = {
        {&DownloadJob::masterEnabled, ChipMaster, &MasterThread::masterLeg, nullptr},
        {&DownloadJob::ispEnabled, ChipISP, &MasterThread::ispLeg, nullptr},
        {&DownloadJob::motorEnabled, ChipMotor, nullptr,
         "Updating the Motor is not available in this build"},
        {&DownloadJob::cmEnabled, ChipCM, &MasterThread::cmLeg, nullptr},
        {&DownloadJob::dspEnabled, ChipDSP, &MasterThread::dspLeg, nullptr},
    };
    for (const Leg &leg : legs) {
        if (!(job->*leg.enabled))
            continue;
        if (leg.perform) {
            if (!(this->*leg.perform)())
                return false;
            continue;
        }
        emit ChipIDSignal(leg.chip);
        emit StatusSignal(StatusWaitChip, leg.chip);
        emit PopupMsgSignals(0, leg.notBuilt);
        return false;
    }
    return true;
}

void MasterThread::closingSequence()
{
    // The camera's switch hears frames at 115200 only, and a failing leg may have left the
    // line at 9600: unheard, the frames would leave the camera in download mode.
    setBaudRate(115200);
    for (const FrameValue &frame : kClosingFrames)
        WriteControlFrame(frame.reg, frame.value);
    emit ChipIDSignal(ChipFinished);
    closePort();
}
