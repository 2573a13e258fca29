#include "gui_message.h"

#include <QMetaType>

Q_DECLARE_METATYPE(const char *)

GUI_Message::GUI_Message() : QThread(nullptr)
{
    // The pop-up text crosses threads as a bare pointer to a string constant.
    qRegisterMetaType<const char *>("const char*");
}
