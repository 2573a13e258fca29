/*
 * Writes a camera module's flash over the serial line in one blocking call, DownloadCm. The boot
 * ROM is synchronised, given the password and loaded with the writer program; the running writer
 * then takes the image command and the pages. SendExpect serves the steps that need one particular
 * answer byte, ReadReplyByte those where silence and a wrong answer are reported apart. The steps
 * build on each other in this order, and a failed one ends the call with its own code. The
 * password words and the image address are members and must be set before the call.
 */
#include "cmdl.h"
#include "cm/cmdl_limits.h"

#include "engine/camera_keys.h"
#include "engine/status_codes.h"

#include <algorithm>
#include <array>
#include <vector>

using namespace CmdlLimits;

namespace {

constexpr uint8_t kSync = 0x86;
constexpr uint8_t kTransfer = 0x10;
constexpr uint8_t kAck = 0x06;
constexpr uint32_t kWriterLoadAddress = 0x20000400;
constexpr int kPageBytes = CMDL::kPageBytes;
// Image bytes 1008..1023 carry the boot password as four words.
constexpr int kPasswordFillOffset = 1008;
constexpr int kPasswordFillWords = 4;

// Two's complement of the low byte of the sum: the bytes and it add up to 0.
uint8_t checksum(const uint8_t *data, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum += data[i];
    return static_cast<uint8_t>(-sum);
}

// 0x4B5A3C2D goes out as 2D 3C 5A 4B, the reverse of the byte order in loadCommand.
void putWordLsbFirst(uint8_t *to, uint32_t word)
{
    for (int i = 0; i < 4; ++i)
        to[i] = static_cast<uint8_t>(word >> (8 * i));
}

// The address and a 16-bit count, most significant byte first, and the checksum.
std::array<uint8_t, CMDL::kLoadCommandBytes> loadCommand(uint32_t address, int count)
{
    // Address 0x20000400 with count 0x1000 gives 20 00 04 00 10 00; these add up to 0x34, so the
    // last byte is 0xCC. Only the low 16 bits of the count are sent.
    std::array<uint8_t, CMDL::kLoadCommandBytes> command{
        static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
        static_cast<uint8_t>(address >> 8),  static_cast<uint8_t>(address),
        static_cast<uint8_t>(count >> 8),    static_cast<uint8_t>(count),
    };
    command.back() = checksum(command.data(), command.size() - 1);
    return command;
}

QString pageText(int page)
{
    return QStringLiteral("page %1 (image offset %2)").arg(page).arg(page * kPageBytes);
}

} // namespace

int CMDL::pagesOf(int length)
{
    // Rounds up: 256 bytes are 1 page and 257 are 2. A negative length counts as 0 pages.
    return (std::max(length, 0) + kPageBytes - 1) / kPageBytes;
}

CmResult CMDL::imageFit(int length)
{
    // Counted in pages: 1048576 bytes make 4096 pages and fit, one byte more makes 4097 and does
    // not.
    if (pagesOf(length) > kFlashPages)
        return CmImageTooLarge;
    return length < kMinImageBytes ? CmImageTooShort : CmSuccess;
}

CMDL::CMDL()
{
    // The array has no initialiser of its own, so an object that is never given a password still
    // sends the default one.
    setBootPassword(CameraKeys().cmBootPassword);
}

CMDL::~CMDL() = default;

void CMDL::setBootPassword(uint32_t password)
{
    std::fill(std::begin(bootPassword), std::end(bootPassword), password);
}

// Sends `count` bytes and judges only the first byte that comes back. The line is polled at least
// once, and a negative read result ends the wait at once as a failure.
bool CMDL::SendExpect(const uint8_t *bytes, uint8_t expected, int count, int timeoutMs)
{
    // An echo that comes after its attempt has given up would otherwise pass for the next one's.
    discardLateAnswers();
    writeBytes(bytes, static_cast<unsigned>(count));
    uint8_t reply = static_cast<uint8_t>(~expected);
    LineTimer clock(*this);
    int got = 0;
    do {
        got = readBytes(&reply, 1);
    } while (got == 0 && clock.elapsed() < timeoutMs);
    // Only silence is reported as overdue; after a wrong byte the answer has already come.
    if (got == 0)
        answerOverdue();
    return got == 1 && reply == expected;
}

bool CMDL::ReadReplyByte(uint8_t &byte, int timeoutMs)
{
    LineTimer clock(*this);
    int got = 0;
    do {
        got = readBytes(&byte, 1);
    } while (got == 0 && clock.elapsed() < timeoutMs);
    return got == 1;
}

// A write may take fewer bytes than it was offered, so the rest is offered again from the first
// byte not taken. A length of 0 succeeds without a write.
bool CMDL::writeAll(const uint8_t *data, int length)
{
    int done = 0;
    while (done < length) {
        // A failed or stalled line ends the transfer instead of spinning on it.
        const int n = writeBytes(data + done, static_cast<unsigned>(length - done));
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Stores the text for the user and hands the code back, so that a step can record its failure and
// leave in one return statement.
CmResult CMDL::fail(CmResult code, const QString &detail)
{
    setFailureDetail(QStringLiteral("camera module: ") + detail);
    return code;
}

CmResult CMDL::DownloadCm(const uint8_t *writer, int writerLength, const uint8_t *image,
                          int imageLength)
{
    const int imagePages = pagesOf(imageLength);
    const CmResult fit = imageFit(imageLength);
    if (fit == CmImageTooLarge)
        return fail(CmImageTooLarge,
                    QStringLiteral("image of %1 bytes is larger than the module's flash (%2 bytes)")
                        .arg(imageLength)
                        .arg(kFlashPages * kPageBytes));

    // The writer is sent in whole pages filled up with zeros: 1000 bytes become 1024. The zeros
    // leave the checksum unchanged, but the load command must announce the padded size because
    // that is what is sent.
    const int writerPages = pagesOf(writerLength);
    std::vector<uint8_t> writerCopy(size_t(writerPages) * kPageBytes, 0);
    if (writerLength > 0)
        std::copy(writer, writer + writerLength, writerCopy.begin());
    const uint8_t writerSum = checksum(writerCopy.data(), writerCopy.size());

    bool synchronised = false;
    // Silence on every attempt costs about 100 times 20 ms, 2 s in all; the first echo ends the
    // loop.
    for (int attempt = 0; attempt < kSyncAttempts && !synchronised; ++attempt)
        synchronised = SendExpect(&kSync, kSync, 1, kSyncTimeoutMs);
    if (!synchronised)
        return fail(CmNoSyncEcho, QStringLiteral("no answer to the synchronisation byte"));
    if (!SendExpect(&kTransfer, kTransfer, 1, kTransferTimeoutMs))
        return fail(CmNoTransferEcho, QStringLiteral("transfer command not echoed"));

    uint8_t password[kPasswordBytes];
    static_assert(sizeof bootPassword + 1 == kPasswordBytes);
    // Three words of four bytes fill bytes 0 to 11, and the checksum over them goes into byte 12.
    for (size_t i = 0; i < std::size(bootPassword); ++i)
        putWordLsbFirst(password + 4 * i, bootPassword[i]);
    password[sizeof bootPassword] = checksum(password, sizeof bootPassword);
    // The boot ROM's answer to the password is not examined: the load command's tells.
    SendExpect(password, kTransfer, int(sizeof password), kTransferTimeoutMs);
    purgeBuffers(2, 1);

    const auto load = loadCommand(kWriterLoadAddress, int(writerCopy.size()));
    if (!SendExpect(load.data(), kTransfer, int(load.size()), kWriterTimeoutMs))
        return fail(CmWriterLoadRefused, QStringLiteral("writer load command not answered"));
    if (!writeAll(writerCopy.data(), int(writerCopy.size())))
        return fail(CmWriterNotAccepted,
                    QStringLiteral("the line failed while the writer was sent"));
    // The checksum follows the stream as a single byte, and its answer is the only one the whole
    // stream gets.
    if (!SendExpect(&writerSum, kTransfer, 1, kWriterTimeoutMs))
        return fail(CmWriterNotAccepted, QStringLiteral("writer checksum not answered"));
    writerCopy = std::vector<uint8_t>();

    // This test must stay above the password fill: 1024 bytes or more give at least 4 pages, so
    // offsets 1008 to 1023 lie inside the copy. It also comes before the image command, which a
    // short image therefore never reaches.
    if (fit == CmImageTooShort)
        return fail(CmImageTooShort, QStringLiteral("image of %1 bytes is shorter than %2")
                                         .arg(imageLength)
                                         .arg(kMinImageBytes));
    std::vector<uint8_t> imageCopy(size_t(imagePages) * kPageBytes, 0);
    std::copy(image, image + imageLength, imageCopy.begin());
    // Done before the page checksums are formed, so they cover the password and not the bytes of
    // the file. The words land in the last 16 bytes of page 3, as 1008 is 3 * 256 + 240.
    for (int i = 0; i < kPasswordFillWords; ++i)
        putWordLsbFirst(&imageCopy[kPasswordFillOffset + 4 * i], bootPassword[0]);

    // Same layout as the writer's load command, but the count is in pages: 4096 pages are sent as
    // 10 00, where a count of 1 MiB in bytes would not fit.
    const auto command = loadCommand(imageAddress, imagePages);
    writeBytes(command.data(), static_cast<unsigned>(command.size()));
    // The writer erases before it answers: silence says nothing of what the flash holds.
    uint8_t answer = 0;
    if (!ReadReplyByte(answer, kEraseTimeoutMs))
        return fail(CmImageCommandRefused,
                    QStringLiteral("image command not answered within %1 s: the module may "
                                   "have begun erasing its flash")
                        .arg(kEraseTimeoutMs / 1000));
    if (answer != kAck)
        return fail(CmImageCommandRefused,
                    QStringLiteral("image command refused (answer 0x%1), flash not erased")
                        .arg(QString::number(answer, 16).rightJustified(2, '0').toUpper()));

    // Each page travels as 257 bytes, its data and their checksum, and the next one waits for the
    // answer to it.
    uint8_t page[kPageBytes + 1];
    for (int i = 0; i < imagePages; ++i) {
        // Reports the pages already answered: with 4 pages 0, 25, 50 and 75, and 100 only after
        // the last answer.
        emit StatusSignal(StatusProgress, i * 100 / imagePages);
        std::copy_n(&imageCopy[size_t(i) * kPageBytes], kPageBytes, page);
        page[kPageBytes] = checksum(page, kPageBytes);
        if (!writeAll(page, int(sizeof page)))
            return fail(CmPageNotAnswered,
                        QStringLiteral("the line failed while %1 was sent").arg(pageText(i)));
        uint8_t reply = 0;
        if (!ReadReplyByte(reply, kPageTimeoutMs))
            return fail(CmPageNotAnswered, pageText(i) + QStringLiteral(" not answered"));
        if (reply != kAck)
            return fail(CmPageRefused,
                        pageText(i) +
                            QStringLiteral(" refused (answer 0x%1)")
                                .arg(QString::number(reply, 16).rightJustified(2, '0').toUpper()));
    }
    emit StatusSignal(StatusProgress, 100);
    return CmSuccess;
}
