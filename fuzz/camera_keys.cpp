// The camera-keys file as the tool reads it, from its bytes.
#include "engine/camera_keys.h"

#include <QByteArray>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const CameraKeys defaults;
    CameraKeys keys;
    QString error;
    const bool parsed = parseCameraKeys(text, keys, error);
    // A refusal always says why, and a refused file changes no key.
    if (!parsed && (error.isEmpty() || keys.downloadModeKey != defaults.downloadModeKey ||
                    keys.ispCommandKey != defaults.ispCommandKey ||
                    keys.cmBootPassword != defaults.cmBootPassword))
        std::abort();
    return 0;
}
