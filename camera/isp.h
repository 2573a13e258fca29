#pragma once

#include <array>
#include <cstdint>

// A command to the ISP (or, through it, the motor controller): the key and
// the command travel under a plain byte sum.
struct IspCommandFrame {
    static constexpr int kBytes = 12;
    std::array<uint8_t, kBytes> bytes;

    IspCommandFrame(const std::array<uint8_t, 4> &key, uint8_t command, uint8_t sub,
                    uint8_t argument)
        : bytes{0xA0, 0x07, key[0], key[1], key[2], key[3], command, sub, argument, 0, 0x07, 0xFF}
    {
        uint8_t sum = 0;
        for (int i = 2; i <= 8; ++i)
            sum = static_cast<uint8_t>(sum + bytes[i]);
        bytes[9] = sum;
    }
};

// A command operation: what it sends and how long it waits for the
// acknowledgement (0: it does not wait).
struct IspCommand {
    uint8_t command;
    uint8_t sub;
    int timeoutMs;
};

// One block of image data under the complement of its byte sum. A block outside 1 to kMaxData
// bytes gives an empty frame (length 0).
struct IspDataFrame {
    static constexpr int kMaxData = 251;
    // A0 and the count before the data; the sum, the count again and FF after it.
    static constexpr int kOverheadBytes = 5;
    uint8_t bytes[kMaxData + kOverheadBytes] = {};
    int length = 0;

    IspDataFrame(const uint8_t *data, int n, bool reverseBits);
};

// The ISP's answer to every frame: B0, status, FF.
struct IspAck {
    enum Result { Refused = 0, Accepted = 1, NoAnswer = 2 };
    static constexpr int kBytes = 3;
    static constexpr uint8_t kLead = 0xB0;
    static constexpr uint8_t kAccepted = 0x01;
};

// The data frame that ended a transfer: its block number from 0, where its data starts in
// what was sent, and the last answer (IspAck::Refused or IspAck::NoAnswer).
struct IspBlockFailure {
    int block = 0;
    int offset = 0;
    int answer = 0;
};

// Reads the line after a frame byte by byte: the earliest acknowledgement among the bytes
// received decides, and a full buffer without one ends the wait.
class IspAckScan
{
public:
    static constexpr int kBufferBytes = 1024;
    // No acknowledgement yet; or the buffer filled up without one.
    static constexpr int kPending = -1;
    static constexpr int kOverflow = -2;

    // An IspAck::Result once decided, else kPending or kOverflow.
    int feed(uint8_t b);

private:
    uint8_t buffer[kBufferBytes] = {};
    int count = 0;
};

uint8_t reverseBits(uint8_t b);
