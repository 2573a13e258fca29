#pragma once

#include <cstdint>
#include <vector>

// "AA 0A 81 21" as its bytes.
std::vector<uint8_t> hexBytes(const char *text);
