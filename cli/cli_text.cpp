/*
 * Walks byte strings one UTF-8 sequence at a time, to escape them for a terminal or to say why
 * they cannot be a serial number. Both walks step by utf8Length and ask isControl, so they agree
 * on what counts as a control character; the escaping goes on past an invalid byte, the check
 * stops there. The rest writes bytes with the reason for a failure and finds an option's undecoded
 * bytes in argv.
 */
#include "cli_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when the bytes there are none (an
// overlong form, a surrogate, a value past U+10FFFF, a cut-off sequence).
int utf8Length(const QByteArray &bytes, int at)
{
    const auto byte = [&](int i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    int length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        // `least` is the smallest value that needs this many bytes. 0xC0 0x80 decodes to 0, below
        // 0x80, and is refused as overlong.
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    // Comes before the loop below, which reads the following bytes without a bound of its own.
    if (at + length > bytes.size())
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: 0xC3 0xA9 gives 0x03, then 0x03 << 6 | 0x29 = 0xE9.
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes from 0xC2 0x80).
bool isControl(const QByteArray &bytes, int at, int length)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (length == 1)
        return lead < 0x20 || lead == 0x7F;
    return length == 2 && lead == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
}

void appendEscaped(QByteArray &out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

} // namespace

QByteArray escapedForTerminal(const QByteArray &bytes)
{
    QByteArray out;
    for (int at = 0; at < bytes.size();) {
        const int length = utf8Length(bytes, at);
        if (length == 0 || isControl(bytes, at, length) || bytes[at] == '\\') {
            // An invalid byte is escaped alone, so that what follows it is judged afresh.
            const int escaped = length == 0 ? 1 : length;
            // A two-byte control is escaped byte by byte: 0xC2 0x85 becomes \xc2\x85.
            for (int i = 0; i < escaped; ++i)
                appendEscaped(out, static_cast<unsigned char>(bytes[at + i]));
            at += escaped;
        } else {
            out += bytes.mid(at, length);
            at += length;
        }
    }
    return out;
}

QString serialTextProblem(const QByteArray &text)
{
    for (int at = 0; at < text.size();) {
        const int length = utf8Length(text, at);
        if (length == 0)
            return QStringLiteral("the serial number is not valid UTF-8");
        if (isControl(text, at, length))
            return QStringLiteral("the serial number holds a control character");
        at += length;
    }
    return QString();
}

bool writeAll(std::FILE *stream, const QByteArray &bytes, QString &error)
{
    // Cleared so that an older failure is not reported as this one's; if it is still 0 after a
    // failure, EIO stands in.
    errno = 0;
    const bool written =
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) == size_t(bytes.size());
    if (std::fflush(stream) == 0 && written && !std::ferror(stream))
        return true;
    error = QStringLiteral("cannot write to standard output: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno ? errno : EIO)));
    return false;
}

QByteArray rawOptionValue(int argc, char *argv[], const QString &option, const QString &value)
{
    const QString flag = QStringLiteral("--") + option;
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        if (argument == flag && i + 1 < argc && QString::fromLocal8Bit(argv[i + 1]) == value)
            return QByteArray(argv[i + 1]);
        // The prefix is cut off in encoded bytes: "--write-serial=" takes 15, and the rest is
        // returned undecoded.
        if (argument == flag + QLatin1Char('=') + value)
            return QByteArray(argv[i]).mid(flag.toLocal8Bit().size() + 1);
    }
    return value.toLocal8Bit();
}
