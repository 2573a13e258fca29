#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Images for every chip of the simulated camera, and the checks of what each chip holds after
// an update against the image it was given. Written from the camera's documented behaviour
// (sim/README.md), not from the tool's code, so that a check does not share the tool's mistakes.
namespace cameraimages {

using Bytes = std::vector<uint8_t>;

// Filler that looks like code: the same seed gives the same bytes.
Bytes pseudoRandom(std::size_t size, uint32_t seed);

// The CRC-32 of zlib and Ethernet, which the DSP computes over its program area.
uint32_t crc32(const uint8_t *data, std::size_t size);

// The Master's and the Motor's boot loaders as the demo configures the simulator: a
// Kinetis-style map, whose flash starts above the boot loader's own area, so that an image from
// address 0 fits it.
struct McuMap {
    uint32_t start;      // first address of the one memory block
    uint32_t end;        // last address of the block, inclusive
    uint32_t eraseBytes; // erase block size
};
extern const McuMap kMcuMap;
// The simulator's chip options that give the Master and the Motor that map.
extern const char *const kMasterChipOption;
extern const char *const kMotorChipOption;

// A Master or Motor image: byte n is address n. The vector table at 0, the boot loader's area up to
// the block's start left erased, and from there the application carrying its own vector table (so
// nothing has to be moved) followed by `codeBytes` of code.
Bytes mcuImage(uint32_t codeBytes, uint32_t seed);
// An ISP image: its 16416-byte leading part that stays on the host, then `flashBytes`.
constexpr std::size_t kIspLeadingBytes = 16416;
Bytes ispImage(std::size_t flashBytes, uint32_t seed);
// A camera-module image of `pages` pages of 256 bytes (at least 4), carrying the camera's
// default boot password where the module expects it.
Bytes cmImage(std::size_t pages, uint32_t seed);
// A DSP image: header adding up to 731, program, and a check word that matches the program.
constexpr std::size_t kDspImageBytes = 32768;
Bytes dspImage(uint32_t seed);

// Each check returns an empty string when the chip's memory (as the simulator's state file
// holds it) is what an update with `image` must leave, else what differs.
std::string checkMaster(const Bytes &image, const Bytes &memory);
std::string checkMotor(const Bytes &image, const Bytes &memory);
std::string checkIsp(const Bytes &image, const Bytes &flash);
std::string checkCm(const Bytes &image, const Bytes &flash);
std::string checkDsp(const Bytes &image, const Bytes &memory);

// The demo's job: an image for every chip, in the run's order. The demo, the benchmarks and the
// fault matrix all run it.
constexpr uint32_t kDemoMasterCodeBytes = 0x1C00;
constexpr uint32_t kDemoMotorCodeBytes = 0x2400;
constexpr std::size_t kDemoIspFlashBytes = 64 * 1024;
constexpr std::size_t kDemoCmPages = 256;
struct DemoChip {
    const char *name; // the command line's target option without "--", and the state file's name
    Bytes (*make)();
    std::string (*check)(const Bytes &image, const Bytes &memory);
    const char *cameraOption; // the simulator's chip option the image needs, if any
};
extern const DemoChip kDemoJob[5];

} // namespace cameraimages
