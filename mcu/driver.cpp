// One programming or verifying run over the boot loader, from the reset to the closing command.
#include "mcu/master_motor.h"

#include "engine/status_codes.h"
#include "serial/diagnostics.h"

#include <cstdio>

// Takes one run from the reset to the closing command. Both public calls go through
// identify_and_load, whose order is fixed: each step needs the one before it, and the vector
// redirection takes the two table addresses that identification stored in bootloaderInfo. The
// return values differ in sense: identify_and_load gives true for success, while end_run,
// program_mcu and verify_mcu give true for failure.
bool MasterMotor::identify_and_load(const uint8_t *image, int length)
{
    if (hook_reset() < 0) {
        setFailureDetail(QStringLiteral("boot loader: no reset acknowledge"));
        std::fprintf(diagnosticStream(), "hook_reset fail\n");
        std::fflush(diagnosticStream());
        return false;
    }
    if (calibrate_speed() < 0) {
        setFailureDetail(QStringLiteral("boot loader: clock calibration not acknowledged"));
        std::fprintf(diagnosticStream(), "calibrate_speed fail\n");
        std::fflush(diagnosticStream());
        return false;
    }
    if (read_mcu_info() != 0) {
        setFailureDetail(QStringLiteral("boot loader: identification failed"));
        std::fflush(diagnosticStream());
        std::fprintf(diagnosticErrorStream(), "Can't read MCU info. Could be protocol error.\n");
        std::fprintf(diagnosticErrorStream(), "(Or forgot to set single wire mode?)\n");
        return false;
    }
    print_mcu_info();
    clear_image();
    if (load_image(image, length) != 0) {
        setFailureDetail(QStringLiteral("boot loader: the image does not fit the target's memory"));
        return false;
    }
    if (redirect_vectors(bootloaderInfo.originalVectorTable, bootloaderInfo.newVectorTable) != 0) {
        setFailureDetail(QStringLiteral("boot loader: the image's vectors cannot be redirected"));
        return false;
    }
    return true;
}

// Reaches close_link only when result is 0, so a failed run returns true without sending the
// closing command.
bool MasterMotor::end_run(int result, const char *failedLine)
{
    if (result != 0) {
        // The failing block names itself; a memory map without room for the image does not.
        if (failureDetail().isEmpty())
            setFailureDetail(
                QStringLiteral("boot loader: the image does not fit the target's memory"));
        emit StatusSignal(StatusFailed, 0);
        std::fflush(diagnosticStream());
        std::fputs(failedLine, diagnosticErrorStream());
        return true;
    }
    close_link();
    return false;
}

// The || stops at the first failure: when identify_and_load returns false the answer is true at
// once, and prg_memory, which erases, is not called.
bool MasterMotor::program_mcu(const uint8_t *image, int length)
{
    return !identify_and_load(image, length) || end_run(prg_memory(), "Program memory failed.\n");
}

bool MasterMotor::verify_mcu(const uint8_t *image, int length)
{
    return !identify_and_load(image, length) || end_run(verify_memory(), "Verify memory failed.\n");
}
