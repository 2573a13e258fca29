#pragma once

// The control frames' pauses and the VISCA exchanges' reply limits, in milliseconds.
namespace ViscaLimits {

// Before and after each control frame: the camera's switch listens for a frame after a quiet
// line and needs the time after it to act on the frame.
constexpr int kFrameQuietMs = 200;
// After a packet that has no reply.
constexpr int kNoReplyPauseMs = 16;
// The download-mode command: tries, and the wait for each.
constexpr int kDownloadModeTries = 6;
constexpr int kDownloadModeMs = 3000;
// A readiness poll of the camera or of the DSP.
constexpr int kReadyPollMs = 500;
// The serial-number read and write.
constexpr int kSerialNumberMs = 500;
// The preparation of the CM and DSP legs.
constexpr int kExposureMs = 500;
constexpr int kIrisMs = 2200;

} // namespace ViscaLimits
