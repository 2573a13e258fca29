// What the boot-loader client's memory image costs: the process's peak resident
// memory before and after preparing a Master image and a Motor image the way
// program_mcu does (clear, load, move the vectors, find the ranges to program),
// and the time of those steps. Prints figures; judges nothing.
#include "mcu/master_motor.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A field of /proc/self/status in KiB.
long statusKiB(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::stol(line.substr(std::strlen(field) + 1));
    }
    return -1;
}

struct Target {
    const char *name;
    int version;
    uint32_t blockStart;
    uint32_t blockEnd;
    uint32_t newTable;
    uint32_t originalTable;
    int imageBytes;
};

// An S08-style main controller and a Kinetis motor controller, each with an image
// that fills its flash.
const Target kTargets[] = {
    {"Master (S08, 64 KiB)", 0x02, 0x0000, 0xFFAF, 0xFF80, 0xFFC0, 0xFF80},
    {"Motor (Kinetis, 1 MiB)", 0x09, 0x0000, 0xFFFFF, 0xFFFFFFFF, 0, 0x100000},
};

double prepare(const Target &target, const std::vector<uint8_t> &image)
{
    BootloaderInfo &info = MasterMotor::bootloaderInfo;
    info = BootloaderInfo{};
    info.protocolVersion = target.version;
    info.blockCount = 1;
    info.blockStart[0] = target.blockStart;
    info.blockEnd[0] = target.blockEnd;
    info.blockEnd[6] = 0x3FFFFF;
    info.newVectorTable = target.newTable;
    info.originalVectorTable = target.originalTable;
    const auto start = std::chrono::steady_clock::now();
    MasterMotor::clear_image();
    if (MasterMotor::load_image(image.data(), target.imageBytes) != 0 ||
        MasterMotor::redirect_vectors(info.originalVectorTable, info.newVectorTable) != 0)
        std::fprintf(stderr, "%s: the image was refused\n", target.name);
    uint32_t first = 0, end = 0;
    for (int area = 0; area < MemoryImage::kAreas; ++area)
        MasterMotor::used_range(area, first, end);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main()
{
    std::vector<uint8_t> image(0x100000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31);
    const long idle = statusKiB("VmHWM");
    std::printf("image store: %d areas of %u KiB data + %u KiB presence\n", MemoryImage::kAreas,
                MemoryImage::kAreaBytes / 1024, MemoryImage::kAreaBytes / 1024);
    std::printf("peak resident before: %ld KiB\n", idle);
    for (int round = 0; round < 2; ++round) {
        for (const Target &target : kTargets) {
            const double ms = prepare(target, image);
            std::printf("%-24s round %d: %7.2f ms, peak resident %ld KiB (+%ld KiB)\n", target.name,
                        round + 1, ms, statusKiB("VmHWM"), statusKiB("VmHWM") - idle);
        }
    }
    return 0;
}
