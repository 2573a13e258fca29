/*
 * Talks to the camera's main controller, through VISCA packets with matched replies and through
 * control frames that get no answer. ViscaExchange is the centre: it frames a packet, sends it and
 * feeds incoming bytes to a ViscaReplyScan until there is a verdict or time runs out. The
 * download-mode, polling and preparation methods only choose the packet, the wait and the limit. A
 * captured serial number is left in the shared job.
 */
#include "camera/visca_limits.h"
#include "engine/master_thread.h"

#include "camera/control_frame.h"

#include <algorithm>
#include <cstring>

int leastReplyBytes(ViscaWait wait)
{
    constexpr int kAck = 3, kCompletion = 3, kValue = 4;
    const struct {
        ViscaWait wait;
        int bytes;
    } replies[] = {
        {AckAndCompletion, kAck + kCompletion},
        {AckOnly, kAck},
        {CompletionOnly, kCompletion},
        {OkStatusReply, kValue},
        {ValueReply, kValue},
        {SerialReply, kCompletion}, // an empty serial number: header, 50, FF
    };
    for (const auto &reply : replies)
        if (reply.wait == wait)
            return reply.bytes;
    // Pause and NoReply are not in the table, as they wait for no bytes.
    return 0;
}

ViscaPacket Visca::downloadModeCommand(const std::array<uint8_t, 3> &key)
{
    ViscaPacket command{0x01, 0x04, 0x75};
    for (uint8_t k : key)
        command.append(k);
    return command;
}

// The reply header carries the address in its high nibble, offset by 8: address 1 is answered
// under 0x90.
ViscaReplyScan::ViscaReplyScan(uint8_t address, ViscaWait wait)
    : wait(wait), header(static_cast<uint8_t>((address + 8) * 16))
{
}

// Here `back` is the distance from the byte just fed, so isReply(4, 1) matches 90 4y FF and
// isReply(5, 2) matches 90 5y, a value, FF.
bool ViscaReplyScan::isReply(uint8_t kind, int back) const
{
    return (before(back) >> 4) == kind && before(back + 1) == header;
}

ViscaReplyScan::Outcome ViscaReplyScan::feed(uint8_t b)
{
    ring[pos] = b;
    Outcome outcome = Pending;
    if (b == 0xFF) {
        switch (wait) {
        case AckAndCompletion:
            // The order is enforced: a completion that arrives before the acknowledge is ignored.
            if (!acknowledged)
                acknowledged = isReply(4, 1);
            else if (isReply(5, 1))
                outcome = Succeeded;
            break;
        case AckOnly:
            if (isReply(4, 1))
                outcome = Succeeded;
            break;
        case CompletionOnly:
            if (isReply(5, 1))
                outcome = Succeeded;
            break;
        case OkStatusReply:
            if (isReply(5, 2))
                outcome = before(1) == 1 ? Succeeded : Failed;
            break;
        case ValueReply:
            if (isReply(5, 2))
                outcome = Succeeded;
            break;
        case SerialReply:
            // Finds the nearest 90 50 before the FF (for address 1): 90 50 12 34 FF matches at j =
            // 3 and stores 12 34. Stopping at 14 keeps before(j + 1) within the 16 bytes held.
            for (int j = 1; j <= 14; ++j) {
                if (before(j) != 0x50 || before(j + 1) != header)
                    continue;
                int n = 0;
                while (n < j - 1 && before(j - 1 - n) != 0xFF) {
                    serial[n] = before(j - 1 - n);
                    ++n;
                }
                serialCount = n;
                outcome = Captured;
                break;
            }
            break;
        default:
            break;
        }
    }
    // Advanced only after matching, since before() counts back from the slot just written.
    pos = (pos + 1) % 16;
    return outcome;
}

int MasterThread::WriteControlFrame(uint8_t reg, uint8_t value)
{
    const ControlFrame frame(reg, value);
    pause(ViscaLimits::kFrameQuietMs);
    writeBytes(frame.bytes.data(), frame.bytes.size());
    pause(ViscaLimits::kFrameQuietMs);
    return 0;
}

bool MasterThread::ViscaExchange(const ViscaPacket &packet, ViscaWait wait, int timeoutMs)
{
    // The transmit buffer holds 16 bytes; nothing longer is a packet we send.
    if (packet.length < 2 || packet.length > 16)
        return false;
    uint8_t tx[16] = {};
    tx[0] = static_cast<uint8_t>(0x80 + packet.address);
    // The length includes header and terminator, so a packet of 6 copies four body bytes and puts
    // FF at index 5.
    std::memcpy(tx + 1, packet.body, packet.length - 2);
    tx[packet.length - 1] = 0xFF;

    discardLateAnswers();
    purgeBuffers(1, 1);
    if (writeBytes(tx, packet.length) != packet.length)
        return false;
    // Waits without a reply return before the time limit is checked, so they may pass 0 for it.
    if (wait == Pause) {
        pause(ViscaLimits::kNoReplyPauseMs);
        return true;
    }
    if (wait == NoReply || wait < Pause || wait > SerialReply)
        return true;
    if (timeoutMs <= 0)
        return false;

    ViscaReplyScan scan(packet.address, wait);
    bool captured = false;
    // A monotonic clock: a wall-clock jump must neither cut a wait short nor stretch it.
    LineTimer clock(*this);
    for (;;) {
        uint8_t b = 0;
        if (readBytes(&b, 1) == 1) {
            switch (scan.feed(b)) {
            case ViscaReplyScan::Succeeded:
                return true;
            case ViscaReplyScan::Failed:
                return false;
            // A capture does not end the wait; a later reply replaces the earlier one in the job.
            case ViscaReplyScan::Captured:
                std::copy_n(scan.serialNumber(), scan.serialLength(), job->serialNumber);
                job->serialLength = scan.serialLength();
                job->serialReplyCaptured = captured = true;
                break;
            case ViscaReplyScan::Pending:
                break;
            }
        }
        // For a serial-number read, running out of time is the normal end and succeeds if anything
        // was captured, even an empty number.
        if (clock.elapsed() >= timeoutMs) {
            if (wait == SerialReply && captured)
                return true;
            answerOverdue();
            return false;
        }
    }
}

void MasterThread::EnterDownloadMode()
{
    // Stops at the first confirmed try. Six tries of 3000 ms can wait about 18 seconds, and the
    // caller is not told whether one succeeded.
    const ViscaPacket command = Visca::downloadModeCommand(cameraKeys.downloadModeKey);
    for (int attempt = 0; attempt < ViscaLimits::kDownloadModeTries; ++attempt)
        if (ViscaExchange(command, AckAndCompletion, ViscaLimits::kDownloadModeMs))
            return;
}

bool MasterThread::PollDspReady()
{
    return ViscaExchange(Visca::DspReadyCommand, AckAndCompletion, ViscaLimits::kReadyPollMs);
}

bool MasterThread::PrepareForDownload()
{
    // Only the iris command decides the result; an unconfirmed exposure command does not stop the
    // preparation.
    ViscaExchange(Visca::ExposureManual, AckAndCompletion, ViscaLimits::kExposureMs);
    return ViscaExchange(Visca::IrisZero, AckAndCompletion, ViscaLimits::kIrisMs);
}
