/*
 * Reads the camera's key values from INI text and refuses the whole text if one line is malformed.
 * loadCameraKeys reads the file and passes its bytes to parseCameraKeys, which splits them into
 * lines, checks that they are text and looks up each entry's name in kEntries; the matching row's
 * function parses and stores the value. Values go into a copy that replaces the caller's keys only
 * after the last line has passed, so a failure at any step leaves those keys as they were.
 */
#include "camera_keys.h"

#include "engine/regular_file.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTextCodec>

#include <iterator>

namespace {

// The value of a hex digit, or -1.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case and leaves a lower-case
    // one alone: 'C' (0x43) becomes 'c' (0x63), which gives 2 + 10 = 12.
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
        return (c | 0x20) - 'a' + 10;
    return -1;
}

// Hex digits only, between 1 and maxDigits of them.
bool parseHex(const QByteArray &digits, int maxDigits, uint32_t &out)
{
    // Callers allow at most 8 digits, which fill 32 bits exactly, so the shifts below lose
    // nothing. The empty check also refuses a bare "0x", whose prefix parseHexWord has removed.
    if (digits.isEmpty() || digits.size() > maxDigits)
        return false;
    uint32_t value = 0;
    for (const char c : digits) {
        const int digit = hexDigit(c);
        if (digit < 0)
            return false;
        value = value << 4 | uint32_t(digit);
    }
    out = value;
    return true;
}

// Exactly `count` bytes, each written as two hex digits, separated by blanks.
bool parseHexBytes(const QByteArray &text, uint8_t *out, int count)
{
    QList<QByteArray> parts;
    // Neighbouring blanks or tabs give empty pieces; dropping them makes "01  02" two parts, not
    // three.
    for (const QByteArray &part : text.split(' '))
        for (const QByteArray &piece : part.split('\t'))
            if (!piece.isEmpty())
                parts << piece;
    if (parts.size() != count)
        return false;
    for (int i = 0; i < count; ++i) {
        uint32_t value = 0;
        // The length test refuses "5", which parseHex alone would take. A bad later part leaves
        // the earlier bytes already written to out, so the caller must pass storage it can
        // discard.
        if (parts[i].size() != 2 || !parseHex(parts[i], 2, value))
            return false;
        out[i] = uint8_t(value);
    }
    return true;
}

bool parseHexWord(const QByteArray &text, uint32_t &out)
{
    const bool prefixed = text.startsWith("0x") || text.startsWith("0X");
    return parseHex(prefixed ? text.mid(2) : text, 8, out);
}

// One row per known entry: its name, the words a message uses for the form of its value, and the
// function that stores it. The lookup takes its bound from the array's size, so a new row is
// recognised at once, but the message for an unknown entry lists the names by hand.
struct Entry {
    const char *name;
    const char *shape;
    bool (*parse)(const QByteArray &, CameraKeys &);
};

const Entry kEntries[] = {
    {"DOWNLOAD_MODE_KEY", "3 bytes of two hex digits each, separated by blanks",
     [](const QByteArray &t, CameraKeys &k) {
         return parseHexBytes(t, k.downloadModeKey.data(), 3);
     }},
    {"ISP_COMMAND_KEY", "4 bytes of two hex digits each, separated by blanks",
     [](const QByteArray &t, CameraKeys &k) {
         return parseHexBytes(t, k.ispCommandKey.data(), 4);
     }},
    {"CM_BOOT_PASSWORD", "one 32-bit hex number (1 to 8 hex digits, 0x allowed)",
     [](const QByteArray &t, CameraKeys &k) { return parseHexWord(t, k.cmBootPassword); }},
};

// Text is valid UTF-8 without control characters other than the tab.
bool isTextLine(const QByteArray &line)
{
    // Where char is signed, bytes from 0x80 up, which UTF-8 uses for non-ASCII characters, would
    // be negative without the cast and be refused as control characters.
    for (const char c : line)
        if (uchar(c) < 0x20 && c != '\t')
            return false;
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(line.constData(), line.size(), &state);
    // remainingChars catches a character cut short by the end of the line.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The lines of the file, whichever of the usual line ends it uses, without a leading byte
// order mark (some Windows editors write one).
QList<QByteArray> splitLines(QByteArray text)
{
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    // CR LF must be replaced first: otherwise its CR would become a second line end and shift the
    // line numbers in the messages.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    QList<QByteArray> lines = text.split('\n');
    // A final line end leaves an empty last element: "a\n" splits into "a" and "". An empty text
    // gives no lines at all.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool fail(QString &error, const QString &why)
{
    error = why;
    return false;
}

} // namespace

// The messages name a line and an entry, never what the line holds: a mistyped line may well
// be a key.
bool parseCameraKeys(const QByteArray &text, CameraKeys &keys, QString &error)
{
    const QList<QByteArray> lines = splitLines(text);
    // Comment lines are checked too, and before parsing starts, so a bad byte in the last comment
    // is reported ahead of a malformed entry above it.
    for (int i = 0; i < lines.size(); ++i)
        if (!isTextLine(lines[i]))
            return fail(error, QStringLiteral("line %1: not text (a control character or "
                                              "invalid UTF-8)")
                                   .arg(i + 1));

    CameraKeys read = keys;
    bool inKeys = false;
    bool seen[std::size(kEntries)] = {};
    for (int i = 0; i < lines.size(); ++i) {
        const int number = i + 1;
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        if (line.startsWith('[')) {
            if (line != "[KEYS]")
                return fail(error,
                            QStringLiteral("line %1: a group other than [KEYS]").arg(number));
            inKeys = true;
            continue;
        }
        if (!inKeys)
            return fail(error,
                        QStringLiteral("line %1: an entry outside the [KEYS] group").arg(number));
        const int equals = line.indexOf('=');
        if (equals < 0)
            return fail(error, QStringLiteral("line %1: not of the form NAME=VALUE").arg(number));
        const QByteArray name = line.left(equals).trimmed();
        QByteArray value = line.mid(equals + 1).trimmed();
        // A quoted value is the text between the quotes, as INI files usually allow.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2).trimmed();
        // Names must match exactly, case included. Without a match index equals the array's size,
        // so it has to be refused before it is used on kEntries or seen.
        size_t index = 0;
        while (index < std::size(kEntries) && name != kEntries[index].name)
            ++index;
        if (index == std::size(kEntries))
            return fail(error, QStringLiteral("line %1: unknown entry (known: DOWNLOAD_MODE_KEY, "
                                              "ISP_COMMAND_KEY, CM_BOOT_PASSWORD)")
                                   .arg(number));
        const Entry &entry = kEntries[index];
        if (seen[index])
            return fail(error, QStringLiteral("line %1: %2 given a second time")
                                   .arg(number)
                                   .arg(QLatin1String(entry.name)));
        seen[index] = true;
        if (!entry.parse(value, read))
            return fail(error, QStringLiteral("line %1: %2 must be %3")
                                   .arg(number)
                                   .arg(QLatin1String(entry.name), QLatin1String(entry.shape)));
    }
    // Only a text of nothing but blank lines and comments gets here without the group, as an entry
    // ahead of it has already failed.
    if (!inKeys)
        return fail(error, QStringLiteral("no [KEYS] group"));
    keys = read;
    return true;
}

bool loadCameraKeys(const QString &path, CameraKeys &keys, QString &error)
{
    if (!QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!isRegularFile(path) || !file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: cannot be read as a keys file").arg(path);
        return false;
    }
    const QByteArray text = file.readAll();
    // readAll has no failure result of its own; without this check the bytes read before an error
    // would be parsed as the whole file.
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("%1: cannot be read as a keys file").arg(path);
        return false;
    }
    QString why;
    if (!parseCameraKeys(text, keys, why)) {
        error = QStringLiteral("keys file %1: %2").arg(path, why);
        return false;
    }
    return true;
}
