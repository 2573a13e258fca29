/*
 * Reads whitespace-separated hex words as bytes; a text with no words gives none, a word that
 * isn't hex throws.
 */
#pragma once

#include "sim/wire.h"

#include <cstdint>
#include <sstream>
#include <string>

// "90 41 FF" -> bytes
inline camsim::Bytes bytesOf(const std::string &hexBytes)
{
    camsim::Bytes bytes;
    std::istringstream words(hexBytes);
    for (std::string word; words >> word;)
        bytes.push_back(std::uint8_t(std::stoul(word, nullptr, 16)));
    return bytes;
}
