// Makes an image for every chip the demo updates, and checks the simulator's state files
// against them afterwards:
//   tarnex-demo-images make DIR          writes DIR/<chip>.bin and prints the chips' names
//   tarnex-demo-images camera-options    prints the simulator's options the images need
//   tarnex-demo-images check DIR STATE   compares STATE/<chip>.bin with each DIR/<chip>.bin
#include "camera_images.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using namespace cameraimages;

namespace {

bool readFile(const std::string &path, Bytes &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

int usage()
{
    std::fprintf(stderr, "usage: tarnex-demo-images make DIR | camera-options | check DIR STATE\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) {
        for (const DemoChip &chip : kDemoJob) {
            const std::string path = std::string(argv[2]) + "/" + chip.name + ".bin";
            if (!writeFile(path, chip.make())) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s\n", chip.name);
        }
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "camera-options") == 0) {
        for (const DemoChip &chip : kDemoJob)
            if (chip.cameraOption)
                std::printf("--chip-option\n%s\n", chip.cameraOption);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "check") == 0) {
        int failed = 0;
        for (const DemoChip &chip : kDemoJob) {
            const std::string file = std::string(chip.name) + ".bin";
            Bytes image, memory;
            if (!readFile(std::string(argv[2]) + "/" + file, image))
                continue; // not part of this job
            std::string error;
            if (!readFile(std::string(argv[3]) + "/" + file, memory))
                error = "no state file " + file;
            else
                error = chip.check(image, memory);
            std::printf("%-6s %s\n", chip.name, error.empty() ? "holds its image" : error.c_str());
            failed += !error.empty();
        }
        return failed == 0 ? 0 : 1;
    }
    return usage();
}
