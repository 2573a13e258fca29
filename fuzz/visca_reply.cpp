// The camera's answer to a VISCA packet as ViscaExchange reads it, serial-number capture
// included. The first byte picks the wait and the packet's address; the rest is the line.
#include "camera/visca.h"

#include <cstdlib>
#include <iterator>

namespace {

const ViscaWait kWaits[] = {AckAndCompletion, AckOnly,    CompletionOnly,
                            OkStatusReply,    ValueReply, SerialReply};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const ViscaWait wait = kWaits[data[0] % std::size(kWaits)];
    ViscaReplyScan scan(static_cast<uint8_t>(data[0] / 8 % 8), wait);
    for (size_t i = 1; i < size; ++i) {
        const ViscaReplyScan::Outcome outcome = scan.feed(data[i]);
        if (outcome == ViscaReplyScan::Pending)
            continue;
        // Only a terminator completes a reply.
        if (data[i] != 0xFF)
            std::abort();
        if (outcome != ViscaReplyScan::Captured)
            break;
        // A captured number is what the 16 bytes kept hold between the reply's header and
        // its terminator, and never holds a terminator.
        const int n = scan.serialLength();
        if (n < 0 || n > 13)
            std::abort();
        for (int k = 0; k < n; ++k)
            if (scan.serialNumber()[k] == 0xFF)
                std::abort();
    }
    return 0;
}
