#pragma once

#include "engine/gui_message.h"
#include "serial/serial.h"

// Camera-module boot protocol.
class CMDL : public virtual Serial, public virtual GUI_Message
{
};
