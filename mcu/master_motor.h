#pragma once

#include "engine/gui_message.h"
#include "serial/serial.h"

// Boot-loader client for the main and the motor microcontroller.
class MasterMotor : public virtual Serial, public virtual GUI_Message
{
};
