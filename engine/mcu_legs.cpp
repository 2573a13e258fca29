#include "engine/master_thread.h"

#include "engine/status_codes.h"

namespace {

struct RegisterValue {
    uint8_t reg;
    uint8_t value;
};

// Registers of the main controller that hand the line to its boot loader, set
// after PrepareForDownload, and those that take it back after the programming.
const RegisterValue kMasterToBootLoader[] = {
    {0x44, 0xBF}, {0x81, 0x08}, {0x42, 0xCF}, {0x42, 0xDF}};
const RegisterValue kMasterBack[] = {
    {0x42, 0xEF}, {0x81, 0x08}, {0x80, 0x00}, {0x44, 0xFF}, {0x42, 0xFF},
};

} // namespace

bool MasterThread::masterLeg()
{
    emit ChipIDSignal(ChipMaster);
    emit StatusSignal(StatusWaitChip, ChipMaster);
    WriteControlFrame(0x80, 0x80);
    if (job->masterPath.isEmpty()) {
        emit PopupMsgSignals(0, "Master file path not found!");
        return false;
    }
    if (!loadImage(job->masterPath, masterSize, masterImage))
        return false;
    WriteControlFrame(0x81, 0x21);
    PrepareForDownload();
    for (const RegisterValue &frame : kMasterToBootLoader)
        WriteControlFrame(frame.reg, frame.value);
    purgeBuffers(1, 1);
    const bool failed =
        program_mcu(reinterpret_cast<const uint8_t *>(masterImage.constData()), masterSize);
    // The controller gets its line back whether or not the programming worked.
    for (const RegisterValue &frame : kMasterBack)
        WriteControlFrame(frame.reg, frame.value);
    return !failed;
}
