// The ISP's acknowledgement as WaitIspAck reads it: the line after a frame.
#include "camera/isp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    IspAckScan scan;
    for (size_t i = 0; i < size; ++i) {
        const int result = scan.feed(data[i]);
        if (result == IspAckScan::kPending)
            continue;
        const bool decided = result == IspAck::Accepted || result == IspAck::Refused;
        // An acknowledgement ends in FF; the buffer is full with its last byte.
        if (decided ? data[i] != 0xFF
                    : result != IspAckScan::kOverflow || i + 1 != IspAckScan::kBufferBytes)
            std::abort();
        break;
    }
    return 0;
}
