#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// Values the camera's firmware fixes. They live in a settings file so that a
// camera generation with other values needs no new build; they are never shown.
struct CameraKeys {
    std::array<uint8_t, 3> downloadModeKey{0x5A, 0x3C, 0x0F};
    std::array<uint8_t, 4> ispCommandKey{0x54, 0x4E, 0x58, 0x31};
    uint32_t cmBootPassword = 0x4B5A3C2D;
};

inline const char *const kCameraKeysFile = "CameraKeys.ini";

// Reads the keys from the text of an INI file: one group [KEYS] of NAME=VALUE lines, blank
// lines and comments (starting with ; or #). A missing entry keeps the value `keys` holds.
// Anything else (no [KEYS] group, another group, a line without '=', an unknown or repeated
// entry, a malformed value, bytes that are not text) fails with a message that names the line
// and the entry but never a value, and leaves `keys` as it was.
bool parseCameraKeys(const QByteArray &text, CameraKeys &keys, QString &error);

// The same for the file at `path`. A missing file keeps the values `keys` holds; one that is
// no regular file or cannot be read is an error.
bool loadCameraKeys(const QString &path, CameraKeys &keys, QString &error);
