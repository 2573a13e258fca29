/*
 * Downloads a DSP image over the serial line: the image is checked, its program goes out in
 * 64-byte chunks, and its check word follows in two commands. DownloadDsp drives the sequence and
 * WriteDspChunk carries one chunk. A chunk takes two exchanges, a VISCA request and then a raw
 * frame whose answer DspReplyScan picks out of the incoming bytes. The check word goes out only
 * after every chunk was accepted.
 */
#include "camera/dsp.h"
#include "camera/dsp_limits.h"

#include "engine/master_thread.h"
#include "engine/status_codes.h"
#include "serial/diagnostics.h"

#include <QString>

#include <cstdio>

using namespace DspLimits;
using DspImage::kChunkBytes;
using DspImage::kChunks;

namespace {

// The 15th byte without a decision gives Overflow. The caller stops feeding there, which keeps the
// scan inside its 16-byte buffer.
constexpr int kMaxUndecidedBytes = 14;
constexpr uint8_t kReplyHeader = 0x90;
constexpr uint8_t kChunkAccepted = 0x01;
constexpr uint8_t kChunkRefused = 0x02;

// Most significant nibble first: 0x1234 becomes 01 02 03 04.
void putNibbles(uint8_t *out, uint16_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>((value >> (12 - 4 * i)) & 0x0F);
}

QString chunkAt(int address)
{
    return QStringLiteral("chunk at 0x%1")
        .arg(QStringLiteral("%1").arg(address, 4, 16, QLatin1Char('0')).toUpper());
}

} // namespace

ViscaPacket DspPacket::checkWord(uint8_t half, uint16_t bits)
{
    // Five fixed bytes and four nibbles make nine, or 11 on the wire with header and terminator,
    // within the packet's limit of 16.
    ViscaPacket packet{0x01, 0x04, 0xAA, 0xEE, half};
    uint8_t nibbles[4];
    putNibbles(nibbles, bits);
    for (uint8_t n : nibbles)
        packet.append(n);
    return packet;
}

DspChunkFrame::DspChunkFrame(uint16_t address, const uint8_t *data, unsigned n)
    : length(int(2 * n + kOverheadBytes))
{
    putNibbles(bytes, address);
    // The sum takes whole bytes, not the nibbles sent, and wraps at 16 bits: address 0x0080 with
    // data 01 02 gives 0x0083.
    uint16_t sum = static_cast<uint16_t>((address >> 8) + (address & 0xFF));
    for (unsigned i = 0; i < n; ++i) {
        bytes[4 + 2 * i] = data[i] >> 4;
        bytes[5 + 2 * i] = data[i] & 0x0F;
        sum = static_cast<uint16_t>(sum + data[i]);
    }
    putNibbles(bytes + 2 * n + 4, sum);
    // With n = 64 the terminator lands at index 136, the last of the frame's 137 bytes.
    bytes[2 * n + 8] = 0xFF;
}

DspReplyScan::Outcome DspReplyScan::feed(uint8_t b)
{
    reply[received++] = b;
    // Every offset is tried again on each byte, so stray bytes ahead of a reply do not hide it. A
    // reply with a status other than 1 or 2 decides nothing and the scan goes on.
    for (int i = 0; i + kReplyBytes <= received; ++i) {
        if (reply[i] != kReplyHeader || (reply[i + 1] >> 4) != 5 || reply[i + 3] != 0xFF)
            continue;
        if (reply[i + 2] == kChunkAccepted)
            return Accepted;
        if (reply[i + 2] == kChunkRefused)
            return Refused;
    }
    return received > kMaxUndecidedBytes ? Overflow : Pending;
}

QString DspImage::refusal(const uint8_t *image, int size)
{
    if (image == nullptr || size < kMinBytes)
        return QStringLiteral("image refused: shorter than %1 bytes").arg(kMinBytes);
    // The size check has to come first, because IsDspImage reads 12 bytes without knowing the
    // length.
    if (!MasterThread::IsDspImage(image))
        return QStringLiteral("image refused: header does not add up to %1").arg(kHeaderSum);
    return QString();
}

uint32_t DspImage::checkWord(const uint8_t *image)
{
    const uint8_t *w = image + kCheckWordOffset;
    // Bytes 78 56 34 12 give 0x12345678; each is widened first so that the shift by 24 stays
    // unsigned.
    return uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
}

bool MasterThread::IsDspImage(const uint8_t *image)
{
    int sum = 0;
    for (int i = 0; i < DspImage::kHeaderSumBytes; ++i)
        sum += image[i];
    return sum == DspImage::kHeaderSum;
}

int MasterThread::WriteDspChunk(int address, const uint8_t *data, unsigned int count)
{
    // A longer chunk would not fit the frame; nothing is sent for it.
    if (count > DspChunkFrame::kMaxData)
        return 0;
    // OkStatusReply succeeds only on a status byte of 1, so without that answer the frame is not
    // sent.
    if (!ViscaExchange(DspPacket::kChunkRequest, OkStatusReply, kChunkRequestTimeoutMs))
        return 0;
    const DspChunkFrame frame(static_cast<uint16_t>(address), data, count);
    const int written = writeBytes(frame.bytes, unsigned(frame.length));
    if (written == 0)
        return 0;

    // A short write still waits for the DSP's answer, so that the DSP has
    // given up on the broken frame before the next request.
    DspReplyScan scan;
    LineTimer clock(*this);
    for (;;) {
        uint8_t b = 0;
        if (readBytes(&b, 1) == 1) {
            switch (scan.feed(b)) {
            case DspReplyScan::Accepted:
                // An acceptance after a short write still counts as a failed try.
                return written == frame.length ? 1 : 0;
            case DspReplyScan::Refused:
                return 0;
            case DspReplyScan::Overflow:
                std::fputs("Read Size Error\n", diagnosticStream());
                std::fflush(diagnosticStream());
                return 0;
            case DspReplyScan::Pending:
                break;
            }
        }
        // Checked after every read, so bytes that keep arriving without a decision cannot prolong
        // the wait.
        if (clock.elapsed() >= kChunkReplyTimeoutMs) {
            answerOverdue();
            return 0;
        }
    }
}

// Returns true on failure and false on success, the reverse of ViscaExchange.
bool MasterThread::DownloadDsp(const uint8_t *image, int size)
{
    // The window shows only "Fail"; the command line names the step from here.
    const auto failed = [this](const QString &step) {
        setFailureDetail(QStringLiteral("DSP: ") + step);
        return true;
    };
    const QString refused = DspImage::refusal(image, size);
    if (!refused.isEmpty())
        return failed(refused);
    const uint8_t *program = image + DspImage::kProgramOffset;

    // The DSP takes the first chunk once on its own before the whole program.
    if (!WriteDspChunk(DspImage::kProgramAddress, program, kChunkBytes))
        return failed(QStringLiteral("first ") + chunkAt(DspImage::kProgramAddress) +
                      QStringLiteral(" not accepted"));
    // Starts at chunk 0 again, so the first chunk is sent twice. The 382 addresses run from 0x0080
    // to 0x5FC0.
    for (int k = 0; k < kChunks; ++k) {
        const int address = DspImage::kProgramAddress + int(kChunkBytes) * k;
        const uint8_t *data = program + kChunkBytes * k;
        bool accepted = WriteDspChunk(address, data, kChunkBytes);
        // With kChunkTries at 3 this allows two further tries, each after a pause; a retry repeats
        // the request as well as the frame.
        for (int retry = 1; retry < kChunkTries && !accepted; ++retry) {
            pause(kRetryPauseMs);
            accepted = WriteDspChunk(address, data, kChunkBytes);
        }
        if (!accepted)
            return failed(chunkAt(address) +
                          QStringLiteral(" not accepted in %1 tries").arg(kChunkTries));
        // k counts from 0, so the last chunk reports 38100 / 382 = 99, not 100.
        emit StatusSignal(StatusProgress, k * 100 / kChunks);
        pause(kChunkPauseMs);
    }

    // A word of 0x12345678 goes out as 0x5678 under selector 0, then 0x1234 under selector 1.
    const uint32_t word = DspImage::checkWord(image);
    const struct {
        ViscaPacket command;
        const char *name;
    } halves[] = {
        {DspPacket::checkWord(0x00, static_cast<uint16_t>(word)), "low half"},
        {DspPacket::checkWord(0x01, static_cast<uint16_t>(word >> 16)), "high half"},
    };
    static_assert(sizeof halves / sizeof halves[0] == DspImage::kCheckWordHalves);
    for (const auto &half : halves) {
        bool confirmed = false;
        // A half that stays unconfirmed after four tries ends the download, so the high half is
        // never sent without the low one confirmed.
        for (int attempt = 0; attempt < kCheckWordTries && !confirmed; ++attempt)
            confirmed = ViscaExchange(half.command, AckAndCompletion, kCheckWordTimeoutMs);
        if (!confirmed)
            return failed(
                QStringLiteral("check word (%1) not confirmed").arg(QLatin1String(half.name)));
    }
    return false;
}
