#pragma once

#include "camera/control_frame.h"

// The control frames of the run and its legs, each group in the order it goes out, so that the
// legs and the plan of a run (engine/run_plan.h) count the same frames.
namespace LegFrames {

// Service mode, the main controller's VISCA port at 115200: the first frame of the Master, CM
// and DSP legs, sent before the leg reads its image.
inline constexpr RegisterValue kServiceMode[] = {{0x80, 0x80}};

// The Master leg: before the exposure and iris commands, then the frames that hand the main
// controller's line to its boot loader, and those that give it back after the programming.
inline constexpr RegisterValue kMasterPrepare[] = {{0x81, 0x21}};
inline constexpr RegisterValue kMasterToBootLoader[] = {
    {0x44, 0xBF}, {0x81, 0x08}, {0x42, 0xCF}, {0x42, 0xDF}};
inline constexpr RegisterValue kMasterBack[] = {
    {0x42, 0xEF}, {0x81, 0x08}, {0x80, 0x00}, {0x44, 0xFF}, {0x42, 0xFF}};

// The CM leg: before the exposure and iris commands, then the frames that hold the module in
// its boot mode for the exchange, and the one that ends it.
inline constexpr RegisterValue kCmPrepare[] = {{0x81, 0x21}, {0x42, 0xEF}};
inline constexpr RegisterValue kCmToBootRom[] = {{0x44, 0x3F}, {0x44, 0x7F}};
inline constexpr RegisterValue kCmBack[] = {{0x44, 0xBF}};

// The DSP leg: what the main controller is set to once the image is read, before the DSP is
// polled, and the frame after the transfer.
inline constexpr RegisterValue kDspPrepare[] = {
    {0x81, 0x21}, {0x42, 0xEF}, {0x44, 0xBF}, {0x44, 0xFF}};
inline constexpr RegisterValue kDspBack[] = {{0x44, 0xBF}};

// The end of every download run, whatever its outcome: the camera back in its normal mode.
inline constexpr RegisterValue kClosing[] = {{0x80, 0x80}, {0x42, 0xEF}, {0x44, 0xBF},
                                             {0x80, 0x00}, {0x44, 0xFF}, {0x42, 0xFF}};

} // namespace LegFrames
