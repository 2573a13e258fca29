// A programming run after the boot loader is caught: its identification record and memory map,
// the image placed in the memory image by them, and the answers to the erase, write and read
// commands, read-back comparison included. Input: the image's length (2 bytes, least
// significant first), the image, then everything the boot loader sends.
#include "engine/master_thread.h"
#include "fuzz/fuzz_line.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MasterThread worker;
    static FuzzLine line(worker);
    if (size < 2)
        return 0;
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    const uint8_t *image = data + 2;
    MasterMotor::bootloaderInfo = BootloaderInfo{};
    MasterMotor::linkState = LinkState{};
    line.serve(image + length, size - 2 - length);
    if (worker.read_identification() != 0)
        return 0;
    const BootloaderInfo &info = MasterMotor::bootloaderInfo;
    MasterMotor::clear_image();
    if (MasterMotor::load_image(image, int(length)) != 0 ||
        MasterMotor::redirect_vectors(info.originalVectorTable, info.newVectorTable) != 0)
        return 0;
    worker.prg_memory();
    return 0;
}
