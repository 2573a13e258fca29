#include "sim/chip.h"

#include "sim/boot_loader.h"
#include "sim/camera_module.h"
#include "sim/dsp.h"
#include "sim/isp.h"
#include "sim/main_controller.h"

namespace camsim {

// A new chip is one more entry here.
std::vector<ChipType> builtInChips()
{
    return {
        MainController::type(),   Isp::type(),
        CameraModule::type(),     Dsp::type(),
        MasterBootLoader::type(), MotorBootLoader::type(),
    };
}

} // namespace camsim
