// The camera-keys file as loadCameraKeys reads it. The input is written to a file of its own
// per run: the settings reader keeps files it has read, keyed by their path.
#include "engine/camera_keys.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static unsigned long run = 0;
    const QString path = dir.filePath(QStringLiteral("keys-%1.ini").arg(run++));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();
    CameraKeys keys;
    QString error;
    const bool loaded = loadCameraKeys(path, keys, error);
    QFile::remove(path);
    // A refusal always says why.
    if (!loaded && error.isEmpty())
        std::abort();
    return 0;
}
