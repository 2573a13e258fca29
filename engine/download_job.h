#pragma once

#include "engine/status_codes.h"

#include <QString>

// The order in which a run takes its legs: the Motor right after the ISP, whose bypass reaches it.
inline constexpr ChipIndex kRunOrder[] = {ChipMaster, ChipISP, ChipMotor, ChipCM, ChipDSP};

// One job as the front end describes it; the worker only refers to it.
// Targets are always in the order Master, Motor, CM, DSP, ISP.
struct DownloadJob {
    // The longest serial number that can be written: its packet must fit 16 bytes.
    static constexpr int kMaxWrittenSerialBytes = 12;

    bool masterEnabled = false;
    bool motorEnabled = false;
    bool cmEnabled = false;
    bool dspEnabled = false;
    bool ispEnabled = false;
    QString masterPath;
    QString motorPath;
    QString cmPath;
    QString dspPath;
    QString ispPath;
    // The camera module's flash writer; empty for the one built into the tool.
    QString cmWriterPath;
    // Master and Motor only: read back and compare what an update would program, writing nothing.
    bool verifyMode = false;
    bool readSerialMode = false;
    bool writeSerialMode = false;
    int serialLength = 0;
    unsigned char serialNumber[16] = {};
    // Set by a serial-number read that captured a reply, which may be empty.
    bool serialReplyCaptured = false;

    // Whether the job updates `chip` (ChipMaster to ChipISP), and from which file.
    bool enabled(ChipIndex chip) const
    {
        static constexpr bool DownloadJob::*kEnabled[] = {
            &DownloadJob::masterEnabled, &DownloadJob::motorEnabled, &DownloadJob::cmEnabled,
            &DownloadJob::dspEnabled, &DownloadJob::ispEnabled};
        return this->*kEnabled[chip];
    }
    const QString &imagePath(ChipIndex chip) const
    {
        static constexpr QString DownloadJob::*kPaths[] = {
            &DownloadJob::masterPath, &DownloadJob::motorPath, &DownloadJob::cmPath,
            &DownloadJob::dspPath, &DownloadJob::ispPath};
        return this->*kPaths[chip];
    }
};
