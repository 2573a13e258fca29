#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace camsim {

// The values the camera's firmware fixes. They are checked, never printed.
struct Keys {
    std::array<std::uint8_t, 3> downloadMode{{0x5A, 0x3C, 0x0F}};
    std::array<std::uint8_t, 4> ispCommand{{0x54, 0x4E, 0x58, 0x31}};
    std::uint32_t cmBootPassword = 0x4B5A3C2D;
};

// An unreadable file or a malformed entry; the message names the entry, not its value.
class KeysError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads group [KEYS] of an INI file: DOWNLOAD_MODE_KEY (3 hex bytes separated by blanks),
// ISP_COMMAND_KEY (4 hex bytes), CM_BOOT_PASSWORD (one 32-bit hex number). A missing entry keeps
// its default; a file that cannot be read or a malformed entry throws KeysError.
Keys loadKeys(const std::string &path);

} // namespace camsim
