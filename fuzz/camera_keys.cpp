// The camera-keys file as loadCameraKeys reads it, from one file rewritten for every run (the
// settings reader reads a file again each time it is opened for reading; a path per run would
// grow its cache of files by one each run).
#include "engine/camera_keys.h"

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("CameraKeys.ini"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    file.close();
    CameraKeys keys;
    QString error;
    const bool loaded = loadCameraKeys(path, keys, error);
    // A refusal always says why.
    if (!loaded && error.isEmpty())
        std::abort();
    return 0;
}
