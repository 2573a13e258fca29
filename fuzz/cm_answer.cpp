// The camera module's answers to the boot ROM exchange and to the flash writer, as DownloadCm
// reads them. The first byte sets the image's length (short ones included); the rest is the
// line.
#include "engine/master_thread.h"
#include "fuzz/fuzz_line.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MasterThread worker;
    static FuzzLine line(worker);
    static const std::vector<uint8_t> writer(600, 0x5A);
    static const std::vector<uint8_t> image(1000 + 255 * 64, 0xA5);
    if (size < 1)
        return 0;
    const int imageLength = 1000 + data[0] * 64;
    line.serve(data + 1, size - 1);
    worker.DownloadCm(writer.data(), int(writer.size()), image.data(), imageLength);
    return 0;
}
