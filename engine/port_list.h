#pragma once

#include <QStringList>

// The serial ports the system reports, then the names in TARNEX_EXTRA_PORTS
// (separated like PATH), so that virtual ports such as a simulator's can be chosen.
QStringList availablePortNames();
