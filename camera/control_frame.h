#pragma once

#include <array>
#include <cstdint>

// One register of the camera's main controller and the value a control frame sets it to.
struct RegisterValue {
    uint8_t reg;
    uint8_t value;
};

// Sets one register of the camera's main controller; the controller never answers it.
struct ControlFrame {
    static constexpr int kBytes = 4;
    std::array<uint8_t, kBytes> bytes;

    ControlFrame(uint8_t reg, uint8_t value)
        : bytes{0xAA, static_cast<uint8_t>(reg ^ value ^ 0xAA), reg, value}
    {
    }
};
