// The DSP's answer to a program chunk as WriteDspChunk reads it.
#include "camera/dsp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    DspReplyScan scan;
    for (size_t i = 0; i < size; ++i) {
        const DspReplyScan::Outcome outcome = scan.feed(data[i]);
        if (outcome == DspReplyScan::Pending)
            continue;
        // A reply ends in FF; past 14 undecided bytes the answer is given up.
        if (outcome == DspReplyScan::Overflow ? i + 1 != 15 : data[i] != 0xFF)
            std::abort();
        break;
    }
    return 0;
}
