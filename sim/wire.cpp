/*
 * Turns bytes and routes into the short text that trace lines show.
 */
#include "sim/wire.h"

namespace camsim {

std::string hex(const std::uint8_t *data, std::size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // Three characters a byte, one more than needed in total: 5 bytes reserve 15 and fill 14.
    text.reserve(size * 3);
    for (std::size_t i = 0; i < size; ++i) {
        if (i)
            text += ' ';
        // High half first: 0x81 gives 8, then 1.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

const char *routeName(Route route)
{
    switch (route) {
    case Route::MainController:
        return "mc";
    case Route::Isp:
        return "isp";
    case Route::MasterBootLoader:
        return "master-bl";
    case Route::CmBootRom:
        return "cm-rom";
    case Route::Dsp:
        return "dsp";
    case Route::MotorBootLoader:
        return "motor-bl";
    }
    // Reached only by a value that is no enumerator.
    return "?";
}

} // namespace camsim
