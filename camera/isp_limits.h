#pragma once

#include "camera/isp.h"

// The ISP's commands with the time each may take to be acknowledged (milliseconds), and the
// data frames' acknowledgement limit and tries.
namespace IspLimits {

constexpr IspCommand kSetIspDownloadMode{0x51, 0x03, 5000};
constexpr IspCommand kSetMotorDownloadMode{0x51, 0x04, 10000};
constexpr IspCommand kInitIspChip{0x52, 0x02, 6000};
constexpr IspCommand kEraseIspChip{0x52, 0x01, 50000};
constexpr IspCommand kWriteIspChecksum{0x52, 0x04, 30000};
constexpr IspCommand kSendMotorBypass{0x52, 0x00, 0};
constexpr int kBlockAckTimeoutMs = 5000;
constexpr int kBlockTries = 3;

} // namespace IspLimits
