#include "camera/isp.h"
#include "camera/isp_limits.h"

#include "engine/master_thread.h"
#include "engine/status_codes.h"
#include "serial/diagnostics.h"

#include <cstdio>

using namespace IspLimits;

uint8_t reverseBits(uint8_t b)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i))
            r |= static_cast<uint8_t>(0x80u >> i);
    return r;
}

IspDataFrame::IspDataFrame(const uint8_t *data, int n, bool reverse)
{
    // A block that would not fit the buffer leaves the frame empty: nothing to send.
    if (n < 1 || n > kMaxData)
        return;
    length = n + kOverheadBytes;
    bytes[0] = 0xA0;
    bytes[1] = static_cast<uint8_t>(n);
    uint8_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const uint8_t b = reverse ? reverseBits(data[i]) : data[i];
        bytes[2 + i] = b;
        sum = static_cast<uint8_t>(sum + b);
    }
    bytes[n + 2] = static_cast<uint8_t>(~sum);
    bytes[n + 3] = static_cast<uint8_t>(n);
    bytes[n + 4] = 0xFF;
}

int IspAckScan::feed(uint8_t b)
{
    buffer[count++] = b;
    if (count > kBufferBytes - 1)
        return kOverflow;
    // Every earlier three bytes were looked at when their last one came, so only those this byte
    // ends can be an acknowledgement that was not there before.
    const int i = count - IspAck::kBytes;
    if (i >= 0 && buffer[i] == IspAck::kLead && buffer[i + 2] == 0xFF)
        return buffer[i + 1] == IspAck::kAccepted ? IspAck::Accepted : IspAck::Refused;
    return kPending;
}

int MasterThread::WaitIspAck(int timeoutMs)
{
    if (timeoutMs <= 0)
        return IspAck::NoAnswer;
    IspAckScan scan;
    LineTimer clock(*this);
    for (;;) {
        uint8_t b = 0;
        if (readBytes(&b, 1) == 1) {
            const int result = scan.feed(b);
            if (result == IspAckScan::kOverflow) {
                std::fputs("VertifyAck Size Error\n", diagnosticStream());
                std::fflush(diagnosticStream());
                answerOverdue();
                return IspAck::NoAnswer;
            }
            if (result != IspAckScan::kPending)
                return result;
        }
        if (clock.elapsed() >= timeoutMs) {
            answerOverdue();
            return IspAck::NoAnswer;
        }
    }
}

// The ISP speaks only when asked, so whatever is pending before a frame goes out answered an
// earlier one (a late reply to a frame that was given up on): taken for this frame's answer,
// it would shift every later answer by one. One still on its way is let in first.
void MasterThread::discardStaleAnswers()
{
    discardLateAnswers();
    purgeBuffers(0, 1);
}

// Writes one command frame; a frame that did not go out whole counts as refused.
int MasterThread::sendIspCommand(const IspCommand &c, uint8_t argument)
{
    const IspCommandFrame frame(cameraKeys.ispCommandKey, c.command, c.sub, argument);
    discardStaleAnswers();
    if (writeBytes(frame.bytes.data(), frame.bytes.size()) != int(frame.bytes.size()))
        return IspAck::Refused;
    return c.timeoutMs > 0 ? WaitIspAck(c.timeoutMs) : IspAck::Accepted;
}

int MasterThread::SetIspDownloadMode()
{
    return sendIspCommand(kSetIspDownloadMode, 0);
}

int MasterThread::SetMotorDownloadMode()
{
    return sendIspCommand(kSetMotorDownloadMode, 0);
}

int MasterThread::InitIspChip()
{
    return sendIspCommand(kInitIspChip, 0);
}

int MasterThread::EraseIspChip()
{
    return sendIspCommand(kEraseIspChip, 0);
}

int MasterThread::WriteIspChecksum(uint8_t checksum)
{
    return sendIspCommand(kWriteIspChecksum, checksum);
}

// The bypass hands the line to the motor controller at once: nothing answers it.
bool MasterThread::SendMotorBypass()
{
    return sendIspCommand(kSendMotorBypass, 0) == IspAck::Accepted;
}

int MasterThread::WriteIspBlocks(const uint8_t *data, int length, uint8_t blockLength,
                                 uint8_t reverse)
{
    if (length <= 0)
        return IspAck::NoAnswer;
    // Outside 1..251 a block would not fit its frame.
    if (blockLength < 1 || blockLength > IspDataFrame::kMaxData)
        return IspAck::Refused;
    int done = 0;
    while (done < length) {
        const int n = qMin<int>(blockLength, length - done);
        const IspDataFrame frame(data + done, n, reverse == 1);
        const int offset = done;
        done += n;
        int result = IspAck::NoAnswer;
        int written = 0;
        discardStaleAnswers();
        // A further try sends only what a short write left out; otherwise it waits again.
        for (int attempt = 0; attempt < kBlockTries; ++attempt) {
            result = IspAck::NoAnswer;
            if (written < frame.length) {
                const int sent = writeBytes(frame.bytes + written, frame.length - written);
                if (sent > 0)
                    written += sent;
            }
            if (written == frame.length)
                result = WaitIspAck(kBlockAckTimeoutMs);
            if (result != IspAck::NoAnswer)
                break;
        }
        emit StatusSignal(StatusProgress, int(qint64(done) * 100 / length));
        if (result != IspAck::Accepted) {
            ispBlockFailure = {offset / blockLength, offset, result};
            return IspAck::Refused;
        }
    }
    return IspAck::Accepted;
}
