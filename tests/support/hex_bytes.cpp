/*
 * Reads blank-separated hex numbers, keeps the low byte of each and ends at the first text that
 * isn't hex.
 */
#include "tests/support/hex_bytes.h"

#include <cstdlib>

std::vector<uint8_t> hexBytes(const char *text)
{
    std::vector<uint8_t> out;
    char *end = nullptr;
    for (const char *p = text; *p; p = end) {
        const unsigned long v = std::strtoul(p, &end, 16);
        if (end == p)
            break;
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}
