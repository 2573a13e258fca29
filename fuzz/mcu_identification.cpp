// The boot loader's identification record as read_identification reads it off the line, and
// the report printed from it.
#include "engine/master_thread.h"
#include "fuzz/fuzz_line.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static MasterThread worker;
    static FuzzLine line(worker);
    MasterMotor::bootloaderInfo = BootloaderInfo{};
    MasterMotor::linkState = LinkState{};
    line.serve(data, size);
    if (worker.read_identification() != 0)
        return 0;
    const BootloaderInfo &info = MasterMotor::bootloaderInfo;
    if (info.blockCount < 1 || info.blockCount > 6 ||
        strnlen(info.versionString, sizeof info.versionString) == sizeof info.versionString)
        std::abort();
    worker.print_mcu_info();
    return 0;
}
