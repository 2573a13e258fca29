// A DSP image file as the DSP leg takes it: the size and header checks, the check word, and
// every program chunk cut from it.
#include "camera/dsp.h"

#include <climits>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT_MAX || !DspImage::refusal(data, int(size)).isEmpty())
        return 0;
    (void)DspImage::checkWord(data);
    constexpr unsigned kChunk = 64;
    const uint8_t *program = data + DspImage::kProgramOffset;
    for (int k = 0; k < DspImage::kProgramBytes / int(kChunk); ++k) {
        const DspChunkFrame frame(static_cast<uint16_t>(DspImage::kProgramAddress + kChunk * k),
                                  program + kChunk * k, kChunk);
        // Only the terminator of a chunk frame may be FF.
        for (int i = 0; i + 1 < frame.length; ++i)
            if (frame.bytes[i] > 0x0F)
                std::abort();
        if (frame.bytes[frame.length - 1] != 0xFF)
            std::abort();
    }
    return 0;
}
