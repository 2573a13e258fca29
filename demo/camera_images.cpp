/*
 * Builds repeatable firmware images for the five chips of a demo camera and checks dumps of their
 * memory against them. The builders fill images from a seeded generator and add the structure a
 * chip's format needs. The checks work out from the same image what the memory must hold after an
 * update, erased areas included, and return an empty string for a match or a text about the first
 * difference. A table at the end pairs each builder with its check, so an image can be rebuilt for
 * checking instead of being kept.
 */
#include "camera_images.h"

#include <algorithm>
#include <cstdio>

namespace cameraimages {

namespace {

// Where the DSP's parts lie in its image file, and where its program goes.
constexpr std::size_t kDspHeaderBytes = 12;
// The sum of all twelve header bytes; dspImage chooses the last one to reach it.
constexpr unsigned kDspHeaderSum = 731;
constexpr std::size_t kDspProgramOffset = 132;
constexpr std::size_t kDspProgramBytes = 24448;
// Lies behind the program, which ends at 132 + 24448 = 24580, so storing the check word does not
// change the bytes it was computed over.
constexpr std::size_t kDspCheckWordOffset = 31947;
constexpr std::size_t kDspMemoryBytes = 0x6000;
// The program fills the memory exactly to its end: 0x80 + 24448 = 0x6000.
constexpr std::size_t kDspProgramAddress = 0x0080;

constexpr std::size_t kCmPageBytes = 256;
constexpr std::size_t kCmFlashBytes = 1 << 20;
// Image bytes 1008 to 1023 reach the module as four words of the boot password, least
// significant byte first, whatever the file holds there; the camera's default password.
constexpr std::size_t kCmPasswordOffset = 1008;
constexpr std::size_t kCmPasswordWords = 4;
constexpr uint32_t kCmPassword = 0x4B5A3C2D;

// Works on its own copy and repeats 2D 3C 5A 4B four times. The second loop condition keeps a
// shorter image from being written past its end.
Bytes withCmPassword(Bytes image)
{
    for (std::size_t i = 0; i < 4 * kCmPasswordWords && kCmPasswordOffset + i < image.size(); ++i)
        image[kCmPasswordOffset + i] = uint8_t(kCmPassword >> (8 * (i % 4)));
    return image;
}

constexpr uint32_t kMcuVectorTableBytes = 0x400;

std::string differs(const char *what, std::size_t at, unsigned held, unsigned expected)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: byte 0x%zX holds %02X, expected %02X", what, at, held,
                  expected);
    return text;
}

// Compares memory[from, from + count) with expected[0, count).
std::string compare(const char *what, const Bytes &memory, std::size_t from,
                    const uint8_t *expected, std::size_t count)
{
    // Must come first: std::mismatch gets no end for the memory and would read past a short one.
    if (memory.size() < from + count)
        return std::string(what) + ": holds " + std::to_string(memory.size()) +
               " bytes, expected at least " + std::to_string(from + count);
    const auto at = std::mismatch(expected, expected + count, memory.begin() + long(from));
    if (at.first == expected + count)
        return {};
    // The index counts from the start of `expected`; adding `from` turns it into the address in
    // memory that the message names.
    const std::size_t i = std::size_t(at.first - expected);
    return differs(what, from + i, memory[from + i], expected[i]);
}

// Stops quietly at the end of a short memory, so the callers check the size beforehand.
std::string allFF(const char *what, const Bytes &memory, std::size_t from, std::size_t to)
{
    for (std::size_t a = from; a < to && a < memory.size(); ++a)
        if (memory[a] != 0xFF)
            return differs(what, a, memory[a], 0xFF);
    return {};
}

} // namespace

// The end address is inclusive: checkMcu wants a dump of 0x1FFFF + 1 = 131072 bytes.
const McuMap kMcuMap = {0x4000, 0x1FFFF, 2048};
const char *const kMasterChipOption = "master-bl.preset=kinetis";
const char *const kMotorChipOption = "motor-bl.preset=kinetis";

// A linear congruential generator on wrapping 32-bit arithmetic: the same size and seed give the
// same bytes on every platform. The byte is taken from bits 23 to 30 because the low bits of such
// a generator repeat after short periods. Seed 0 starts from x = 1 and gives 0x83 first.
Bytes pseudoRandom(std::size_t size, uint32_t seed)
{
    Bytes out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : out) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 23);
    }
    return out;
}

// The common reflected CRC-32, one bit at a time; the text "123456789" gives 0xCBF43926 and no
// bytes give 0.
uint32_t crc32(const uint8_t *data, std::size_t size)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // The subtraction makes a mask of all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Offsets in the image are addresses in the flash. The vector table stands at 0 and again at
// 0x4000, the space between is 0xFF, and the code follows from 0x4400.
Bytes mcuImage(uint32_t codeBytes, uint32_t seed)
{
    const uint32_t start = kMcuMap.start;
    Bytes image(start + kMcuVectorTableBytes, 0xFF);
    // Initial stack pointer, then every handler somewhere in the code, Thumb bit set.
    for (uint32_t v = 0; v < kMcuVectorTableBytes / 4; ++v) {
        // Vector 1 becomes 0x4409 and vector 255 0x4BF9, so the code must be longer than 0x7F8
        // bytes for the last handler to lie inside it.
        const uint32_t value = v == 0 ? 0x20008000u : (start + kMcuVectorTableBytes + 8 * v) | 1u;
        for (int i = 0; i < 4; ++i)
            image[4 * v + uint32_t(i)] = uint8_t(value >> (8 * i));
    }
    std::copy(image.begin(), image.begin() + kMcuVectorTableBytes, image.begin() + start);
    const Bytes code = pseudoRandom(codeBytes, seed);
    image.insert(image.end(), code.begin(), code.end());
    return image;
}

// The leading part comes on top of `flashBytes`; checkIsp skips it because it is not expected in
// the flash.
Bytes ispImage(std::size_t flashBytes, uint32_t seed)
{
    return pseudoRandom(kIspLeadingBytes + flashBytes, seed);
}

Bytes cmImage(std::size_t pages, uint32_t seed)
{
    return withCmPassword(pseudoRandom(pages * kCmPageBytes, seed));
}

Bytes dspImage(uint32_t seed)
{
    Bytes image = pseudoRandom(kDspImageBytes, seed);
    const uint8_t header[kDspHeaderBytes - 1] = {'T', 'N', 'X', 'D', 'S', 'P', 1, 0, 0, 0, 0};
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < kDspHeaderBytes; ++i)
        sum += image[i] = header[i];
    // The eleven bytes before add up to 482, so this one is 731 - 482 = 249.
    image[kDspHeaderBytes - 1] = uint8_t(kDspHeaderSum - sum);
    const uint32_t word = crc32(image.data() + kDspProgramOffset, kDspProgramBytes);
    for (int i = 0; i < 4; ++i)
        image[kDspCheckWordOffset + std::size_t(i)] = uint8_t(word >> (8 * i));
    return image;
}

namespace {

std::string checkMcu(const char *file, const Bytes &image, const Bytes &memory)
{
    const McuMap &map = kMcuMap;
    if (memory.size() != std::size_t(map.end) + 1)
        return std::string(file) + ": " + std::to_string(memory.size()) + " bytes, expected " +
               std::to_string(map.end + 1);
    // Keeps the subtraction below from wrapping and the comparison inside the block. Nothing below
    // the start address is compared.
    if (image.size() <= map.start || image.size() > std::size_t(map.end) + 1)
        return std::string(file) + ": the image does not end inside the memory block";
    // The image's bytes inside the block; its vector table at the block's start is its own.
    std::string error =
        compare(file, memory, map.start, image.data() + map.start, image.size() - map.start);
    if (!error.empty())
        return error;
    // The rest of the last erase block the image reaches is erased; above it the flash keeps
    // the application it held before, whose byte at a is (a & FF) ^ 5A.
    const std::size_t erasedTo =
        (image.size() + map.eraseBytes - 1) / map.eraseBytes * map.eraseBytes;
    error = allFF(file, memory, image.size(), erasedTo);
    if (!error.empty())
        return error;
    for (std::size_t a = erasedTo; a <= map.end; ++a)
        if (memory[a] != ((a & 0xFF) ^ 0x5A))
            return differs(file, a, memory[a], unsigned((a & 0xFF) ^ 0x5A));
    return {};
}

} // namespace

std::string checkMaster(const Bytes &image, const Bytes &memory)
{
    return checkMcu("master.bin", image, memory);
}

std::string checkMotor(const Bytes &image, const Bytes &memory)
{
    return checkMcu("motor.bin", image, memory);
}

// The flash must hold exactly the bytes behind the leading part; one more or fewer is an error
// even if the rest agrees.
std::string checkIsp(const Bytes &image, const Bytes &flash)
{
    if (image.size() <= kIspLeadingBytes)
        return "isp image: nothing after its leading part";
    const std::size_t sent = image.size() - kIspLeadingBytes;
    if (flash.size() != sent)
        return "isp.bin: " + std::to_string(flash.size()) + " bytes written, expected " +
               std::to_string(sent);
    return compare("isp.bin", flash, 0, image.data() + kIspLeadingBytes, sent);
}

std::string checkCm(const Bytes &image, const Bytes &flash)
{
    if (flash.size() != kCmFlashBytes)
        return "cm.bin: " + std::to_string(flash.size()) + " bytes, expected " +
               std::to_string(kCmFlashBytes);
    // The password is put in again, so an image file with other bytes at that place is also judged
    // by what the module receives.
    const Bytes sent = withCmPassword(image);
    const std::string error = compare("cm.bin", flash, 0, sent.data(), sent.size());
    if (!error.empty())
        return error;
    // The update erases the whole flash.
    return allFF("cm.bin", flash, image.size(), flash.size());
}

std::string checkDsp(const Bytes &image, const Bytes &memory)
{
    if (memory.size() != kDspMemoryBytes)
        return "dsp.bin: " + std::to_string(memory.size()) + " bytes, expected " +
               std::to_string(kDspMemoryBytes);
    // compare does not know how long the image is, so the program must be known to lie inside it
    // before its address is passed on.
    if (image.size() < kDspProgramOffset + kDspProgramBytes)
        return "dsp image: shorter than its program";
    // The 128 bytes below the program must still be erased. The header and the check word of the
    // file are not looked for in the memory.
    const std::string error = allFF("dsp.bin", memory, 0, kDspProgramAddress);
    if (!error.empty())
        return error;
    return compare("dsp.bin", memory, kDspProgramAddress, image.data() + kDspProgramOffset,
                   kDspProgramBytes);
}

// The builders run only when called and take no arguments, so each call gives the same image.
// Master and motor share mcuImage and the memory map; their different seeds keep one's dump from
// passing as the other's.
const DemoChip kDemoJob[5] = {
    {"master", [] { return mcuImage(kDemoMasterCodeBytes, 1); }, checkMaster, kMasterChipOption},
    {"isp", [] { return ispImage(kDemoIspFlashBytes, 2); }, checkIsp, nullptr},
    {"motor", [] { return mcuImage(kDemoMotorCodeBytes, 5); }, checkMotor, kMotorChipOption},
    {"cm", [] { return cmImage(kDemoCmPages, 3); }, checkCm, nullptr},
    {"dsp", [] { return dspImage(4); }, checkDsp, nullptr},
};

} // namespace cameraimages
