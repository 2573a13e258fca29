#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camsim {

using Bytes = std::vector<std::uint8_t>;

// The two speeds the camera's receivers listen at.
constexpr int slowBaud = 9600;
constexpr int fastBaud = 115200;
// A byte on the line: start bit, eight data bits, stop bit.
constexpr int bitsPerByte = 10;

// What a receiver makes of a byte sent at another speed. Fixed, so that runs repeat; never the
// byte itself, because 28 * b + 0x5B is odd and so never 0 modulo 256.
constexpr std::uint8_t garble(std::uint8_t b)
{
    return std::uint8_t(b * 29 + 0x5B);
}

// "81 09 04 06 FF"
std::string hex(const std::uint8_t *data, std::size_t size);
inline std::string hex(const Bytes &bytes)
{
    return hex(bytes.data(), bytes.size());
}

// Where the line leads: the main controller's routes, and the Motor boot loader behind the ISP's
// bypass.
enum class Route { MainController, Isp, MasterBootLoader, CmBootRom, Dsp, MotorBootLoader };
constexpr int routeCount = 6;

// Short name used in the trace: mc, isp, master-bl, cm-rom, dsp, motor-bl.
const char *routeName(Route route);

} // namespace camsim
