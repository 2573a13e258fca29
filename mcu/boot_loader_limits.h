#pragma once

// The boot-loader client's waits and retries.
namespace BootLoaderLimits {

constexpr int kResetHookSeconds = 20;
constexpr int kMaxCalibrationPulses = 20;
// The calibration ends this long after it began, whatever the target sends.
constexpr int kCalibrationLimitMs = 20000;
// The longest version string a boot loader's identification may carry, its zero byte aside.
constexpr int kMaxVersionStringBytes = 255;
constexpr int kAckReads = 11;
// Calls of one command while the target answers "not acknowledged".
constexpr int kNakCalls = 100;
// Attempts of one write segment, shared by its write and its read-back.
constexpr int kSegmentAttempts = 10;
// The most bytes one write or read of memory carries.
constexpr int kMaxTransferBytes = 255;
// The pause before the identification request.
constexpr int kIdentifyPauseMs = 2;

} // namespace BootLoaderLimits
