// Erase, program and verify: the erase, write and read commands, and the walk over
// the image's data in windows aligned to the target's erase and write blocks.
#include "mcu/boot_loader_limits.h"
#include "mcu/master_motor.h"

#include "engine/status_codes.h"
#include "serial/diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace BootLoaderLimits;

namespace {

// Carries the image to the target, or compares it with the target, one block at a time. prg_memory
// erases the windows that hold data in all blocks first, then has prg_area write and, where the
// target can read, compare each block; verify_memory only reads and compares. Both get their
// pieces from area_segments, which cuts a range into segments that stay inside one write window,
// and both rely on bootloaderInfo and memoryImage having been filled before. A failure leaves its
// text through failedAt and travels up as a negative result.
constexpr int kNotAcknowledged = -3;

// End of the window of `address` for windows of `size` bytes: the next multiple of
// `size` above it.
uint64_t windowEnd(uint32_t address, uint32_t size)
{
    // Address 0x1234 with size 0x200 gives (9 + 1) * 0x200 = 0x1400; an address already on a
    // multiple moves to the next one. The sum is 64-bit because the last window of the address
    // space ends at 0x100000000. A size of 0 would divide by zero, so callers reject it first.
    return (uint64_t(address) / size + 1) * size;
}

// Closing lines for one address width. Both texts are printf formats that take the block number as
// their one argument, which is why the percent sign is doubled.
struct CompletionLines {
    int digits;
    const char *programmed;
    const char *verified;
};

const CompletionLines kCompletionLines[] = {
    {8, "\rMemory block %d programmed:              100%%                     \n",
     "\rMemory block %d verified:                OK                    \n"},
    {6, "\rMemory block %d programmed:             100%%                      \n",
     "\rMemory block %d verified:               OK                     \n"},
    {4, "\rMemory block %d programmed:                   100%%                \n",
     "\rMemory block %d verified:                 OK                   \n"},
};

const CompletionLines &completionLines(int digits)
{
    for (const CompletionLines &lines : kCompletionLines) {
        if (lines.digits == digits)
            return lines;
    }
    // The 4-digit row also serves as the answer for a width that has no row, so the reference is
    // always valid.
    return kCompletionLines[2];
}

// The area offset of `address` in `block`, when the address and `count` bytes after it
// lie inside the block's area.
bool areaOffset(int block, uint64_t address, uint64_t count, uint32_t &offset)
{
    // The order of the test matters: address - base is formed only once address is known not to
    // lie below base. The arithmetic is 64-bit, so a large count cannot wrap round and pass the
    // limit.
    const uint32_t base = MasterMotor::bootloaderInfo.blockStart[block];
    if (address < base || address - base + count > MemoryImage::kAreaBytes)
        return false;
    offset = static_cast<uint32_t>(address - base);
    return true;
}

// Whether a range [from, to) is one the target's memory map holds. Its last byte is
// checked rather than the bound after it, so that data reaching a block's last
// address is accepted.
bool rangeInMemory(uint32_t from, uint32_t to)
{
    // Needs a range that is not empty: with from equal to to, the last byte would lie before the
    // first. Both callers return early in that case.
    return MasterMotor::find_block(from) >= 0 && MasterMotor::find_block(to - 1) >= 0;
}

} // namespace

// The verb completes the "Can't ..." line, the other two texts complete the failure detail.
// prg_area uses both sets: this one for writes and differences, kReading when the read-back itself
// fails.
const MasterMotor::StepWords MasterMotor::kProgramming = {"program", "not programmed",
                                                          "read back different"};
const MasterMotor::StepWords MasterMotor::kReading = {"read", "not read back",
                                                      "differs from the image"};

// Returns the result of wait_ack unchanged, so that erase_area can tell kNotAcknowledged, which it
// repeats, from other failures, which it does not.
int MasterMotor::erase_blk(uint32_t address)
{
    std::fprintf(diagnosticStream(), "\nerase_blk: 0x%08lx\n", static_cast<unsigned long>(address));
    if (find_block(address) < 0)
        return -1;
    if (send_command('E', address, nullptr, 0) != 0)
        return -1;
    return wait_ack();
}

// Sends a length byte followed by the data, which it fetches from memoryImage itself; callers pass
// only the target address and the length.
int MasterMotor::prg_blk(uint32_t address, int length)
{
    std::fprintf(diagnosticStream(), "\nprg_blk: 0x%08lx-0x%08lx\n",
                 static_cast<unsigned long>(address),
                 static_cast<unsigned long>(address + length - 1));
    const int area = find_block(address);
    uint32_t offset = 0;
    // These checks come before any copying: they keep the length within its single byte and within
    // tail, and every offset + i inside the block's area.
    if (length < 0 || length > kMaxTransferBytes || area < 0 ||
        !areaOffset(area, address, static_cast<uint64_t>(length), offset))
        return -1;
    uint8_t tail[1 + kMaxTransferBytes];
    tail[0] = static_cast<uint8_t>(length);
    for (int i = 0; i < length; ++i)
        tail[1 + i] = memoryImage.data(area, offset + i);
    if (send_command('W', address, tail, 1 + length) != 0)
        return -1;
    return wait_ack();
}

// Needs a buffer of at least length bytes. Unlike the erase and write commands it waits for no
// separate acknowledge here; read_reply takes the answer.
int MasterMotor::read_blk(uint32_t address, int length, uint8_t *buffer)
{
    if (length < 0 || length > kMaxTransferBytes || find_block(address) < 0)
        return -1;
    const uint8_t count = static_cast<uint8_t>(length);
    if (send_command('R', address, &count, 1) != 0)
        return -1;
    return read_reply(buffer, length);
}

// The address is padded to the protocol's width. With six digits, 0x1F00 in block 2 becomes "boot
// loader: block 2 at address 0x001F00 not erased". Only the digits are put in upper case, so the
// "0x" stays as it is.
void MasterMotor::failedAt(const QString &what, int block, uint32_t address)
{
    setFailureDetail(QStringLiteral("boot loader: block %1 at address 0x%2 %3")
                         .arg(block)
                         .arg(QString::number(address, 16)
                                  .toUpper()
                                  .rightJustified(address_digits(), QLatin1Char('0')))
                         .arg(what));
}

// Goes through the range window by window and erases just the windows in which the image holds
// data, so the others keep their content. An empty range is a success.
int MasterMotor::erase_area(int block, uint32_t from, uint32_t to)
{
    const int digits = address_digits();
    std::fprintf(diagnosticStream(), "erase_area: 0x%08lx-0x%08lx\n",
                 static_cast<unsigned long>(from), static_cast<unsigned long>(to));
    if (from == to)
        return 0;
    if (!rangeInMemory(from, to))
        return -1;
    const uint32_t size = bootloaderInfo.eraseBlockSize[block];
    if (size == 0) {
        // A size of 0 forms no erase window; the target reported no usable map.
        std::fprintf(diagnosticErrorStream(), "Can't erase block %d at address 0x%0*lX\n", block,
                     digits, static_cast<unsigned long>(from));
        failedAt(QStringLiteral("not erased"), block, from);
        return -1;
    }
    // Divisor of the percentage below. It is 0 only when from is not below to, and then the loop
    // that divides by it does not run.
    const long total = from < to ? long(to - from) : 0;
    long erased = 0;
    while (from < to) {
        const uint64_t boundary = windowEnd(from, size);
        bool used = false;
        uint32_t offset = 0;
        if (areaOffset(block, from, 1, offset)) {
            // The search runs to the end of the window, not to the end of the range, and is cut at
            // the end of the block's area. With from at 0x1010 and a size of 0x200 it covers the
            // 0x1F0 bytes up to 0x1200, and stops at the first byte present.
            const uint64_t stop =
                std::min<uint64_t>(offset + (boundary - from), MemoryImage::kAreaBytes);
            for (uint64_t o = offset; o < stop && !used; ++o)
                used = memoryImage.presence(block, uint32_t(o)) != 0;
        }
        if (used) {
            const long percent = erased * 100 / total;
            std::fprintf(diagnosticStream(), "\rMemory block %d erasing: E 0x%0*lX %ld%%", block,
                         digits, static_cast<unsigned long>(from), percent);
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticStream(), "\n");
            int result = erase_blk(from);
            // The first call is made above, so this loop adds at most 99 for a total of kNakCalls.
            // Any result other than kNotAcknowledged ends it.
            for (int call = 1; call < kNakCalls && result == kNotAcknowledged; ++call)
                result = erase_blk(from);
            if (result < 0) {
                std::fprintf(diagnosticStream(), "\n");
                std::fflush(diagnosticStream());
                std::fprintf(diagnosticErrorStream(), "Can't erase block %d at address 0x%0*lX\n",
                             block, digits, static_cast<unsigned long>(from));
                failedAt(QStringLiteral("not erased"), block, from);
                return -1;
            }
            // A whole window is added even if the range covers just part of it, hence the cap. For
            // a range of 0x300 bytes and windows of 0x200, the first brings 512 of 768 bytes,
            // shown as 66%, and the second would bring 1024 without the cap.
            erased = std::min(erased + long(size), total);
        }
        // A boundary of 0x100000000 would become 0 in 32 bits and start the walk again at address
        // 0.
        if (boundary > 0xFFFFFFFFu)
            break;
        from = static_cast<uint32_t>(boundary);
    }
    return 0;
}

// used_range yields offsets within the block, with end exclusive, so the block's start is added to
// both. Blocks without data are skipped, and the first failure ends the walk.
int MasterMotor::erase_memory()
{
    for (uint32_t i = 0; i < bootloaderInfo.blockCount; ++i) {
        uint32_t first = 0, end = 0;
        if (!used_range(int(i), first, end))
            continue;
        const uint32_t start = bootloaderInfo.blockStart[i];
        const int result = erase_area(int(i), start + first, start + end);
        if (result != 0) {
            std::fprintf(diagnosticStream(), "\rMemory is NOT erased.\n");
            std::fflush(diagnosticStream());
            return result;
        }
    }
    std::fprintf(diagnosticStream(), "\rMemory is erased.                              \n");
    std::fflush(diagnosticStream());
    return 0;
}

// Ends the open progress line and flushes it before writing to the error stream, so that the two
// texts do not mix. The result is always -1, for callers to return directly.
int MasterMotor::cannot(const StepWords &step, int block, uint32_t address)
{
    std::fprintf(diagnosticStream(), "\n");
    std::fflush(diagnosticStream());
    std::fprintf(diagnosticErrorStream(), "Can't %s block %d at address 0x%0*lX\n", step.verb,
                 block, address_digits(), static_cast<unsigned long>(address));
    failedAt(QLatin1String(step.failed), block, address);
    return -1;
}

// Fills segments with at most one entry per write window. False means an error; a range without
// data gives true and an empty list. Entries are in rising address order and none crosses a window
// boundary.
bool MasterMotor::area_segments(int block, uint32_t from, uint32_t to, const StepWords &step,
                                std::vector<Segment> &segments)
{
    segments.clear();
    if (from == to)
        return true;
    if (!rangeInMemory(from, to))
        return false;
    if (from > to)
        return true;
    const uint32_t size = bootloaderInfo.writeBlockSize[block];
    uint32_t base = 0;
    // One check for the whole range makes every later presence lookup valid, since they all use
    // base plus a distance below to - from. Ranges with from above to have left already, so that
    // difference cannot wrap.
    if (!areaOffset(block, from, to - from, base))
        return false;
    if (size == 0) {
        // A size of 0 forms no write window; the target reported no usable map.
        std::fprintf(diagnosticErrorStream(), "Can't %s block %d at address 0x%0*lX\n", step.verb,
                     block, address_digits(), static_cast<unsigned long>(from));
        failedAt(QLatin1String(step.failed), block, from);
        return false;
    }
    // Kept apart because from advances through the loop, while offsets are measured from the
    // beginning of the range.
    const uint32_t start = from;
    const auto present = [&](uint32_t address) {
        return memoryImage.presence(block, base + (address - start)) != 0;
    };
    long count = 0;
    for (uint32_t a = from; a < to; ++a)
        count += present(a) ? 1 : 0;
    long done = 0;
    while (from < to) {
        const uint64_t boundary = windowEnd(from, size);
        const uint32_t windowStop = static_cast<uint32_t>(std::min<uint64_t>(boundary, to));
        uint32_t s = from;
        while (s < windowStop && !present(s))
            ++s;
        if (s < windowStop) {
            // Trims the window to its first and last present byte; gaps between them stay in the
            // segment. With data at 0x1004-0x100F and at 0x1020 in one window, s is 0x1004, t is
            // 0x1021 and the length 29. The search for t needs no lower limit, because the byte at
            // s is present.
            uint32_t t = windowStop;
            while (!present(t - 1))
                --t;
            const long length = long(t - s);
            segments.push_back(
                {s, int(length), base + (s - start), count > 0 ? done * 100 / count : 0});
            // length includes gap bytes but count does not, so the sum is capped. In a range
            // holding just those 13 present bytes, a segment of 29 would otherwise put done above
            // count. The percentage stored with a segment is the share reached before it.
            done = std::min(done + length, count);
        }
        // Leaving here also guarantees that the boundary fits into 32 bits in the assignment
        // below, as it is then less than to.
        if (boundary >= to)
            break;
        from = static_cast<uint32_t>(boundary);
    }
    return true;
}

// Compares every byte of the segment, gaps included, against memoryImage.data, the same source
// prg_blk sends from. The first difference is reported and ends the comparison.
bool MasterMotor::segment_matches(int block, const Segment &segment, const uint8_t *readBack,
                                  const StepWords &step)
{
    const DeviceEntry &device = find_device(bootloaderInfo.sdid);
    for (int i = 0; i < segment.length; ++i) {
        const uint32_t x = segment.address + uint32_t(i);
        // Both ends of the skipped range are included: a device with 0xFFBC and 0xFFBE has three
        // addresses that are not compared. A skipStart of 0xFFFFFFFF means the device has no such
        // range.
        if (device.skipStart != 0xFFFFFFFF && device.skipStart <= x && x <= device.skipEnd)
            continue;
        const uint8_t image = memoryImage.data(block, segment.offset + uint32_t(i));
        if (image != readBack[i]) {
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticErrorStream(),
                         "\nVerification failed at block %d, address 0x%0*X, image: "
                         "[0x%02X], MCU: [0x%02X]\n",
                         block, address_digits(), x, image, readBack[i]);
            failedAt(QLatin1String(step.differs), block, x);
            return false;
        }
    }
    return true;
}

int MasterMotor::prg_area(int block, uint32_t from, uint32_t to)
{
    const int digits = address_digits();
    std::fprintf(diagnosticStream(), "prg_area: 0x%08lx-0x%08lx\n",
                 static_cast<unsigned long>(from), static_cast<unsigned long>(to));
    std::vector<Segment> segments;
    if (!area_segments(block, from, to, kProgramming, segments))
        return -1;
    uint8_t readBack[kMaxTransferBytes];
    for (const Segment &segment : segments) {
        const uint32_t s = segment.address;
        const long percent = segment.percent;
        // Counted per segment and outside the loop, so a failed read-back uses up an attempt as
        // well and returns to the write. Each attempt can itself contain up to kNakCalls write
        // calls.
        int attempts = kSegmentAttempts;
        for (;;) {
            std::fprintf(diagnosticStream(), "\rMemory programming block %d: W 0x%0*lX %ld%%",
                         block, digits, static_cast<unsigned long>(s), percent);
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticStream(), "\n");
            int result = prg_blk(s, segment.length);
            for (int call = 1; call < kNakCalls && result == kNotAcknowledged; ++call)
                result = prg_blk(s, segment.length);
            if (result < 0) {
                if (--attempts > 0)
                    continue;
                return cannot(kProgramming, block, s);
            }
            // Without a read command, the acknowledge of the write is the only confirmation, and
            // the segment counts as done.
            if (!bootloaderInfo.readSupported)
                break;
            std::fprintf(diagnosticStream(), "\rMemory reading block %d:     R 0x%0*lX %ld%%",
                         block, digits, static_cast<unsigned long>(s), percent);
            emit StatusSignal(StatusProgress, int(percent));
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticStream(), "\n");
            if (read_blk(s, segment.length, readBack) < 0) {
                if (--attempts > 0)
                    continue;
                return cannot(kReading, block, s);
            }
            // A difference is final: it returns at once, whatever attempts are left.
            if (!segment_matches(block, segment, readBack, kProgramming))
                return -1;
            break;
        }
    }
    return 0;
}

// Takes the same segments as programming would, so only windows with image data are read, and
// nothing is written.
int MasterMotor::verify_area(int block, uint32_t from, uint32_t to)
{
    const int digits = address_digits();
    std::fprintf(diagnosticStream(), "verify_area: 0x%08lx-0x%08lx\n",
                 static_cast<unsigned long>(from), static_cast<unsigned long>(to));
    std::vector<Segment> segments;
    if (!area_segments(block, from, to, kReading, segments))
        return -1;
    uint8_t readBack[kMaxTransferBytes];
    for (const Segment &segment : segments) {
        const uint32_t s = segment.address;
        // A read that fails is tried again as often as a write segment; a difference is not.
        int attempts = kSegmentAttempts;
        for (;;) {
            std::fprintf(diagnosticStream(), "\rMemory reading block %d:     R 0x%0*lX %ld%%",
                         block, digits, static_cast<unsigned long>(s), segment.percent);
            emit StatusSignal(StatusProgress, int(segment.percent));
            std::fflush(diagnosticStream());
            std::fprintf(diagnosticStream(), "\n");
            if (read_blk(s, segment.length, readBack) >= 0)
                break;
            if (--attempts > 0)
                continue;
            return cannot(kReading, block, s);
        }
        if (!segment_matches(block, segment, readBack, kReading))
            return -1;
    }
    return 0;
}

// Sets the failure detail itself. end_run keeps a detail that is already there, so its message
// about the memory map does not replace this one.
bool MasterMotor::image_has_data()
{
    for (uint32_t i = 0; i < bootloaderInfo.blockCount; ++i) {
        uint32_t first = 0, end = 0;
        if (used_range(int(i), first, end))
            return true;
    }
    setFailureDetail(
        QStringLiteral("boot loader: the image holds nothing for the target's memory blocks"));
    return false;
}

int MasterMotor::prg_memory()
{
    const CompletionLines &lines = completionLines(address_digits());
    // An image that leaves nothing to program would end with a camera erased and an "OK".
    if (!image_has_data())
        return -1;
    emit StatusSignal(StatusErasing, 0);
    // Every block is erased before the first one is written. A failure later on therefore leaves
    // the target erased and only partly programmed.
    if (erase_memory() < 0)
        return -1;
    for (uint32_t i = 0; i < bootloaderInfo.blockCount; ++i) {
        uint32_t first = 0, end = 0;
        if (!used_range(int(i), first, end))
            continue;
        const uint32_t start = bootloaderInfo.blockStart[i];
        if (prg_area(int(i), start + first, start + end) < 0)
            return -1;
        std::fprintf(diagnosticStream(), lines.programmed, int(i));
        // prg_area has compared each segment by now if the target can read, so the second line is
        // printed only in that case.
        if (bootloaderInfo.readSupported)
            std::fprintf(diagnosticStream(), lines.verified, int(i));
        std::fflush(diagnosticStream());
    }
    emit StatusSignal(StatusProgress, 100);
    return 0;
}

int MasterMotor::verify_memory()
{
    // Checked before any command is sent, since the comparison depends entirely on reading back.
    if (!bootloaderInfo.readSupported) {
        setFailureDetail(QStringLiteral(
            "boot loader: the target's boot loader has no read command, nothing verified"));
        return -1;
    }
    // An image with nothing for the target would compare nothing and pass.
    if (!image_has_data())
        return -1;
    const CompletionLines &lines = completionLines(address_digits());
    emit StatusSignal(StatusVerifying, 0);
    for (uint32_t i = 0; i < bootloaderInfo.blockCount; ++i) {
        uint32_t first = 0, end = 0;
        if (!used_range(int(i), first, end))
            continue;
        const uint32_t start = bootloaderInfo.blockStart[i];
        if (verify_area(int(i), start + first, start + end) < 0)
            return -1;
        std::fprintf(diagnosticStream(), lines.verified, int(i));
        std::fflush(diagnosticStream());
    }
    emit StatusSignal(StatusProgress, 100);
    return 0;
}
