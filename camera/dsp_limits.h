#pragma once

// The DSP download's time limits, pauses and tries, in milliseconds where timed.
namespace DspLimits {

constexpr int kChunkRequestTimeoutMs = 2000;
constexpr int kChunkReplyTimeoutMs = 2000;
constexpr int kChunkTries = 3;
constexpr int kRetryPauseMs = 200;
constexpr int kChunkPauseMs = 2;
constexpr int kCheckWordTimeoutMs = 2000;
constexpr int kCheckWordTries = 4;

} // namespace DspLimits
