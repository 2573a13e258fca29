#include "sim/chip.h"

#include "sim/camera_module.h"
#include "sim/isp.h"
#include "sim/main_controller.h"

namespace camsim {

// A new chip is one more line here.
std::vector<ChipType> builtInChips()
{
    return {
        MainController::type(),
        Isp::type(),
        CameraModule::type(),
    };
}

} // namespace camsim
