#pragma once

// The channel's line format and read limits.
namespace ChannelLimits {

// A start bit, eight data bits and a stop bit: one byte takes this many bit times on the line.
constexpr long long kBitsPerByte = 10;

// How long one read of the channel waits, in milliseconds: a read of n bytes gives up
// n * kReadMsPerByte + kReadWaitMs after it started, or kReadGapMs after the last byte that came.
// A protocol's time limit is checked between reads, so a wait may end up to one read past it.
constexpr long long kReadMsPerByte = 1;
constexpr long long kReadWaitMs = 500;
constexpr long long kReadGapMs = 100;
// A read of one byte on a quiet line gives up after this long. The protocols read their answers a
// byte at a time and look at their limits between reads, so this is the step of every such wait:
// a limit shorter than it (the camera module's 20, 100 and 500 ms) lasts one read.
constexpr long long kByteReadMs = kReadMsPerByte + kReadWaitMs;

} // namespace ChannelLimits
