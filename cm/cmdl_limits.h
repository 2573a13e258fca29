#pragma once

// The camera module's boot exchange and page protocol: attempts and time limits in milliseconds.
namespace CmdlLimits {

constexpr int kSyncAttempts = 100;
constexpr int kSyncTimeoutMs = 20;
constexpr int kTransferTimeoutMs = 100;
constexpr int kWriterTimeoutMs = 500;
constexpr int kEraseTimeoutMs = 10000;
constexpr int kPageTimeoutMs = 1000;

} // namespace CmdlLimits
