// A DSP image file as the DSP leg checks it before anything is sent: its size, the sum of its
// header and the check word it carries.
#include "camera/dsp.h"

#include <climits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT_MAX || !DspImage::refusal(data, int(size)).isEmpty())
        return 0;
    (void)DspImage::checkWord(data);
    return 0;
}
