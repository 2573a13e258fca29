#include "engine/master_thread.h"

#include "camera/control_frame.h"

#include <QElapsedTimer>

#include <cstring>

namespace {

// The last 16 bytes received; replies are matched backwards from each 0xFF,
// across the wrap.
class ReplyRing
{
public:
    void put(uint8_t b) { bytes[pos] = b; }
    void advance() { pos = (pos + 1) % 16; }
    uint8_t before(int back) const { return bytes[(pos - back + 16) % 16]; }

private:
    uint8_t bytes[16] = {};
    int pos = 0;
};

bool isReply(uint8_t kind, uint8_t byte, uint8_t header, uint8_t headerByte)
{
    return (byte >> 4) == kind && headerByte == header;
}

} // namespace

int MasterThread::WriteControlFrame(uint8_t reg, uint8_t value)
{
    const ControlFrame frame(reg, value);
    msleep(200);
    writeBytes(frame.bytes.data(), frame.bytes.size());
    msleep(200);
    return 0;
}

void MasterThread::writeControlFrames(std::initializer_list<RegisterValue> frames)
{
    for (const RegisterValue &frame : frames)
        WriteControlFrame(frame.reg, frame.value);
}

bool MasterThread::ViscaExchange(const ViscaPacket &packet, ViscaWait wait, int timeoutMs)
{
    // The transmit buffer holds 16 bytes; nothing longer is a packet we send.
    if (packet.length < 2 || packet.length > 16)
        return false;
    uint8_t tx[16] = {};
    tx[0] = static_cast<uint8_t>(0x80 + packet.address);
    std::memcpy(tx + 1, packet.body, packet.length - 2);
    tx[packet.length - 1] = 0xFF;

    purgeBuffers(1, 1);
    if (writeBytes(tx, packet.length) != packet.length)
        return false;
    if (wait == Pause) {
        msleep(16);
        return true;
    }
    if (wait == NoReply || wait < Pause || wait > SerialReply)
        return true;
    if (timeoutMs <= 0)
        return false;

    const uint8_t header = static_cast<uint8_t>((packet.address + 8) * 16);
    ReplyRing ring;
    bool acknowledged = false;
    bool captured = false;
    // A monotonic clock: a wall-clock jump must neither cut a wait short nor stretch it.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        uint8_t b = 0;
        if (readBytes(&b, 1) == 1) {
            ring.put(b);
            if (b == 0xFF) {
                const uint8_t b1 = ring.before(1), b2 = ring.before(2), b3 = ring.before(3);
                switch (wait) {
                case AckAndCompletion:
                    if (!acknowledged)
                        acknowledged = isReply(4, b1, header, b2);
                    else if (isReply(5, b1, header, b2))
                        return true;
                    break;
                case AckOnly:
                    if (isReply(4, b1, header, b2))
                        return true;
                    break;
                case CompletionOnly:
                    if (isReply(5, b1, header, b2))
                        return true;
                    break;
                case OkStatusReply:
                    if (isReply(5, b2, header, b3))
                        return b1 == 1;
                    break;
                case ValueReply:
                    if (isReply(5, b2, header, b3))
                        return true;
                    break;
                case SerialReply:
                    for (int j = 1; j <= 14; ++j) {
                        if (ring.before(j) != 0x50 || ring.before(j + 1) != header)
                            continue;
                        int n = 0;
                        while (n < j - 1 && ring.before(j - 1 - n) != 0xFF) {
                            job->serialNumber[n] = ring.before(j - 1 - n);
                            ++n;
                        }
                        job->serialLength = n;
                        job->serialReplyCaptured = captured = true;
                        break;
                    }
                    break;
                default:
                    break;
                }
            }
            ring.advance();
        }
        if (clock.elapsed() >= timeoutMs)
            return wait == SerialReply && captured;
    }
}

void MasterThread::EnterDownloadMode()
{
    ViscaPacket command{0x01, 0x04, 0x75};
    for (uint8_t k : cameraKeys.downloadModeKey)
        command.append(k);
    for (int attempt = 0; attempt < 6; ++attempt)
        if (ViscaExchange(command, AckAndCompletion, 3000))
            return;
}

bool MasterThread::PollDspReady()
{
    return ViscaExchange(Visca::DspReadyCommand, AckAndCompletion, kReadyPollMs);
}

bool MasterThread::PrepareForDownload()
{
    ViscaExchange(Visca::ExposureManual, AckAndCompletion, 500);
    return ViscaExchange(Visca::IrisZero, AckAndCompletion, 2200);
}
