#pragma once

#include <cstdint>

// One chunk of the DSP's program as the DSP takes it: every byte split into
// 4-bit values, so that only the terminator can be 0xFF.
struct DspChunkFrame {
    static constexpr int kBufferBytes = 160;
    static constexpr unsigned kMaxData = (kBufferBytes - 9) / 2; // 75
    uint8_t bytes[kBufferBytes] = {};
    int length = 0;

    // `n` must not exceed kMaxData.
    DspChunkFrame(uint16_t address, const uint8_t *data, unsigned n);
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
} // namespace DspImage
