/*
 * Holds the waiting and retrying that the legs share. switchToDownloadMode waits through
 * waitReady, which repeats pollCameraReady, and attemptIspCommand repeats a command by its result.
 */
#include "engine/master_thread.h"

#include "camera/visca_limits.h"
#include "engine/leg_limits.h"

using namespace LegLimits;
using ViscaLimits::kReadyPollMs;

bool MasterThread::pollCameraReady()
{
    return ViscaExchange(Visca::CameraReadyInquiry, ValueReply, kReadyPollMs);
}

bool MasterThread::waitReady(bool (MasterThread::*poll)(), int limitMs)
{
    LineTimer clock(*this);
    do {
        const qint64 pollStart = clock.elapsed();
        if ((this->*poll)())
            return true;
        // A port that reports errors fails a poll at once; waiting out the poll's time keeps
        // such a wait from spinning a core.
        const qint64 rest = qMin(pollStart + kReadyPollMs, qint64(limitMs)) - clock.elapsed();
        // With a limit of 20000 ms, a poll that starts at 19900 and fails at once is followed by a
        // pause of at most 100 ms.
        if (rest > 0)
            pause(static_cast<int>(rest));
    } while (clock.elapsed() < limitMs);
    return false;
}

bool MasterThread::switchToDownloadMode(int readyLimitMs)
{
    setBaudRate(kSlowBaud);
    pause(kSpeedSettleMs);
    if (!waitReady(&MasterThread::pollCameraReady, readyLimitMs)) {
        setFailureDetail(
            QStringLiteral("camera not ready: no answer to the readiness polls within %1 s")
                .arg(readyLimitMs / 1000));
        return false;
    }
    // The command must leave at 9600, so the speed changes only after it.
    EnterDownloadMode();
    setBaudRate(kFastBaud);
    pause(kBridgeSettleMs);
    return true;
}

int MasterThread::attemptIspCommand(int (MasterThread::*command)(), int attempts)
{
    // Only the last result counts: a refusal followed by two unanswered tries returns NoAnswer,
    // which motorLeg lets pass.
    int result = IspAck::NoAnswer;
    for (int attempt = 0; attempt < attempts && result != IspAck::Accepted; ++attempt)
        result = (this->*command)();
    return result;
}
