#pragma once

#include <cstdint>
#include <initializer_list>

// A VISCA packet as the tool sends it: 0x80 + address, body, 0xFF.
struct ViscaPacket {
    uint8_t address = 1;
    uint8_t body[14] = {};
    int length = 2; // bytes on the wire, header and terminator included

    ViscaPacket() = default;
    ViscaPacket(std::initializer_list<uint8_t> bodyBytes)
    {
        for (uint8_t b : bodyBytes)
            if (length < 16)
                body[length++ - 2] = b;
    }
    bool append(uint8_t b)
    {
        if (length >= 16)
            return false;
        body[length++ - 2] = b;
        return true;
    }
};

// How ViscaExchange waits for the camera's answer.
enum ViscaWait {
    Pause,
    AckAndCompletion,
    AckOnly,
    CompletionOnly,
    OkStatusReply,
    NoReply,
    ValueReply,
    SerialReply,
};

// The fixed packets of the main controller.
namespace Visca {
inline const ViscaPacket ExposureManual{0x01, 0x04, 0x39, 0x03};
inline const ViscaPacket IrisZero{0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x00};
inline const ViscaPacket DspReadyCommand{0x01, 0x04, 0xAB, 0xCD};
inline const ViscaPacket CameraReadyInquiry{0x09, 0x04, 0x06};
inline const ViscaPacket SerialNumberInquiry{0x09, 0x02, 0x18};
} // namespace Visca
