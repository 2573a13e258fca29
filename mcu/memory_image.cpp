// The memory image: where each image byte goes in the target's memory map, and
// the move of the application's interrupt vectors to the boot loader's table.
#include "mcu/master_motor.h"
#include "serial/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kVectorAreaEnd = 0x3FFFFF;
constexpr int kLineBytes = 16;
constexpr uint32_t kKinetisTableBytes = 1024;
constexpr uint32_t kNoTable = 0xFFFFFFFF;
constexpr uint8_t kHc08Jump = 0xCC;
constexpr uint8_t kColdFireJump[] = {0x4E, 0xF9};

const char kAlreadyRedirected[] =
    "The S19 image also contains redirected vectors. The automatic redirection is skipped now.";

void outOfRange()
{
    std::fflush(diagnosticStream());
    std::fprintf(diagnosticErrorStream(), "Address out of range \n");
}

// A vector table being written into one area: bytes that would fall outside the
// area are refused before anything is written.
class TableWriter
{
public:
    TableWriter(int area, uint32_t offset) : area(area), start(offset), next(offset) {}

    // The sum is taken in 64 bits and cannot wrap: offset 0x3FFFF0 with 16 bytes gives exactly
    // 0x400000 and fits, 17 bytes do not. put itself checks nothing, so callers ask here first.
    static bool fits(uint32_t offset, uint64_t bytes)
    {
        return offset + bytes <= MemoryImage::kAreaBytes;
    }
    bool present(uint64_t at) const
    {
        return MasterMotor::memoryImage.presence(area, static_cast<uint32_t>(start + at)) != 0;
    }
    void put(uint8_t byte) { MasterMotor::memoryImage.setData(area, next++, byte); }
    // Marks what was written as coming from the redirection, when any vector was there.
    void mark(bool anyVector)
    {
        // Without a complete vector the table bytes stay in the data but keep the presence they
        // had, so filler alone adds nothing to what used_range reports.
        if (!anyVector)
            return;
        for (uint32_t offset = start; offset < next; ++offset)
            MasterMotor::memoryImage.setPresence(area, offset, MemoryImage::FromRedirection);
    }

private:
    int area;
    uint32_t start;
    uint32_t next;
};

// Uses the address itself as the offset, whereas load_image stores at address minus blockStart[6];
// the two agree only while blockStart[6] is 0. A byte nobody wrote reads 0xFF.
uint8_t vectorByte(uint32_t address)
{
    return MasterMotor::memoryImage.data(MemoryImage::kVectorArea, address);
}

// Whether all `count` vector bytes from `address` are present; takes them out of
// the vector area either way, since the table now carries them.
bool takeVector(uint32_t address, int count)
{
    MemoryImage &image = MasterMotor::memoryImage;
    bool present = true;
    // The loop does not stop early: a vector with one byte missing returns false but still loses
    // all its presence marks. The data bytes stay, so vectorByte reads the same afterwards.
    for (int i = 0; i < count; ++i) {
        present = present && image.presence(MemoryImage::kVectorArea, address + i) != 0;
        image.setPresence(MemoryImage::kVectorArea, address + i, MemoryImage::Absent);
    }
    return present;
}

} // namespace

// One image per thread: loading, redirecting and reading the ranges have to happen on the same
// thread to see the same bytes.
thread_local MemoryImage MasterMotor::memoryImage;

MemoryImage::MemoryImage()
{
    // Zero-filled pages from calloc are only backed once written.
    store = static_cast<uint8_t *>(std::calloc(size_t(kAreas) * 2, kAreaBytes));
    if (!store)
        throw std::bad_alloc();
    std::fill(std::begin(touchedBegin), std::end(touchedBegin), kAreaBytes);
    std::fill(std::begin(touchedEnd), std::end(touchedEnd), 0u);
}

MemoryImage::~MemoryImage()
{
    std::free(store);
}

void MemoryImage::clear()
{
    for (int area = 0; area < kAreas; ++area) {
        if (touchedEnd[area] > touchedBegin[area]) {
            const size_t length = touchedEnd[area] - touchedBegin[area];
            std::memset(dataBytes(area) + touchedBegin[area], 0, length);
            std::memset(presenceBytes(area) + touchedBegin[area], 0, length);
        }
        touchedBegin[area] = kAreaBytes;
        touchedEnd[area] = 0;
    }
}

bool MemoryImage::presentRange(int area, uint32_t &first, uint32_t &end) const
{
    const uint8_t *presence = presenceBytes(area);
    const uint8_t *begin = presence + touchedBegin[area];
    // An untouched area has its begin at kAreaBytes and its end at 0; the max turns that into an
    // empty search. first and end are left alone when nothing is found.
    const uint8_t *stop = presence + std::max(touchedBegin[area], touchedEnd[area]);
    const auto isPresent = [](uint8_t p) { return p != Absent; };
    const uint8_t *f = std::find_if(begin, stop, isPresent);
    if (f == stop)
        return false;
    const uint8_t *l = stop - 1;
    // Stops at f at the latest, which is present. Gaps are included: presence at 0x10 and 0x20
    // gives first 0x10 and end 0x21.
    while (l > f && *l == Absent)
        --l;
    first = static_cast<uint32_t>(f - presence);
    end = static_cast<uint32_t>(l - presence) + 1;
    return true;
}

void MasterMotor::clear_image()
{
    memoryImage.clear();
}

bool MasterMotor::in_vector_area(uint32_t address)
{
    const BootloaderInfo &info = bootloaderInfo;
    if (address > kVectorAreaEnd)
        return false;
    // The first group has its vectors at the top of memory, the second at the bottom, up to and
    // including blockStart[0]. find_block tries the blocks first, so an address inside one is not
    // taken for a vector.
    switch (info.protocolVersion) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x06:
    case 0x0A:
        return address >= info.newVectorTable && address >= info.blockStart[0];
    case 0x04:
    case 0x08:
    case 0x09:
        return address <= info.blockStart[0];
    default:
        return false;
    }
}

int MasterMotor::find_block(uint32_t address)
{
    const BootloaderInfo &info = bootloaderInfo;
    // Capped at 6 because index 6 belongs to the vector area. Where blocks overlap, the lowest
    // index wins.
    const int blocks = static_cast<int>(std::min<uint32_t>(info.blockCount, 6));
    for (int k = 0; k < blocks; ++k) {
        if (info.blockStart[k] <= address && address <= info.blockEnd[k])
            return k;
    }
    return in_vector_area(address) ? MemoryImage::kVectorArea : -1;
}

// bytes[n] belongs to target address n. Earlier content is not cleared, and a refusal part of the
// way through leaves the lines already stored, so -1 can mean a partly filled image.
int MasterMotor::load_image(const uint8_t *bytes, int length)
{
    const BootloaderInfo &info = bootloaderInfo;
    // A block larger than its area would put bytes beyond it.
    for (uint32_t k = 0; k < std::min<uint32_t>(info.blockCount, 6); ++k) {
        // blockEnd is inclusive, so a span of 0x3FFFFF fills an area exactly and 0x400000 is
        // refused. The first test keeps a reversed block from wrapping the subtraction.
        if (info.blockEnd[k] >= info.blockStart[k] &&
            info.blockEnd[k] - info.blockStart[k] >= MemoryImage::kAreaBytes) {
            outOfRange();
            return -1;
        }
    }
    for (int64_t address = 0; address < length; address += kLineBytes) {
        const int count = static_cast<int>(std::min<int64_t>(kLineBytes, length - address));
        const int area = find_block(static_cast<uint32_t>(address));
        if (area < 0) {
            outOfRange();
            return -1;
        }
        // The whole line goes to the area of its first address, but never past its end.
        const uint32_t offset = static_cast<uint32_t>(address) - info.blockStart[area];
        if (uint64_t(offset) + count > MemoryImage::kAreaBytes) {
            outOfRange();
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            memoryImage.setData(area, offset + i, bytes[address + i]);
            memoryImage.setPresence(area, offset + i, MemoryImage::FromImage);
        }
    }
    return 0;
}

// Reads the vectors that load_image stored, so it has to run after it. 0 also covers the cases
// with nothing to move; -1 is returned before anything is written.
int MasterMotor::redirect_vectors(uint32_t originalTable, uint32_t newTable)
{
    const BootloaderInfo &info = bootloaderInfo;
    const int version = info.protocolVersion;
    if ((version == 0x08 || version == 0x09) && newTable == kNoTable)
        return 0;
    const int area = find_block(newTable);
    if (area < 0)
        return -1;
    const uint32_t offset = newTable - info.blockStart[area];
    TableWriter table(area, offset);
    bool anyVector = false;
    // HC08 vectors are 16-bit and end at 0xFFFF; the table holds them highest first.
    const int64_t vectors = originalTable <= 0xFFFE ? (0xFFFE - int64_t(originalTable)) / 2 + 1 : 0;
    // HC08 and large S08: an extended jump to each vector's target, highest vector first.
    const auto putJumpTable = [&] {
        // For originalTable 0xFFC0, vectors is (0xFFFE - 0xFFC0) / 2 + 1 = 32, so v runs from
        // 0xFFFE down to 0xFFC0. A vector holding 0x8000 becomes CC 80 00, an absent one CC FF FF.
        for (int64_t k = 0; k < vectors; ++k) {
            const uint32_t v = static_cast<uint32_t>(0xFFFE - 2 * k);
            table.put(kHc08Jump);
            table.put(vectorByte(v));
            table.put(vectorByte(v + 1));
            // takeVector has to stand left of ||: the other way round, the first present vector
            // would keep the later ones from being taken out of the vector area.
            anyVector = takeVector(v, 2) || anyVector;
        }
    };

    switch (version) {
    case 0x01:
    case 0x03: {
        const bool withData = info.bootloaderData[0] != 0;
        // With data, the jump table begins 8 bytes after newTable, and that 8 has to match the
        // length of bootloaderData. 32 vectors then need 8 + 96 = 104 bytes.
        if (!TableWriter::fits(offset, (withData ? 8 : 0) + 3 * vectors))
            return -1;
        if (withData) {
            for (uint8_t byte : info.bootloaderData)
                table.put(byte);
        }
        if (vectors == 0)
            return 0;
        putJumpTable();
        break;
    }
    case 0x02:
    case 0x06: {
        if (!TableWriter::fits(offset, 2 * vectors))
            return -1;
        for (int64_t k = 0; k < vectors; ++k) {
            // A single complete entry is enough to leave the whole table to the image. The check
            // comes before the first put and takeVector, so this return changes nothing.
            if (table.present(2 * k) && table.present(2 * k + 1)) {
                std::fprintf(diagnosticStream(), "\n%s", kAlreadyRedirected);
                std::fprintf(diagnosticStream(), "\n");
                return 0;
            }
        }
        for (int64_t k = 0; k < vectors; ++k) {
            const uint32_t v = static_cast<uint32_t>(originalTable + 2 * k);
            table.put(vectorByte(v));
            table.put(vectorByte(v + 1));
            anyVector = takeVector(v, 2) || anyVector;
        }
        break;
    }
    case 0x0A: {
        if (!TableWriter::fits(offset, 3 * vectors))
            return -1;
        for (int64_t k = 0; k < vectors; ++k) {
            if (table.present(3 * k) && table.present(3 * k + 1) && table.present(3 * k + 2)) {
                std::fprintf(diagnosticStream(), "%s", kAlreadyRedirected);
                return 0;
            }
        }
        if (vectors == 0)
            return 0;
        putJumpTable();
        break;
    }
    case 0x04: {
        // Here the original table is given by its size; it starts at address 0.
        const uint32_t size = originalTable;
        if (newTable == 0 || size == 0)
            return 0;
        // A size of 6 rounds up to 2 longs: 8 vector bytes read, 12 table bytes written. The first
        // test below keeps the reads inside the vector area and v from wrapping.
        const uint64_t longs = (uint64_t(size) + 3) / 4;
        if (4 * longs > MemoryImage::kAreaBytes || !TableWriter::fits(offset, 6 * longs))
            return -1;
        for (uint32_t v = 0; v < size; v += 4) {
            for (uint8_t byte : kColdFireJump)
                table.put(byte);
            for (uint32_t i = 0; i < 4; ++i)
                table.put(vectorByte(v + i));
            anyVector = takeVector(v, 4) || anyVector;
        }
        break;
    }
    case 0x08:
    case 0x09: {
        // originalTable plays no part here: the 1024 bytes come from offsets 0 to 0x3FF of the
        // vector area and are copied unchanged.
        if (!TableWriter::fits(offset, kKinetisTableBytes))
            return -1;
        for (uint32_t group = 0; group < kKinetisTableBytes; group += 4) {
            if (table.present(group) && table.present(group + 1) && table.present(group + 2) &&
                table.present(group + 3)) {
                std::fprintf(diagnosticStream(), "%s", kAlreadyRedirected);
                return 0;
            }
        }
        for (uint32_t v = 0; v < kKinetisTableBytes; v += 4) {
            for (uint32_t i = 0; i < 4; ++i)
                table.put(vectorByte(v + i));
            anyVector = takeVector(v, 4) || anyVector;
        }
        break;
    }
    default:
        return 0;
    }
    // One complete vector marks the table from its first byte to its last, entries of absent
    // vectors included.
    table.mark(anyVector);
    return 0;
}

bool MasterMotor::used_range(int block, uint32_t &first, uint32_t &end)
{
    return memoryImage.presentRange(block, first, end);
}
