#pragma once

#include "engine/status_codes.h"

// The words in which the front ends show the worker's reports, in one place so that the window
// and the command line cannot drift apart. They are the tool's own, spelling included.
struct ReportWords {
    const char *ready;       // the outcome while nothing has failed
    const char *fail;        // the outcome after a failure
    const char *downloadOk;  // a job that updated at least one chip
    const char *processing;  // StatusProgress
    const char *erasing;     // StatusErasing
    const char *verifying;   // StatusVerifying
    const char *unknownChip; // StatusWaitChip for a chip that does not exist
    struct Chip {
        const char *label;    // the target's name on screen
        const char *waitText; // StatusWaitChip
    } chips[ChipFinished];    // indexed by ChipIndex
};

inline constexpr ReportWords kReportWords = {
    "Ready",
    "Fail",
    "Download OK!!",
    "Processing",
    "Erasing",
    "Vertify",
    "AP Error...",
    {
        {"Master", "Wait for Master Ready..."},
        {"Motor", "Wait for Motor Ready..."},
        {"CM", "Wait for CM Ready..."},
        {"DSP", "Wait for DSP Ready..."},
        {"USB", "Wait for USB Ready..."},
    },
};

// What StatusWaitChip shows for `chip`.
inline const char *waitText(int chip)
{
    return chip >= ChipMaster && chip < ChipFinished ? kReportWords.chips[chip].waitText
                                                     : kReportWords.unknownChip;
}
