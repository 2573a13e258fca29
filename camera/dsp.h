#pragma once

#include "camera/visca.h"

#include <QString>

#include <cstdint>

// One chunk of the DSP's program as the DSP takes it: every byte split into
// 4-bit values, so that only the terminator can be 0xFF.
struct DspChunkFrame {
    static constexpr int kBufferBytes = 160;
    // The address and the sum, four 4-bit values each, and FF.
    static constexpr int kOverheadBytes = 9;
    static constexpr unsigned kMaxData = (kBufferBytes - kOverheadBytes) / 2; // 75
    uint8_t bytes[kBufferBytes] = {};
    int length = 0;

    // `n` must not exceed kMaxData.
    DspChunkFrame(uint16_t address, const uint8_t *data, unsigned n);
};

// The DSP's answer to a chunk, read byte by byte: the earliest complete reply among the bytes
// received decides. Past 14 bytes without a decision the line carries something else.
class DspReplyScan
{
public:
    enum Outcome { Pending, Accepted, Refused, Overflow };
    // 90, 5y, the status, FF.
    static constexpr int kReplyBytes = 4;

    Outcome feed(uint8_t b);

private:
    uint8_t reply[16] = {};
    int received = 0;
};

// Where the parts of a DSP image lie in its file.
namespace DspImage {
constexpr int kHeaderSumBytes = 12;
constexpr int kHeaderSum = 731;
constexpr int kProgramOffset = 132;
constexpr int kProgramBytes = 24448;
constexpr uint16_t kProgramAddress = 0x0080;
constexpr int kCheckWordOffset = 31947;
// An image must reach past its check word; a shorter one is refused before anything is sent.
constexpr int kMinBytes = kCheckWordOffset + 4;
// The program goes out in chunks of kChunkBytes, the first of them once on its own before the
// whole; the check word follows in two halves, each its own command.
constexpr unsigned kChunkBytes = 64;
constexpr int kChunks = kProgramBytes / kChunkBytes; // 382
constexpr int kCheckWordHalves = 2;

// Why the DSP leg refuses an image before anything is sent; empty when it takes it.
QString refusal(const uint8_t *image, int size);
// The word at kCheckWordOffset of an image the leg takes, least significant byte first.
uint32_t checkWord(const uint8_t *image);
} // namespace DspImage

// The DSP's packets: the request before each chunk, and the check-word command for one half (0
// carries bits 15-0, 1 bits 31-16).
namespace DspPacket {
inline const ViscaPacket kChunkRequest{0x01, 0x04, 0x99, 0xAB};
ViscaPacket checkWord(uint8_t half, uint16_t bits);
} // namespace DspPacket
