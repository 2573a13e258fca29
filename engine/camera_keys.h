#pragma once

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

// Reads the keys from an INI file (group KEYS). A missing file or entry keeps
// the built-in value; a malformed entry fails with a message that names the
// entry but never its value.
bool loadCameraKeys(const QString &path, CameraKeys &keys, QString &error);
