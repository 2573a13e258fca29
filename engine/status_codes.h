#pragma once

// First argument of StatusSignal.
enum StatusCode {
    StatusProgress = 2,
    StatusFailed = 3,
    StatusErasing = 4,
    StatusVerifying = 5,
    StatusWaitChip = 6,
};

// Argument of ChipIDSignal and second argument of StatusWaitChip.
enum ChipIndex {
    ChipMaster = 0,
    ChipMotor = 1,
    ChipCM = 2,
    ChipDSP = 3,
    ChipISP = 4,
    ChipFinished = 5,
};
