// One programming run over the boot loader, from the reset to the closing command.
#include "mcu/master_motor.h"

#include "engine/status_codes.h"

#include <cstdio>

bool MasterMotor::program_mcu(const uint8_t *image, int length)
{
    if (hook_reset() < 0) {
        std::printf("hook_reset fail\n");
        std::fflush(stdout);
        return true;
    }
    if (calibrate_speed() < 0) {
        std::printf("calibrate_speed fail\n");
        std::fflush(stdout);
        return true;
    }
    if (read_mcu_info() != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "Can't read MCU info. Could be protocol error.\n");
        std::fprintf(stderr, "(Or forgot to set single wire mode?)\n");
        return true;
    }
    print_mcu_info();
    clear_image();
    if (load_image(image, length) != 0)
        return true;
    if (redirect_vectors(bootloaderInfo.originalVectorTable, bootloaderInfo.newVectorTable) != 0)
        return true;
    if (prg_memory() != 0) {
        emit StatusSignal(StatusFailed, 0);
        std::fflush(stdout);
        std::fprintf(stderr, "Program memory failed.\n");
        return true;
    }
    close_link();
    return false;
}
