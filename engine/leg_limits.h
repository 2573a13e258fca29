#pragma once

// The run's and the legs' line speeds, pauses, readiness limits and attempts, in milliseconds
// where timed.
namespace LegLimits {

// The line's two speeds: the camera's switch, its chips and every transfer at kFastBaud; the main
// controller's VISCA port, out of service mode, at kSlowBaud.
constexpr int kFastBaud = 115200;
constexpr int kSlowBaud = 9600;

// After the run switches the line to 115200, and after each switch of the legs to 9600.
constexpr int kSpeedSettleMs = 150;
// The camera's bridge to its chips needs this long after the download-mode command.
constexpr int kBridgeSettleMs = 1150;
// How long each leg waits for the camera, or the DSP, to report ready.
constexpr int kIspReadyLimitMs = 40000;
constexpr int kMotorReadyLimitMs = 20000;
constexpr int kDspReadyLimitMs = 20000;
// The ISP leg: tries of its download-mode command, and the pause after its checksum.
constexpr int kModeAttempts = 3;
constexpr int kIspEndPauseMs = 1500;
// The Motor leg: tries of the Motor's download mode and of the bypass, and its pause at the
// end.
constexpr int kMotorModeAttempts = 3;
constexpr int kMotorBypassAttempts = 3;
constexpr int kMotorEndPauseMs = 150;

} // namespace LegLimits
