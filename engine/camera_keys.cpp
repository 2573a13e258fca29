#include "camera_keys.h"

#include "engine/regular_file.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

namespace {

// QSettings splits an unquoted value at commas; join it back so that such a
// value is judged as the text the user wrote.
QString entryText(const QVariant &value)
{
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

bool parseHexBytes(const QString &text, uint8_t *out, int count)
{
    const QStringList parts =
        text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (parts.size() != count)
        return false;
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        const uint value = parts[i].toUInt(&ok, 16);
        if (!ok || parts[i].size() > 2 || parts[i].startsWith(QLatin1Char('+')))
            return false;
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

bool parseHexWord(const QString &text, uint32_t &out)
{
    QString word = text.trimmed();
    if (word.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        word = word.mid(2);
    if (word.isEmpty() || word.size() > 8)
        return false;
    for (const QChar c : word)
        if (!QStringLiteral("0123456789abcdefABCDEF").contains(c))
            return false;
    out = word.toUInt(nullptr, 16);
    return true;
}

} // namespace

bool loadCameraKeys(const QString &path, CameraKeys &keys, QString &error)
{
    if (!QFileInfo::exists(path))
        return true;
    if (!isRegularFile(path)) {
        error = QStringLiteral("%1: cannot be read as a keys file").arg(path);
        return false;
    }
    QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError) {
        error = QStringLiteral("%1: cannot be read as a keys file").arg(path);
        return false;
    }
    file.beginGroup(QStringLiteral("KEYS"));
    CameraKeys read = keys;
    struct Entry {
        const char *name;
        const char *shape;
        bool (*parse)(const QString &, CameraKeys &);
    };
    static const Entry entries[] = {
        {"DOWNLOAD_MODE_KEY", "3 hex bytes separated by blanks",
         [](const QString &t, CameraKeys &k) {
             return parseHexBytes(t, k.downloadModeKey.data(), 3);
         }},
        {"ISP_COMMAND_KEY", "4 hex bytes separated by blanks",
         [](const QString &t, CameraKeys &k) {
             return parseHexBytes(t, k.ispCommandKey.data(), 4);
         }},
        {"CM_BOOT_PASSWORD", "one 32-bit hex number",
         [](const QString &t, CameraKeys &k) { return parseHexWord(t, k.cmBootPassword); }},
    };
    for (const Entry &entry : entries) {
        const QString name = QString::fromLatin1(entry.name);
        if (!file.contains(name))
            continue;
        if (!entry.parse(entryText(file.value(name)), read)) {
            error = QStringLiteral("%1: %2 must be %3").arg(path, name, QLatin1String(entry.shape));
            return false;
        }
    }
    keys = read;
    return true;
}
