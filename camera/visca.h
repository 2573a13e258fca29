#pragma once

#include <array>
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

// The fewest bytes of the camera's answer with which the wait ends, as ViscaReplyScan matches
// them: an acknowledge and a completion are three bytes each (header, 4y or 5y, FF), a status or
// value reply four (header, 5y, the value, FF). A serial-number read always waits out its time.
int leastReplyBytes(ViscaWait wait);

// The camera's answer to one packet, read byte by byte: the last 16 bytes received are kept and
// every 0xFF is matched backwards against the reply the wait asks for. The serial-number reply
// is captured each time it is seen, and the wait goes on; the others decide the exchange.
class ViscaReplyScan
{
public:
    enum Outcome { Pending, Succeeded, Failed, Captured };

    ViscaReplyScan(uint8_t address, ViscaWait wait);
    Outcome feed(uint8_t b);

    // The bytes of the last serial-number reply captured.
    const uint8_t *serialNumber() const { return serial; }
    int serialLength() const { return serialCount; }

private:
    uint8_t before(int back) const { return ring[(pos - back + 16) % 16]; }
    bool isReply(uint8_t kind, int back) const;

    ViscaWait wait;
    uint8_t header;
    bool acknowledged = false;
    uint8_t ring[16] = {};
    int pos = 0;
    uint8_t serial[16] = {};
    int serialCount = 0;
};

// The fixed packets of the main controller.
namespace Visca {
inline const ViscaPacket ExposureManual{0x01, 0x04, 0x39, 0x03};
inline const ViscaPacket IrisZero{0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x00};
inline const ViscaPacket DspReadyCommand{0x01, 0x04, 0xAB, 0xCD};
inline const ViscaPacket CameraReadyInquiry{0x09, 0x04, 0x06};
inline const ViscaPacket SerialNumberInquiry{0x09, 0x02, 0x18};
// The download-mode command, which carries the camera's download-mode key.
ViscaPacket downloadModeCommand(const std::array<uint8_t, 3> &key);
} // namespace Visca
