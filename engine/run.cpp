/*
 * Carries one job from opening the port to the finish signal on the worker's thread. A
 * serial-number job does a single exchange and returns early; a download job runs its legs and
 * then the closing sequence. Both go through untilStopped, which turns a stop or a lost port into
 * a plain failure with its detail text.
 */
#include "engine/master_thread.h"

#include "camera/visca_limits.h"
#include "engine/leg_frames.h"
#include "engine/leg_limits.h"
#include "engine/status_codes.h"
#include "serial/channel.h"
#include "serial/diagnostics.h"

#include <cstdio>

void MasterThread::run()
{
    setThreadDiagnosticStreams(diagnosticLines, diagnosticErrorLines);
    SerialChannel handleSlot(platform());
    // The channel lives on this function's stack, so each way out must unbind it before returning.
    bindHandleSlot(&handleSlot);
    setFailureDetail(QString());
    stopped = false;
    honourStop(true);

    if (!openPort(portName, openingBaud)) {
        setFailureDetail(QString::fromLocal8Bit(handleSlot.openError().c_str()));
        emit PopupMsgSignals(0, "cannot open serial port!");
    } else if (job->readSerialMode || job->writeSerialMode) {
        // A write that failed or was stopped leaves serialLength at 0, which marks it in the job's
        // record.
        if (!untilStopped(&MasterThread::serialNumberExchange) && job->writeSerialMode)
            job->serialLength = 0;
        closePort();
        bindHandleSlot(nullptr);
        clearStopRequest();
        emit ProcessFinishSignals();
        return;
    } else if (!untilStopped(&MasterThread::runLegs)) {
        emit StatusSignal(StatusFailed, 0);
    }
    // From here a stop request must not cut off the closing frames, which run outside untilStopped
    // and its handlers.
    honourStop(false);
    closingSequence();
    bindHandleSlot(nullptr);
    clearStopRequest();
    emit ProcessFinishSignals();
    std::fputs("exit==>ComPortThread::run\n", diagnosticStream());
    std::fflush(diagnosticStream());
}

// An exception skips the rest of a leg, including frames such as kMasterBack that the leg sends at
// its end.
bool MasterThread::untilStopped(bool (MasterThread::*part)())
{
    try {
        return (this->*part)();
    } catch (const JobInterrupted &) {
        setFailureDetail(QStringLiteral("interrupted"));
        stopped = true;
        return false;
    } catch (const PortLost &) {
        setFailureDetail(QStringLiteral("the serial port was lost: it reports a hang-up or an "
                                        "error (was the adapter unplugged?)"));
        return false;
    }
}

bool MasterThread::serialNumberExchange()
{
    if (job->readSerialMode) {
        // Cleared first so that an earlier job's reply is not taken for this one's; a read returns
        // true even when nothing answers.
        job->serialReplyCaptured = false;
        ViscaExchange(Visca::SerialNumberInquiry, SerialReply, ViscaLimits::kSerialNumberMs);
        return true;
    }
    if (job->serialLength == 0 || WriteSerialNumber())
        return true;
    setFailureDetail(QStringLiteral("serial number: the camera did not confirm the write"));
    return false;
}

bool MasterThread::runLegs()
{
    setBaudRate(LegLimits::kFastBaud);
    pause(LegLimits::kSpeedSettleMs);
    // Each chip's leg, in ChipIndex order.
    static constexpr bool (MasterThread::*kLegOf[])() = {
        &MasterThread::masterLeg, &MasterThread::motorLeg, &MasterThread::cmLeg,
        &MasterThread::dspLeg, &MasterThread::ispLeg};
    // The table is indexed by chip, while kRunOrder sets the sequence; motorLeg relies on an
    // enabled ISP leg having run before it. The first failed leg ends the run.
    for (const ChipIndex chip : kRunOrder) {
        if (job->enabled(chip) && !(this->*kLegOf[chip])())
            return false;
    }
    return true;
}

void MasterThread::closingSequence()
{
    // The camera's switch hears frames at 115200 only, and a failing leg may have left the
    // line at 9600: unheard, the frames would leave the camera in download mode.
    setBaudRate(LegLimits::kFastBaud);
    writeControlFrames(LegFrames::kClosing);
    emit ChipIDSignal(ChipFinished);
    closePort();
}
