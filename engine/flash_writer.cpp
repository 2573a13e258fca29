/*
 * Loads the flash writer and checks that the module could run it. load picks the source and reads
 * a bounded number of bytes, and problem judges those same bytes: first the size, then the stack
 * top and entry address stored in them.
 */
#include "engine/flash_writer.h"

#include "engine/regular_file.h"

#include <QFile>

namespace FlashWriter {

namespace {

const char *const kBuiltIn = ":/binary/CM_Bootloader/FlashWriter.boot";

// Starts at the highest byte, since the lowest comes first: 00 80 00 20 gives 0x20008000. The four
// bytes must exist, which the kMinBytes check in problem ensures.
quint32 wordAt(const QByteArray &bytes, int offset)
{
    quint32 word = 0;
    for (int i = 3; i >= 0; --i)
        word = (word << 8) | quint8(bytes[offset + i]);
    return word;
}

QString hex(quint32 value)
{
    return QStringLiteral("0x%1").arg(value, 8, 16, QLatin1Char('0'));
}

} // namespace

QString problem(const QByteArray &writer)
{
    const qint64 size = writer.size();
    if (size < kMinBytes)
        return QStringLiteral("%1 bytes, fewer than the %2 of its start stub")
            .arg(size)
            .arg(kMinBytes);
    if (size > kMaxBytes)
        return QStringLiteral("%1 bytes, more than the %2 that leave the module room for a stack")
            .arg(size)
            .arg(kMaxBytes);
    // One past the last loaded byte. The largest writer ends at 0x20000400 + 0x7800 = 0x20007C00,
    // so at least 1024 bytes of RAM remain above it.
    const quint32 end = kLoadAddress + quint32(size);
    const quint32 stack = wordAt(writer, kStackWordOffset);
    if (stack <= end || stack > kRamEnd)
        return QStringLiteral(
                   "its stack top %1 is not in the module's RAM above its bytes (%2 to %3)")
            .arg(hex(stack), hex(end + 1), hex(kRamEnd));
    const quint32 entry = wordAt(writer, kEntryWordOffset);
    if (!(entry & 1))
        return QStringLiteral(
                   "its entry address %1 is even: the module's core runs Thumb code only")
            .arg(hex(entry));
    // Bit 0 only marks Thumb code and is cleared to get the address. For a 16-byte writer,
    // 0x20000411 means 0x20000410, which equals end and is refused.
    if ((entry & ~1u) < kLoadAddress || (entry & ~1u) >= end)
        return QStringLiteral("its entry address %1 is outside its bytes (%2 to %3)")
            .arg(hex(entry), hex(kLoadAddress), hex(end - 1));
    return QString();
}

bool load(const QString &path, QByteArray &writer, QString &error)
{
    const QString name = path.isEmpty() ? QString::fromLatin1(kBuiltIn) : path;
    QFile file(name);
    // One read gives both the bytes and their count; a file larger than any writer is not read
    // whole.
    if ((!path.isEmpty() && !isRegularFile(path)) || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read the flash writer '%1'").arg(name);
        return false;
    }
    // The one extra byte lets problem tell a file that is too large from one of exactly kMaxBytes.
    // A refused file's bytes stay in writer.
    writer = file.read(kMaxBytes + 1);
    const QString wrong = problem(writer);
    if (!wrong.isEmpty()) {
        error = QStringLiteral("the flash writer '%1' does not fit the camera module: %2")
                    .arg(name, wrong);
        return false;
    }
    return true;
}

QString describe(const QString &path)
{
    return path.isEmpty() ? QStringLiteral("built-in") : path;
}

} // namespace FlashWriter
